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
    expect(
      runJob({ kind: "export", path: "/out/x.xml", reply: JSON.stringify({ ok: collection }) }),
    ).toEqual(result);
  });

  it("fails with the native text of a failed export", () => {
    expect(failure(() => exportMessage("/x.xml", JSON.stringify({ err: "poisoned lock" })))).toBe(
      "poisoned lock",
    );
  });
});
