import { describe, expect, it } from "vitest";
import rekordbox6 from "./fixtures/rekordbox6.xml?raw";
import { cueKindOfType, readRekordboxXml, toPayloadTree } from "./reader";
import type { Cue, ExportCollection, ExportTrack, Grid, ParsedCollection } from "./records";
import { cueTypeOfKind, escapeXml, hexColorToRgb, writeRekordboxXml } from "./writer";

const bare: ExportTrack = {
  rekordboxId: "1",
  title: null,
  artist: null,
  album: null,
  remixer: null,
  label: null,
  genre: null,
  year: null,
  durationMs: 0,
  sampleRate: null,
  bitRate: null,
  bpm: null,
  key: null,
  dateAdded: null,
  playCount: 0,
  rating: 0,
  location: null,
  grid: [],
  cues: [],
};

function lines(collection: ExportCollection): string[] {
  return writeRekordboxXml(collection).split("\n");
}

/** The one line written for a track with neither grid nor cues. */
function trackLine(fields: Partial<ExportTrack>): string {
  return lines({ tracks: [{ ...bare, ...fields }], playlists: [] })[4];
}

/** The lines written inside a track for its grid and cues. */
function innerLines(grid: Grid[], cues: Cue[]): string[] {
  const all = lines({ tracks: [{ ...bare, grid, cues }], playlists: [] });
  return all.slice(5, 5 + grid.length + cues.length);
}

const cue = (fields: Partial<Cue>): Cue => ({
  kind: "hot",
  slot: 0,
  positionMs: 0,
  lengthMs: null,
  color: null,
  label: null,
  ...fields,
});

/** The reader's result in the shape the writer takes, as the export would send it. */
function asExport(parsed: ParsedCollection): ExportCollection {
  return {
    tracks: parsed.tracks as ExportTrack[],
    playlists: toPayloadTree(parsed.playlists),
  };
}

describe("escapeXml", () => {
  it.each<[unknown, string]>([
    ["Deep & Dark", "Deep &amp; Dark"],
    ['<a href="x">', "&lt;a href=&quot;x&quot;&gt;"],
    ["it's", "it's"],
    ["&amp;", "&amp;amp;"],
    ["\u0000a\u0001\u0008b\u000b\u000c\u000e\u001fc", "abc"],
    ["tab\tline\ncr\r", "tab\tline\ncr\r"],
    ["\u007f\u0085é東", "\u007f\u0085é東"],
    ["x\ud800y\udfffz", "x\ufffdy\ufffdz"],
    ["\u{1f600}", "\u{1f600}"],
    [12.5, "12.5"],
    [0, "0"],
    [null, "null"],
    [true, "true"],
    ["", ""],
  ])("%j", (value, expected) => {
    expect(escapeXml(value)).toBe(expected);
  });
});

describe("colours", () => {
  it.each<[string | null | undefined, [number, number, number] | null]>([
    ["#ff0040", [255, 0, 64]],
    ["#FF0040", [255, 0, 64]],
    ["#000000", [0, 0, 0]],
    ["#ff004", null],
    ["#ff00400", null],
    ["ff0040", null],
    ["#gg0000", null],
    [" #ff0040", null],
    ["red", null],
    ["", null],
    [null, null],
    [undefined, null],
  ])("%j", (color, expected) => {
    expect(hexColorToRgb(color)).toEqual(expected);
  });
});

describe("cue types", () => {
  it.each([
    [0, "hot"],
    [1, "hot"],
    [2, "hot"],
    [3, "load"],
    [4, "loop"],
    [5, "hot"],
    [-1, "hot"],
  ])("type %i reads as %s", (type, kind) => {
    expect(cueKindOfType(type)).toBe(kind);
  });

  it.each([
    ["hot", 0],
    ["memory", 0],
    ["load", 3],
    ["loop", 4],
    ["grid", 0],
    ["", 0],
  ])("kind %j writes %i", (kind, type) => {
    expect(cueTypeOfKind(kind)).toBe(type);
  });
});

