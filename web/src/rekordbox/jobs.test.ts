import { describe, expect, it } from "vitest";
import { PART_LENGTH, commandMessage } from "../lib/bridge";
import { EnvelopeText, readTextVia, runJob, trackPiece, type Door } from "./jobs";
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

// A native side for the jobs: answers each command from `answers`, giving a
// streamed answer to its reader in pieces of `cut` units (cut anywhere, inside
// escapes and surrogate pairs too), and logs each message sent, whole, with the
// parts of those sent as they were made.
function fakeDoor(answers: Record<string, string>, cut = 7, writers = false) {
  const sent: string[] = [];
  const uploads: string[][] = [];
  let abandoned = 0;
  const answer = (message: string) => {
    const { cmd } = JSON.parse(message) as { cmd: string };
    return answers[cmd] ?? JSON.stringify({ err: `Command ${cmd} not found` });
  };
  const take = (message: string) => {
    sent.push(message);
    return answer(message);
  };
  const stream: Door["stream"] = (parts, reader) => {
    const text = take([...parts].join(""));
    for (let at = 0; at < text.length; at += cut) reader(text.slice(at, at + cut));
    return Promise.resolve();
  };
  let batches = 0;
  const door: Door = {
    stream,
    readText: readTextVia(stream),
    // Every other batch is written later than the one after it.
    writeTracks: writers
      ? (batch) =>
          new Promise((resolve) =>
            setTimeout(() => resolve(trackPiece(batch)), batches++ % 2 ? 5 : 0),
          )
      : undefined,
    upload: () => {
      const parts: string[] = [];
      return {
        part: (text) => void parts.push(text),
        first: (text) => void parts.unshift(text),
        finish: (last) => {
          parts.push(last);
          uploads.push(parts);
          return Promise.resolve(take(parts.join("")));
        },
        // As the door's: nothing to give up before a part is sent or once the last is.
        abandon: () => {
          if (parts.length > 0 && !uploads.includes(parts)) abandoned++;
        },
      };
    },
  };
  return { sent, uploads, door, abandoned: () => abandoned };
}

// The import message the reader's payload of `xml` makes, parsed.
function payloadOf(source: string, xml: string) {
  const parsed = readRekordboxXml(xml);
  return {
    cmd: "import_collection",
    args: {
      payload: {
        source,
        productName: parsed.product.name,
        productVersion: parsed.product.version,
        tracks: parsed.tracks,
        playlists: toPayloadTree(parsed.playlists),
      },
    },
  };
}

const SUMMARY = { tracks: 1, cues: 0, playlists: 1, items: 1 };

