import { describe, expect, it } from "vitest";
import { commandMessage } from "../lib/bridge";
import { exportMessage, importMessage, runJob } from "./jobs";
import { NOT_REKORDBOX_XML, readRekordboxXml, toPayloadTree } from "./reader";
import type { ExportCollection } from "./records";
import { writeRekordboxXml } from "./writer";

const XML =
  '<DJ_PLAYLISTS><PRODUCT Name="rekordbox" Version="6.8.5"/><COLLECTION>' +
  '<TRACK TrackID="1" Name="x&#xD800;y" TotalTime="200"/></COLLECTION>' +
  '<PLAYLISTS><NODE><NODE Name="L" Type="1"><TRACK Key="1"/></NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>';

// The error text a job rejects with, as the flows show it after their prefix.
const failure = (job: () => unknown) => {
  try {
    job();
  } catch (e) {
    return String(e);
  }
  throw new Error("the job did not fail");
};

describe("importMessage", () => {
  it("is the message the flow sent before: the reader's payload for the chosen path", () => {
    const parsed = readRekordboxXml(XML);
    const payload = {
      source: "/music/c.xml",
      productName: "rekordbox",
      productVersion: "6.8.5",
      tracks: parsed.tracks,
      playlists: toPayloadTree(parsed.playlists),
    };
    const message = importMessage("/music/c.xml", JSON.stringify({ ok: XML }));
    expect(message).toBe(commandMessage("import_collection", { payload }));
    expect(JSON.parse(message).args.payload.tracks[0].title).toBe("x\uFFFDy");
  });

  it.each([
    [
      "a failed read, with the native text unchanged",
      JSON.stringify({ err: "not UTF-8" }),
      "not UTF-8",
    ],
    ["a file that is no export", JSON.stringify({ ok: "<x/>" }), `Error: ${NOT_REKORDBOX_XML}`],
  ])("fails on %s", (_, reply, text) => {
    expect(failure(() => importMessage("/a.xml", reply))).toBe(text);
  });
});

describe("exportMessage", () => {
  const collection: ExportCollection = { tracks: [], playlists: [] };
  it("writes the collection's XML to the path and counts its tracks", () => {
    const result = exportMessage("/out/x.xml", JSON.stringify({ ok: collection }));
    expect(result).toEqual({
      message: commandMessage("write_text_file", {
        path: "/out/x.xml",
        contents: writeRekordboxXml(collection, { productName: "Vesko Studio" }),
      }),
      tracks: 0,
    });
  });

  it("fails with the native text of a failed export", () => {
    expect(failure(() => exportMessage("/x.xml", JSON.stringify({ err: "poisoned lock" })))).toBe(
      "poisoned lock",
    );
  });
});

// A native side for runJob: answers each command from `answers`, logging the
// messages sent.
function fakeSend(answers: Record<string, string>) {
  const sent: string[] = [];
  const send = (message: string) => {
    sent.push(message);
    const { cmd } = JSON.parse(message) as { cmd: string };
    return Promise.resolve(answers[cmd] ?? JSON.stringify({ err: `Command ${cmd} not found` }));
  };
  return { sent, send };
}

describe("runJob", () => {
  it("imports: reads the file, then sends the reader's payload, and answers the summary", async () => {
    const summary = { tracks: 1, cues: 0, playlists: 1, items: 1 };
    const { sent, send } = fakeSend({
      read_text_file: JSON.stringify({ ok: XML }),
      import_collection: JSON.stringify({ ok: summary }),
    });
    await expect(runJob({ kind: "import", source: "/music/c.xml" }, send)).resolves.toEqual({
      summary,
      tracks: 1,
    });
    expect(sent).toEqual([
      commandMessage("read_text_file", { path: "/music/c.xml" }),
      importMessage("/music/c.xml", JSON.stringify({ ok: XML })),
    ]);
  });

  it("exports: asks for the collection, then writes its XML to the path", async () => {
    const collection: ExportCollection = { tracks: [], playlists: [] };
    const { sent, send } = fakeSend({
      export_collection: JSON.stringify({ ok: collection }),
      write_text_file: '{"ok":null}',
    });
    await expect(runJob({ kind: "export", path: "/out/x.xml" }, send)).resolves.toEqual({
      summary: null,
      tracks: 0,
    });
    expect(sent).toEqual([
      commandMessage("export_collection"),
      exportMessage("/out/x.xml", JSON.stringify({ ok: collection })).message,
    ]);
  });

  it.each([
    [
      "a failed read, sending nothing more",
      { read_text_file: '{"err":"not UTF-8"}' },
      1,
      "not UTF-8",
    ],
    [
      "a file that is no export, sending nothing more",
      { read_text_file: JSON.stringify({ ok: "<x/>" }) },
      1,
      `Error: ${NOT_REKORDBOX_XML}`,
    ],
    [
      "a failed import",
      { read_text_file: JSON.stringify({ ok: XML }), import_collection: '{"err":"disk full"}' },
      2,
      "disk full",
    ],
  ])("an import fails on %s, with the text unchanged", async (_, answers, calls, text) => {
    const { sent, send } = fakeSend(answers);
    const error = await runJob({ kind: "import", source: "/a.xml" }, send).then(
      () => "resolved",
      (e: unknown) => String(e),
    );
    expect(error).toBe(text);
    expect(sent.length).toBe(calls);
  });

  it("an export fails with the write's native text", async () => {
    const { send } = fakeSend({
      export_collection: JSON.stringify({ ok: { tracks: [], playlists: [] } }),
      write_text_file: '{"err":"refusing to overwrite the live library"}',
    });
    await expect(runJob({ kind: "export", path: "/x.xml" }, send)).rejects.toBe(
      "refusing to overwrite the live library",
    );
  });
});