describe("track attributes", () => {
  const head = '    <TRACK TrackID="1" Name="" Artist=""';
  const tail = ' PlayCount="0" Rating="0"/>';

  it.each<[Partial<ExportTrack>, string]>([
    [{}, `${head} TotalTime="0"${tail}`],
    [
      { rekordboxId: 'a"b&c' },
      `    <TRACK TrackID="a&quot;b&amp;c" Name="" Artist="" TotalTime="0"${tail}`,
    ],
    [
      { title: "A <B>" },
      `    <TRACK TrackID="1" Name="A &lt;B&gt;" Artist="" TotalTime="0"${tail}`,
    ],
    [
      { artist: "DJ & MC" },
      `    <TRACK TrackID="1" Name="" Artist="DJ &amp; MC" TotalTime="0"${tail}`,
    ],
    [{ album: "LP" }, `${head} Album="LP" TotalTime="0"${tail}`],
    [{ album: "" }, `${head} Album="" TotalTime="0"${tail}`],
    [{ remixer: "Rmx" }, `${head} Remixer="Rmx" TotalTime="0"${tail}`],
    [{ label: "Eye Q" }, `${head} Label="Eye Q" TotalTime="0"${tail}`],
    [{ genre: "Drum & Bass" }, `${head} Genre="Drum &amp; Bass" TotalTime="0"${tail}`],
    [{ year: 2019 }, `${head} Year="2019" TotalTime="0"${tail}`],
    [{ durationMs: 245500 }, `${head} TotalTime="246"${tail}`],
    [{ durationMs: 245499 }, `${head} TotalTime="245"${tail}`],
    [{ durationMs: 500 }, `${head} TotalTime="1"${tail}`],
    [{ durationMs: null }, `${head} TotalTime="0"${tail}`],
    [{ bpm: 128 }, `${head} TotalTime="0" AverageBpm="128.00"${tail}`],
    [{ bpm: 124.456 }, `${head} TotalTime="0" AverageBpm="124.46"${tail}`],
    [{ key: "Am" }, `${head} TotalTime="0" Tonality="Am"${tail}`],
    [{ sampleRate: 44100 }, `${head} TotalTime="0" SampleRate="44100"${tail}`],
    [{ bitRate: 320 }, `${head} TotalTime="0" BitRate="320"${tail}`],
    [{ playCount: 7 }, `${head} TotalTime="0" PlayCount="7" Rating="0"/>`],
    [{ playCount: null }, `${head} TotalTime="0"${tail}`],
    [{ rating: 255 }, `${head} TotalTime="0" PlayCount="0" Rating="255"/>`],
    [{ rating: null }, `${head} TotalTime="0"${tail}`],
    [
      { dateAdded: "2021-03-04" },
      `${head} TotalTime="0"${tail.slice(0, -2)} DateAdded="2021-03-04"/>`,
    ],
    [
      { location: { volumeKey: "letter:D", relPath: "Sets/Deep & Dark/01 #1.mp3" } },
      `${head} TotalTime="0"${tail.slice(0, -2)} Location="file://localhost/D:/Sets/Deep%20%26%20Dark/01%20%231.mp3"/>`,
    ],
    [
      {
        title: "T",
        artist: "A",
        album: "Al",
        remixer: "R",
        label: "L",
        genre: "G",
        year: 1999,
        durationMs: 61000,
        bpm: 120.5,
        key: "8A",
        sampleRate: 48000,
        bitRate: 1411,
        playCount: 3,
        rating: 51,
        dateAdded: "2020-01-01",
        location: { volumeKey: "name:root", relPath: "home/x.mp3" },
      },
      '    <TRACK TrackID="1" Name="T" Artist="A" Album="Al" Remixer="R" Label="L" Genre="G" Year="1999"' +
        ' TotalTime="61" AverageBpm="120.50" Tonality="8A" SampleRate="48000" BitRate="1411" PlayCount="3"' +
        ' Rating="51" DateAdded="2020-01-01" Location="file://localhost/home/x.mp3"/>',
    ],
  ])("%j", (fields, expected) => {
    expect(trackLine(fields)).toBe(expected);
  });
});