describe("EnvelopeText", () => {
  const text = 'a "q" \\ \u00e9 \n \u{1f600} \\u0041 \\\\"'.repeat(3);
  it("reads a text answer the same however its envelope is cut", () => {
    const envelope = JSON.stringify({ ok: text });
    for (let cut = 1; cut <= 12; cut++) {
      const reader = new EnvelopeText();
      let read = "";
      for (let at = 0; at < envelope.length; at += cut)
        read += reader.push(envelope.slice(at, at + cut));
      expect(read + reader.end()).toBe(text);
    }
  });

  it.each([
    ["an error", '{"err":"not UTF-8"}', "not UTF-8"],
    ["an answer cut short", '{"ok":"abc', "Error: the answer's text was cut short"],
  ])("fails on %s", (_, envelope, error) => {
    const reader = new EnvelopeText();
    expect(
      failure(() => {
        for (const c of envelope) reader.push(c);
        reader.end();
      }),
    ).toBe(error);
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
  it.each([7, 65536])(
    "is the reader's payload, sent in parts as it is read (answer cut every %i units)",
    async (cut) => {
      const xml = manyTracksXml(9000);
      const { sent, uploads, door } = fakeDoor(
        {
          read_text_file: JSON.stringify({ ok: xml }),
          import_collection: JSON.stringify({ ok: SUMMARY }),
        },
        cut,
      );
      await runJob({ kind: "import", source: "/music/big \u{1f600}.xml" }, door);
      expectParts(uploads[0]);
      expect(JSON.parse(sent[1])).toEqual(payloadOf("/music/big \u{1f600}.xml", xml));
    },
  );

  it.each([
    ["as the native side writes it", (c: ExportCollection) => JSON.stringify({ ok: c })],
    [
      "with its keys in another order",
      (c: ExportCollection) => JSON.stringify({ ok: { playlists: c.playlists, tracks: c.tracks } }),
    ],
  ])(
    "is the whole export message in parts, none splitting a character, from an answer %s",
    async (_, answerOf) => {
      const collection: ExportCollection = {
        tracks: many(9000).map((i) => ({
          rekordboxId: String(i),
          // The fields left out are written as absent, as null ones are.
          title: `${TITLE} ${i}`,
          artist: i % 2 ? "\\" : '"}]',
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
        playlists: [{ kind: "playlist", name: "All ]}", tracks: [{ rekordboxId: "1" }] }],
      } as unknown as ExportCollection;
      const contents = writeRekordboxXml(collection, { productName: "Vesko Studio" });
      const whole = commandMessage("write_text_file", { path: "/out/\u{1f600}.xml", contents });
      for (const [cut, writers] of [
        [7, false],
        [65536, false],
        [65536, true],
      ] as const) {
        const { uploads, door } = fakeDoor(
          { export_collection: answerOf(collection), write_text_file: '{"ok":null}' },
          cut,
          writers,
        );
        await expect(runJob({ kind: "export", path: "/out/\u{1f600}.xml" }, door)).resolves.toEqual(
          {
            summary: null,
            tracks: 9000,
          },
        );
        expectParts(uploads[0]);
        expect(uploads[0].join("")).toBe(whole);
      }
    },
  );
});

describe("runJob", () => {
  it("imports: reads the file, then sends the reader's payload, and answers the summary", async () => {
    const { sent, door } = fakeDoor({
      read_text_file: JSON.stringify({ ok: XML }),
      import_collection: JSON.stringify({ ok: SUMMARY }),
    });
    await expect(runJob({ kind: "import", source: "/music/c.xml" }, door)).resolves.toEqual({
      summary: SUMMARY,
      tracks: 1,
    });
    expect(sent[0]).toBe(commandMessage("read_text_file", { path: "/music/c.xml" }));
    const message = JSON.parse(sent[1]);
    expect(message).toEqual(payloadOf("/music/c.xml", XML));
    expect(message.args.payload.tracks[0].title).toBe("x\uFFFDy");
  });

  it("exports: asks for the collection, then writes its XML to the path", async () => {
    const collection: ExportCollection = { tracks: [], playlists: [] };
    const { sent, door } = fakeDoor({
      export_collection: JSON.stringify({ ok: collection }),
      write_text_file: '{"ok":null}',
    });
    await expect(runJob({ kind: "export", path: "/out/x.xml" }, door)).resolves.toEqual({
      summary: null,
      tracks: 0,
    });
    expect(sent).toEqual([
      commandMessage("export_collection"),
      commandMessage("write_text_file", {
        path: "/out/x.xml",
        contents: writeRekordboxXml(collection, { productName: "Vesko Studio" }),
      }),
    ]);
  });

  it.each([
    [
      "a failed read, sending nothing more",
      { read_text_file: '{"err":"not UTF-8"}' },
      1,
      0,
      "not UTF-8",
    ],
    [
      "a file that is no export, sending nothing more",
      { read_text_file: JSON.stringify({ ok: "<x/>" }) },
      1,
      0,
      `Error: ${NOT_REKORDBOX_XML}`,
    ],
    [
      "a failed import",
      { read_text_file: JSON.stringify({ ok: XML }), import_collection: '{"err":"disk full"}' },
      2,
      0,
      "disk full",
    ],
  ])("an import fails on %s, with the text unchanged", async (_, answers, calls, givenUp, text) => {
    const { sent, door, abandoned } = fakeDoor(answers);
    const error = await runJob({ kind: "import", source: "/a.xml" }, door).then(
      () => "resolved",
      (e: unknown) => String(e),
    );
    expect(error).toBe(text);
    expect(sent.length).toBe(calls);
    expect(abandoned()).toBe(givenUp);
  });

  const big = manyTracksXml(9000);
  const end = big.indexOf("</COLLECTION>");
  const badLocation = '<TRACK TrackID="bad" Location="file:///C:/a%ZZ"/>';
  const middle = big.indexOf('<TRACK TrackID="4500"');
  it.each([
    [
      "a track it can't read near the end",
      big.slice(0, end) + badLocation + big.slice(end),
      "URIError: ",
    ],
    [
      "a bad reference after a track it can't read: the reference, as the whole text reads",
      big.slice(0, middle) +
        badLocation +
        big.slice(middle).replace("</COLLECTION>", '<X a="&#x110000;"/></COLLECTION>'),
      "RangeError: ",
    ],
  ])("gives the message up on %s, failing as the reader does", async (_, xml, kind) => {
    const { sent, door, abandoned } = fakeDoor(
      { read_text_file: JSON.stringify({ ok: xml }) },
      65536,
    );
    const expected = failure(() => readRekordboxXml(xml));
    expect(expected.startsWith(kind)).toBe(true);
    await expect(runJob({ kind: "import", source: "/a.xml" }, door)).rejects.toSatisfy(
      (e) => String(e) === expected,
    );
    expect(sent.length).toBe(1);
    expect(abandoned()).toBe(1);
  });

  it.each([
    [
      "the write's native text",
      { write_text_file: '{"err":"refusing to overwrite the live library"}' },
      "refusing to overwrite the live library",
    ],
    [
      "the native text of a failed export",
      { export_collection: '{"err":"poisoned lock"}' },
      "poisoned lock",
    ],
    [
      "an answer cut short, giving its message up",
      { export_collection: '{"ok":{"tracks":[{"rekordboxId":"1"}' },
      "Error: the collection's answer was cut short",
    ],
  ])("an export fails with %s", async (_, answers, text) => {
    const { door } = fakeDoor({
      export_collection: JSON.stringify({ ok: { tracks: [], playlists: [] } }),
      ...answers,
    });
    await expect(
      runJob({ kind: "export", path: "/x.xml" }, door).catch((e: unknown) =>
        Promise.reject(String(e)),
      ),
    ).rejects.toBe(text);
  });
});
