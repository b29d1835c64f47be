import { describe, expect, it } from "vitest";
import { PART_LENGTH, commandMessage } from "../lib/bridge";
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
    const message = [...importMessage("/music/c.xml", JSON.stringify({ ok: XML }))].join("");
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
    expect(failure(() => [...importMessage("/a.xml", reply)])).toBe(text);
  });
});

// A collection large enough to cross in several parts, with texts the message
// escapes (quotes, backslashes, control characters, line feeds) and pairs of
// surrogates everywhere, so a cut in the wrong place would show.
const TITLE = 'Fl\u00fcgel "live" \\ mix\n\u0007 \u{1f3b5}\u{1f600}'.repeat(6);
const many = (n: number) => Array.from({ length: n }, (_, i) => i);

function manyTracksXml(n: number): string {
  const tracks = many(n)
    .map(
      (i) =>
        `<TRACK TrackID="${i}" Name="${TITLE.replace(/"/g, "&quot;").replace(/\n/g, "&#10;")} ${i}" TotalTime="200">` +
        `<POSITION_MARK Name="\u{1f525}" Type="0" Start="1.5" Num="-1"/></TRACK>`,
    )
    .join("");
  const keys = many(n)
    .map((i) => `<TRACK Key="${i}"/>`)
    .join("");
  return (
    `<DJ_PLAYLISTS><PRODUCT Name="rekordbox" Version="6"/><COLLECTION>${tracks}</COLLECTION>` +
    `<PLAYLISTS><NODE><NODE Name="All \u{1f600}" Type="1">${keys}</NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>`
  );
}

const HIGH_SURROGATE = /[\ud800-\udbff]$/;

function expectParts(parts: string[]) {
  expect(parts.length).toBeGreaterThan(2);
  for (const part of parts) {
    expect(part.length).toBeLessThanOrEqual(PART_LENGTH);
    expect(HIGH_SURROGATE.test(part)).toBe(false);
    expect(part.isWellFormed()).toBe(true);
  }
}

describe("a large collection's message", () => {
  it("is the whole import message in parts, none splitting a character", () => {
    const xml = manyTracksXml(9000);
    const parsed = readRekordboxXml(xml);
    const whole = commandMessage("import_collection", {
      payload: {
        source: "/music/big \u{1f600}.xml",
        productName: "rekordbox",
        productVersion: "6",
        tracks: parsed.tracks,
        playlists: toPayloadTree(parsed.playlists),
      },
    });
    const parts = [...importMessage("/music/big \u{1f600}.xml", JSON.stringify({ ok: xml }))];
    expectParts(parts);
    expect(parts.join("")).toBe(whole);
  });

  it("is the whole export message in parts, none splitting a character", () => {
    const collection: ExportCollection = {
      tracks: many(9000).map((i) => ({
        rekordboxId: String(i),
        // The fields left out are written as absent, as null ones are.
        title: `${TITLE} ${i}`,
        durationMs: 200000,
        bpm: 124.5,
        grid: [{ atMs: 0, bpm: 124.5, beat: 1 }],
        cues: [
          {
            kind: "memory",
            label: "\u{1f525}",
            positionMs: 1500,
            lengthMs: null,
            slot: null,
            color: null,
          },
        ],
      })),
      playlists: [{ kind: "playlist", name: "All", tracks: [{ rekordboxId: "1" }] }],
    } as unknown as ExportCollection;
    const contents = writeRekordboxXml(collection, { productName: "Vesko Studio" });
    const whole = commandMessage("write_text_file", { path: "/out/\u{1f600}.xml", contents });
    const { parts, tracks } = exportMessage(
      "/out/\u{1f600}.xml",
      JSON.stringify({ ok: collection }),
    );
    const list = [...parts];
    expectParts(list);
    expect(list.join("")).toBe(whole);
    expect(tracks).toBe(9000);
  });
});

describe("exportMessage", () => {
  const collection: ExportCollection = { tracks: [], playlists: [] };
  it("writes the collection's XML to the path and counts its tracks", () => {
    const result = exportMessage("/out/x.xml", JSON.stringify({ ok: collection }));
    expect([...result.parts]).toEqual([
      commandMessage("write_text_file", {
        path: "/out/x.xml",
        contents: writeRekordboxXml(collection, { productName: "Vesko Studio" }),
      }),
    ]);
    expect(result.tracks).toBe(0);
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
  const send = (parts: Iterable<string>) => {
    const message = [...parts].join("");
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
      [...importMessage("/music/c.xml", JSON.stringify({ ok: XML }))].join(""),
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
      [...exportMessage("/out/x.xml", JSON.stringify({ ok: collection })).parts].join(""),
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