describe("grid and cues", () => {
  it.each<[Grid, string]>([
    [
      { atMs: 1234, bpm: 128, beat: 1 },
      '<TEMPO Inizio="1.234" Bpm="128.00" Metro="4/4" Battito="1"/>',
    ],
    [
      { atMs: 0, bpm: 127.999, beat: 3 },
      '<TEMPO Inizio="0.000" Bpm="128.00" Metro="4/4" Battito="3"/>',
    ],
    [
      { atMs: 61005, bpm: 90.1, beat: 4 },
      '<TEMPO Inizio="61.005" Bpm="90.10" Metro="4/4" Battito="4"/>',
    ],
  ])("%j", (grid, expected) => {
    expect(innerLines([grid], [])).toEqual([`      ${expected}`]);
  });

  it.each<[Partial<Cue>, string]>([
    [
      { slot: 2, positionMs: 1500, color: "#ff0040" },
      'Name="" Type="0" Start="1.500" Num="2" Red="255" Green="0" Blue="64"',
    ],
    [{ slot: null, positionMs: 0 }, 'Name="" Type="0" Start="0.000" Num="0"'],
    [{ kind: "memory", slot: 3, positionMs: 1500.4 }, 'Name="" Type="0" Start="1.500" Num="-1"'],
    [
      { kind: "memory", slot: null, positionMs: 10000, lengthMs: 8000 },
      'Name="" Type="0" Start="10.000" End="18.000" Num="-1"',
    ],
    [{ kind: "load", slot: 1, positionMs: 250 }, 'Name="" Type="3" Start="0.250" Num="1"'],
    [
      { kind: "loop", slot: 3, positionMs: 7680, lengthMs: 1920 },
      'Name="" Type="4" Start="7.680" End="9.600" Num="3"',
    ],
    [{ kind: "grid", positionMs: 5 }, 'Name="" Type="0" Start="0.005" Num="0"'],
    [{ positionMs: 5, lengthMs: 0 }, 'Name="" Type="0" Start="0.005" End="0.005" Num="0"'],
    [{ color: "#FF8C00" }, 'Name="" Type="0" Start="0.000" Num="0" Red="255" Green="140" Blue="0"'],
    [{ color: "red" }, 'Name="" Type="0" Start="0.000" Num="0"'],
    [{ color: "#ff00" }, 'Name="" Type="0" Start="0.000" Num="0"'],
    [
      { label: 'Drop & "Roll"' },
      'Name="Drop &amp; &quot;Roll&quot;" Type="0" Start="0.000" Num="0"',
    ],
  ])("%j", (fields, expected) => {
    expect(innerLines([], [cue(fields)])).toEqual([`      <POSITION_MARK ${expected}/>`]);
  });

  it("writes every TEMPO line before the cues", () => {
    const written = innerLines(
      [
        { atMs: 0, bpm: 120, beat: 1 },
        { atMs: 4000, bpm: 121, beat: 2 },
      ],
      [cue({ slot: 1 })],
    );
    expect(written.map((line) => line.trim().split(" ")[0])).toEqual([
      "<TEMPO",
      "<TEMPO",
      "<POSITION_MARK",
    ]);
  });
});

describe("writeRekordboxXml", () => {
  it("writes the whole layout", () => {
    const collection: ExportCollection = {
      tracks: [
        {
          ...bare,
          rekordboxId: "1",
          title: "Deep & Dark",
          durationMs: 245500,
          bpm: 128,
          location: { volumeKey: "letter:D", relPath: "Sets/Deep & Dark/01 #1.mp3" },
          grid: [{ atMs: 1234, bpm: 128, beat: 1 }],
          cues: [cue({ slot: 2, positionMs: 31650, color: "#ff0040", label: "Vocal" })],
        },
        { ...bare, rekordboxId: "2" },
      ],
      playlists: [
        {
          name: "Gigs",
          kind: "folder",
          children: [
            {
              name: "Fri & Sat",
              kind: "list",
              tracks: [{ rekordboxId: "2" }, { rekordboxId: "1" }],
            },
            { name: "Empty folder", kind: "folder", children: [] },
            { name: "Empty list", kind: "list" },
          ],
        },
        { name: "Smart", kind: "smart", tracks: [{ rekordboxId: "1" }] },
      ],
    };
    expect(writeRekordboxXml(collection, { productName: "Vesko Studio" })).toBe(
      [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<DJ_PLAYLISTS Version="1.0.0">',
        '  <PRODUCT Name="Vesko Studio" Version="0.1.0" Company="Vesko"/>',
        '  <COLLECTION Entries="2">',
        '    <TRACK TrackID="1" Name="Deep &amp; Dark" Artist="" TotalTime="246" AverageBpm="128.00" PlayCount="0" Rating="0" Location="file://localhost/D:/Sets/Deep%20%26%20Dark/01%20%231.mp3">',
        '      <TEMPO Inizio="1.234" Bpm="128.00" Metro="4/4" Battito="1"/>',
        '      <POSITION_MARK Name="Vocal" Type="0" Start="31.650" Num="2" Red="255" Green="0" Blue="64"/>',
        "    </TRACK>",
        '    <TRACK TrackID="2" Name="" Artist="" TotalTime="0" PlayCount="0" Rating="0"/>',
        "  </COLLECTION>",
        "  <PLAYLISTS>",
        '    <NODE Type="0" Name="ROOT" Count="2">',
        '      <NODE Name="Gigs" Type="0" Count="3">',
        '        <NODE Name="Fri &amp; Sat" Type="1" KeyType="0" Entries="2">',
        '          <TRACK Key="2"/>',
        '          <TRACK Key="1"/>',
        "        </NODE>",
        '        <NODE Name="Empty folder" Type="0" Count="0">',
        "        </NODE>",
        '        <NODE Name="Empty list" Type="1" KeyType="0" Entries="0">',
        "        </NODE>",
        "      </NODE>",
        '      <NODE Name="Smart" Type="1" KeyType="0" Entries="1">',
        '        <TRACK Key="1"/>',
        "      </NODE>",
        "    </NODE>",
        "  </PLAYLISTS>",
        "</DJ_PLAYLISTS>",
      ].join("\n"),
    );
  });

  it("writes an empty collection", () => {
    expect(writeRekordboxXml({ tracks: [], playlists: [] })).toBe(
      [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<DJ_PLAYLISTS Version="1.0.0">',
        '  <PRODUCT Name="Vesko Studio" Version="0.1.0" Company="Vesko"/>',
        '  <COLLECTION Entries="0">',
        "  </COLLECTION>",
        "  <PLAYLISTS>",
        '    <NODE Type="0" Name="ROOT" Count="0">',
        "    </NODE>",
        "  </PLAYLISTS>",
        "</DJ_PLAYLISTS>",
      ].join("\n"),
    );
  });

  it("counts missing lists as empty", () => {
    const track = { ...bare };
    delete track.grid;
    delete track.cues;
    const written = lines({ tracks: [track], playlists: [{ name: "F", kind: "folder" }] });
    expect(written[4]).toMatch(/^ {4}<TRACK .*\/>$/);
    expect(written.slice(-6, -2)).toEqual([
      '    <NODE Type="0" Name="ROOT" Count="1">',
      '      <NODE Name="F" Type="0" Count="0">',
      "      </NODE>",
      "    </NODE>",
    ]);
  });

  it("does not fail on values the records would not hold", () => {
    const odd = { atMs: null, bpm: null, beat: null } as unknown as Grid;
    const track = { rekordboxId: "1", grid: [odd], cues: [{ kind: "hot" } as Cue] } as ExportTrack;
    expect(lines({ tracks: [track], playlists: [] }).slice(4, 8)).toEqual([
      '    <TRACK TrackID="1" Name="" Artist="" TotalTime="0" PlayCount="0" Rating="0">',
      '      <TEMPO Inizio="0.000" Bpm="0.00" Metro="4/4" Battito="null"/>',
      '      <POSITION_MARK Name="" Type="0" Start="NaN" Num="0"/>',
      "    </TRACK>",
    ]);
  });

  it.each([
    [undefined, '  <PRODUCT Name="Vesko Studio" Version="0.1.0" Company="Vesko"/>'],
    [{}, '  <PRODUCT Name="Vesko Studio" Version="0.1.0" Company="Vesko"/>'],
    [
      { productName: "", productVersion: "" },
      '  <PRODUCT Name="Vesko Studio" Version="0.1.0" Company="Vesko"/>',
    ],
    [
      { productName: null, productVersion: null },
      '  <PRODUCT Name="Vesko Studio" Version="0.1.0" Company="Vesko"/>',
    ],
    [
      { productName: "A & B", productVersion: '2"x' },
      '  <PRODUCT Name="A &amp; B" Version="2&quot;x" Company="Vesko"/>',
    ],
  ])("product %j", (options, expected) => {
    expect(writeRekordboxXml({ tracks: [], playlists: [] }, options).split("\n")[2]).toBe(expected);
  });
});

describe("round trip", () => {
  // Values the writer rounds: fractions of a second, three-decimal positions, bpm past two
  // decimals, upper-case colours, a null slot, a slot on a memory cue. (A lower-case drive
  // letter, or an entry naming no exported track, changes on the way back too, but the
  // export never sends either.)
  const lossy: ExportCollection = {
    tracks: [
      {
        ...bare,
        rekordboxId: "10",
        title: "Tab\there & <there>",
        artist: "Ünïcødé 東京",
        genre: "Drum & Bass",
        year: 2001,
        durationMs: 245499.7,
        bpm: 127.996,
        key: "F#m",
        sampleRate: 44100,
        playCount: 4,
        location: { volumeKey: "name:USB STICK", relPath: "Sets/Café/100% #1.mp3" },
        grid: [
          { atMs: 1233.6, bpm: 127.996, beat: 1 },
          { atMs: 91234, bpm: 128.004, beat: 3 },
        ],
        cues: [
          cue({ kind: "memory", slot: 4, positionMs: 1234.5678 }),
          cue({ kind: "memory", slot: null, positionMs: 1000.0004, lengthMs: 7999.9996 }),
          cue({ slot: null, positionMs: 0.0004, color: "#FFAA00", label: "A'B" }),
          cue({ kind: "loop", slot: 7, positionMs: 333.3333, lengthMs: 666.6667, color: "nope" }),
          cue({ kind: "grid", slot: 1, positionMs: 12 }),
        ],
      },
      {
        ...bare,
        rekordboxId: "11",
        durationMs: null,
        location: { volumeKey: "name:X", relPath: "a\\b.mp3" },
      },
    ],
    playlists: [
      {
        name: "F",
        kind: "folder",
        children: [{ name: "L", kind: "list", tracks: [{ rekordboxId: "10" }] }],
      },
      { name: "Odd", kind: "smart", tracks: [{ rekordboxId: "11" }, { rekordboxId: "10" }] },
    ],
  };

  it.each([
    ["a collection the writer rounds", () => writeRekordboxXml(lossy)],
    ["a rekordbox 6 export", () => writeRekordboxXml(asExport(readRekordboxXml(rekordbox6)))],
  ])("writing what was read back gives the same text: %s", (_, first) => {
    const once = first();
    const parsed = readRekordboxXml(once);
    const twice = writeRekordboxXml(asExport(parsed), {
      productName: parsed.product.name,
      productVersion: parsed.product.version,
    });
    expect(twice).toBe(once);
  });

  it("reads a collection in the writer's form back field for field", () => {
    const exact: ExportCollection = {
      tracks: [
        {
          rekordboxId: "42",
          title: "Deep & Dark",
          artist: "坂本",
          album: "LP",
          remixer: "Rmx",
          label: "Eye Q",
          genre: "Drum & Bass",
          year: 1999,
          durationMs: 246000,
          sampleRate: 48000,
          bitRate: 320,
          bpm: 127.5,
          key: "8A",
          dateAdded: "2021-03-04",
          playCount: 3,
          rating: 102,
          location: { volumeKey: "letter:D", relPath: "Sets/Deep & Dark/01 #1.mp3" },
          grid: [
            { atMs: 125, bpm: 127.5, beat: 1 },
            { atMs: 60125, bpm: 128.25, beat: 2 },
          ],
          cues: [
            cue({ kind: "memory", slot: null, positionMs: 125 }),
            cue({ kind: "memory", slot: null, positionMs: 1500, lengthMs: 8000, label: "Intro" }),
            cue({ kind: "hot", slot: 2, positionMs: 31625, color: "#ff0040", label: "Vocal" }),
            cue({ kind: "load", slot: 0, positionMs: 250 }),
            cue({ kind: "loop", slot: 5, positionMs: 62125, lengthMs: 1875, color: "#00aa11" }),
          ],
        },
        {
          ...bare,
          rekordboxId: "43",
          location: { volumeKey: "name:root", relPath: "home/dj/x.mp3" },
        },
        {
          ...bare,
          rekordboxId: "44",
          location: { volumeKey: "name:DJ USB", relPath: "Contents/x.mp3" },
        },
      ],
      playlists: [
        {
          name: "Gigs",
          kind: "folder",
          children: [
            { name: "Fri", kind: "list", tracks: [{ rekordboxId: "43" }, { rekordboxId: "42" }] },
            { name: "Sub", kind: "folder", children: [] },
          ],
        },
        {
          name: "All",
          kind: "list",
          tracks: [{ rekordboxId: "42" }, { rekordboxId: "43" }, { rekordboxId: "44" }],
        },
      ],
    };
    const parsed = readRekordboxXml(writeRekordboxXml(exact, { productName: "Vesko Studio" }));
    expect(parsed.product).toEqual({ name: "Vesko Studio", version: "0.1.0" });
    expect(parsed.tracks).toStrictEqual(exact.tracks);
    expect(toPayloadTree(parsed.playlists)).toStrictEqual(exact.playlists);
  });
});
