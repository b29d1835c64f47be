import { describe, expect, it } from "vitest";
import rekordbox6 from "./fixtures/rekordbox6.xml?raw";
import {
  CRATE_TREE_TOO_DEEP,
  MAX_CRATE_DEPTH,
  NOT_REKORDBOX_XML,
  readRekordboxXml,
  toPayloadTree,
} from "./reader";
import type { CollectionTrack, Cue } from "./records";

function collection(tracks: string, playlists = ""): string {
  return `<DJ_PLAYLISTS><COLLECTION>${tracks}</COLLECTION>${playlists}</DJ_PLAYLISTS>`;
}

function trackOf(attributes: string, children = ""): CollectionTrack {
  const element = children ? `<TRACK ${attributes}>${children}</TRACK>` : `<TRACK ${attributes}/>`;
  return readRekordboxXml(collection(element)).tracks[0];
}

const cue = (fields: Partial<Cue>): Cue => ({
  kind: "hot",
  slot: null,
  positionMs: 0,
  lengthMs: null,
  color: null,
  label: null,
  ...fields,
});

describe("track attributes", () => {
  it.each<[string, keyof CollectionTrack, unknown]>([
    ['TrackID="007"', "rekordboxId", "007"],
    ['TrackID=""', "rekordboxId", ""],
    ['Name="Song"', "title", "Song"],
    ['Name=""', "title", null],
    ["", "title", null],
    ['Name=" "', "title", " "],
    ['Artist="DJ &amp; MC"', "artist", "DJ & MC"],
    ['Artist=""', "artist", null],
    ['Album="LP"', "album", "LP"],
    ['Album=""', "album", null],
    ['Remixer="Rmx"', "remixer", "Rmx"],
    ["", "remixer", null],
    ['Label="Eye Q"', "label", "Eye Q"],
    ['Label=""', "label", null],
    ['Genre="Drum &amp; Bass"', "genre", "Drum & Bass"],
    ['Genre="&#X263A;&nbsp;"', "genre", "&#X263A;&nbsp;"],
    ['Genre="&#x263A;"', "genre", "\u263a"],
    ['Year="2019"', "year", 2019],
    ['Year=" 2019 "', "year", 2019],
    ['Year="0"', "year", null],
    ['Year=""', "year", null],
    ['Year="abc"', "year", null],
    ["", "year", null],
    ['Year="2019.5"', "year", 2019.5],
    ['TotalTime="245.5"', "durationMs", 245500],
    ['TotalTime="245"', "durationMs", 245000],
    ['TotalTime="0.0005"', "durationMs", 1],
    ['TotalTime="1e2"', "durationMs", 100000],
    ['TotalTime=""', "durationMs", 0],
    ['TotalTime="  "', "durationMs", 0],
    ["", "durationMs", 0],
    ['TotalTime="abc"', "durationMs", NaN],
    ['TotalTime="0x10"', "durationMs", NaN],
    ['TotalTime="0b1"', "durationMs", NaN],
    ['TotalTime=" 0O7 "', "durationMs", NaN],
    ['TotalTime="-1.5e1"', "durationMs", -15000],
    ['TotalTime="4:05"', "durationMs", NaN],
    ['AverageBpm="128.00"', "bpm", 128],
    ['AverageBpm="0"', "bpm", null],
    ['AverageBpm="0.00"', "bpm", null],
    ['AverageBpm="fast"', "bpm", null],
    ["", "bpm", null],
    ['Tonality="Am"', "key", "Am"],
    ['Tonality="8A"', "key", "8A"],
    ['Tonality=""', "key", null],
    ['SampleRate="44100"', "sampleRate", 44100],
    ['SampleRate="0"', "sampleRate", null],
    ['BitRate="320"', "bitRate", 320],
    ['BitRate=""', "bitRate", null],
    ['PlayCount="5"', "playCount", 5],
    ['PlayCount="0"', "playCount", 0],
    ['PlayCount="many"', "playCount", 0],
    ["", "playCount", 0],
    ['PlayCount="2.5"', "playCount", 2.5],
    ['PlayCount="Infinity"', "playCount", 0],
    ['PlayCount=" -Infinity "', "playCount", 0],
    ['PlayCount="+Infinity"', "playCount", 0],
    ['AverageBpm="Infinity"', "bpm", null],
    ['TotalTime="-Infinity"', "durationMs", NaN],
    ['Rating="255"', "rating", 255],
    ["", "rating", 0],
    ['Rating="x"', "rating", 0],
    ['DateAdded="2021-03-04"', "dateAdded", "2021-03-04"],
    ['DateAdded=""', "dateAdded", null],
    [
      'Location="file://localhost/C:/Music/A%20B.mp3"',
      "location",
      { volumeKey: "letter:C", relPath: "Music/A B.mp3" },
    ],
    ['Location=""', "location", null],
    ["", "location", null],
  ])("%s gives %s", (attributes, key, expected) => {
    expect(trackOf(`TrackID="1" ${attributes}`.trim())[key]).toEqual(expected);
  });

  it("reads a bare track with every key and its defaults", () => {
    expect(trackOf('TrackID="1"')).toStrictEqual({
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
      bpm: null,
      key: null,
      playCount: 0,
      location: null,
      grid: [],
      cues: [],
      bitRate: null,
      dateAdded: null,
      rating: 0,
    });
  });

  it("leaves rekordboxId off a track without TrackID", () => {
    const track = trackOf('Name="x"');
    expect("rekordboxId" in track).toBe(false);
    expect(JSON.parse(JSON.stringify(track))).not.toHaveProperty("rekordboxId");
  });

  it("sends numbers it cannot read as null", () => {
    const track = trackOf('TrackID="1" TotalTime="n/a"', '<TEMPO Bpm="x"/><POSITION_MARK/>');
    const sent = JSON.parse(JSON.stringify(track));
    expect(sent.durationMs).toBeNull();
    expect(sent.grid).toEqual([{ atMs: null, bpm: null, beat: 1 }]);
    expect(sent.cues[0].positionMs).toBeNull();
  });
});

describe("TEMPO", () => {
  it.each([
    ['Inizio="0.025" Bpm="128.00" Metro="4/4" Battito="1"', { atMs: 25, bpm: 128, beat: 1 }],
    ['Inizio="1.234" Bpm="127.99" Battito="3"', { atMs: 1234, bpm: 127.99, beat: 3 }],
    ['Inizio="0.0005" Bpm="128"', { atMs: 1, bpm: 128, beat: 1 }],
    ['Inizio="2.0004" Bpm="128" Battito="0"', { atMs: 2000, bpm: 128, beat: 1 }],
    ['Inizio="0" Bpm="128" Battito="x"', { atMs: 0, bpm: 128, beat: 1 }],
    ['Inizio="0" Bpm="128" Battito="2.5"', { atMs: 0, bpm: 128, beat: 2.5 }],
    ['Inizio="" Bpm=""', { atMs: 0, bpm: 0, beat: 1 }],
    ['Bpm="128"', { atMs: NaN, bpm: 128, beat: 1 }],
    ['Inizio="1"', { atMs: 1000, bpm: NaN, beat: 1 }],
  ])("%s", (attributes, expected) => {
    expect(trackOf('TrackID="1"', `<TEMPO ${attributes}/>`).grid).toEqual([expected]);
  });
});

describe("POSITION_MARK", () => {
  it.each([
    ['Num="-1" Type="0" Start="1.5"', cue({ kind: "memory", positionMs: 1500 })],
    ['Num="-1" Type="4" Start="1.5"', cue({ kind: "memory", positionMs: 1500 })],
    ['Num=" -1 " Type="3" Start="0"', cue({ kind: "memory" })],
    ['Num="-1" Start="10" End="18"', cue({ kind: "memory", positionMs: 10000, lengthMs: 8000 })],
    ['Num="0" Type="0" Start="0"', cue({ slot: 0 })],
    ['Num="2" Type="1" Start="0"', cue({ slot: 2 })],
    ['Num="5" Type="2" Start="0"', cue({ slot: 5 })],
    ['Num="1" Type="3" Start="0"', cue({ kind: "load", slot: 1 })],
    [
      'Num="3" Type="4" Start="1" End="3"',
      cue({ kind: "loop", slot: 3, positionMs: 1000, lengthMs: 2000 }),
    ],
    ['Num="0" Type="9" Start="0"', cue({ slot: 0 })],
    ['Num="0" Type="x" Start="0"', cue({ slot: 0 })],
    ['Num="0" Start="0"', cue({ slot: 0 })],
    ['Num="" Start="0"', cue({ slot: 0 })],
    ['Type="4" Start="0"', cue({ kind: "loop" })],
    ['Num="-2" Start="0"', cue({})],
    ['Num="x" Start="0"', cue({})],
    ['Num="1.5" Start="0"', cue({ slot: 1.5 })],
    ['Num="0" Start="1.0625"', cue({ slot: 0, positionMs: 1062.5 })],
    ['Num="0" Start="5" End="4"', cue({ slot: 0, positionMs: 5000, lengthMs: -1000 })],
    ['Num="0" Start="5" End=""', cue({ slot: 0, positionMs: 5000, lengthMs: -5000 })],
    ['Num="0" Start="0" End="x"', cue({ slot: 0, lengthMs: NaN })],
    ['Num="0"', cue({ slot: 0, positionMs: NaN })],
    ['Num="2" Start="0" Red="255" Green="0" Blue="64"', cue({ slot: 2, color: "#ff0040" })],
    ['Num="0" Start="0" Red="1" Green="2" Blue="3"', cue({ slot: 0, color: "#010203" })],
    ['Num="0" Start="0" Red="" Green=" " Blue="0"', cue({ slot: 0, color: "#000000" })],
    ['Num="0" Start="0" Green="2" Blue="3"', cue({ slot: 0 })],
    ['Num="0" Start="0" Red="255"', cue({ slot: 0 })],
    ['Num="0" Start="0" Red="256" Green="0" Blue="0"', cue({ slot: 0 })],
    ['Num="0" Start="0" Red="-1" Green="0" Blue="0"', cue({ slot: 0 })],
    ['Num="0" Start="0" Red="12.5" Green="0" Blue="0"', cue({ slot: 0 })],
    ['Num="0" Start="0" Red="x" Green="0" Blue="0"', cue({ slot: 0 })],
    ['Num="0" Start="0" Name="Drop &amp; Roll"', cue({ slot: 0, label: "Drop & Roll" })],
    ['Num="0" Start="0" Name=""', cue({ slot: 0 })],
  ])("%s", (attributes, expected) => {
    expect(trackOf('TrackID="1"', `<POSITION_MARK ${attributes}/>`).cues).toEqual([expected]);
  });

  it("keeps grid and cues in document order, whatever stands between them", () => {
    const track = trackOf(
      'TrackID="1"',
      '<POSITION_MARK Num="1" Start="2"/><TEMPO Inizio="0" Bpm="120"/><FOO><TEMPO Inizio="9" Bpm="1"/></FOO>' +
        '<POSITION_MARK Num="0" Start="1"/><TEMPO Inizio="4" Bpm="121" Battito="2"/>',
    );
    expect(track.grid).toEqual([
      { atMs: 0, bpm: 120, beat: 1 },
      { atMs: 4000, bpm: 121, beat: 2 },
    ]);
    expect(track.cues.map((c) => c.slot)).toEqual([1, 0]);
  });
});

describe("document structure", () => {
  it.each([
    ["an empty text", ""],
    ["only other elements", '<rekordbox><COLLECTION><TRACK TrackID="1"/></COLLECTION></rekordbox>'],
    ["a nested DJ_PLAYLISTS", "<export><DJ_PLAYLISTS/></export>"],
    ["a DJ_PLAYLISTS in a comment", "<!-- <DJ_PLAYLISTS> -->"],
    ["a single-quoted DJ_PLAYLISTS", "<DJ_PLAYLISTS Version='1.0.0'></DJ_PLAYLISTS>"],
    ["another spelling", "<dj_playlists/>"],
  ])("refuses %s", (_, text) => {
    let error: unknown;
    try {
      readRekordboxXml(text);
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(Error);
    expect(String(error)).toBe(`Error: ${NOT_REKORDBOX_XML}`);
    expect(NOT_REKORDBOX_XML).toBe(
      "Not a rekordbox XML export (no <DJ_PLAYLISTS> element). Export via File > Export Collection in xml format.",
    );
  });

  it.each([
    ["an element the reader ignores", '<DJ_PLAYLISTS><X a="&#1114112;"/></DJ_PLAYLISTS>'],
    ["a track name", collection('<TRACK TrackID="1" Name="&#x110000;"/>')],
  ])("fails on a bad code point in %s", (_, text) => {
    expect(() => readRekordboxXml(text)).toThrow(
      /^Invalid character reference &#(1114112|x110000);/,
    );
  });

  it("reads a surrogate reference as U+FFFD wherever it stands, and sends only well-formed text", () => {
    const text = collection(
      '<TRACK TrackID="1&#xD800;" Name="x&#xD800;y" Artist="&#55296;&#xDFFF;" Genre="&#xD83D;&#xDE00;">' +
        '<POSITION_MARK Name="&#xDBFF;" Start="1"/></TRACK>',
      '<PLAYLISTS><NODE><NODE Name="c&#xDC00;" Type="1"><TRACK Key="1&#xD800;"/></NODE></NODE></PLAYLISTS>',
    );
    const parsed = readRekordboxXml(text);
    const [track] = parsed.tracks;
    expect(track.rekordboxId).toBe("1\uFFFD");
    expect(track.title).toBe("x\uFFFDy");
    expect(track.artist).toBe("\uFFFD\uFFFD");
    // A pair written as two references names two surrogate code points, not one character.
    expect(track.genre).toBe("\uFFFD\uFFFD");
    expect(track.cues[0].label).toBe("\uFFFD");
    const playlists = toPayloadTree(parsed.playlists);
    expect(playlists).toEqual([
      { name: "c\uFFFD", kind: "list", tracks: [{ rekordboxId: "1\uFFFD" }] },
    ]);
    expect(JSON.stringify({ tracks: parsed.tracks, playlists })).not.toMatch(/\\u[dD][89a-fA-F]/);
  });

  it("fails on a malformed location", () => {
    expect(() =>
      readRekordboxXml(collection('<TRACK TrackID="1" Location="file:///C:/a%ZZ"/>')),
    ).toThrow(
      new URIError(
        'Malformed URI in Location "file:///C:/a%ZZ": "%ZZ" is not a "%" and two hexadecimal digits',
      ),
    );
  });

  it.each([
    ["no PRODUCT", "<DJ_PLAYLISTS/>", { name: null, version: null }],
    ["no attributes", "<DJ_PLAYLISTS><PRODUCT/></DJ_PLAYLISTS>", { name: null, version: null }],
    [
      "empty attributes",
      '<DJ_PLAYLISTS><PRODUCT Name="" Version=""/></DJ_PLAYLISTS>',
      { name: "", version: "" },
    ],
    [
      "the first PRODUCT",
      '<DJ_PLAYLISTS><PRODUCT Name="rekordbox" Version="6.8.5"/><PRODUCT Name="b" Version="2"/></DJ_PLAYLISTS>',
      { name: "rekordbox", version: "6.8.5" },
    ],
  ])("product with %s", (_, text, expected) => {
    expect(readRekordboxXml(text).product).toEqual(expected);
  });

  it("reads tracks only where the format places them", () => {
    const text =
      '<DJ_PLAYLISTS><TRACK TrackID="stray"/><COLLECTION><TRACK TrackID="a"/><X><TRACK TrackID="deep"/></X>' +
      '<TRACK TrackID="b"/></COLLECTION><COLLECTION><TRACK TrackID="second"/></COLLECTION></DJ_PLAYLISTS>' +
      '<DJ_PLAYLISTS><COLLECTION><TRACK TrackID="later"/></COLLECTION></DJ_PLAYLISTS>';
    expect(readRekordboxXml(text).tracks.map((t) => t.rekordboxId)).toEqual(["a", "b"]);
  });

  it("attaches the children of a single-quoted element to the enclosing one", () => {
    // The closing tag of the ignored TRACK closes COLLECTION, so "c" stands outside it.
    const text = collection(
      `<TRACK TrackID="a"/><TRACK TrackID='x'><TRACK TrackID="b"/></TRACK><TRACK TrackID="c"/>`,
    );
    expect(readRekordboxXml(text).tracks.map((t) => t.rekordboxId)).toEqual(["a", "b"]);
  });
});

describe("crate tree", () => {
  const tracks =
    '<TRACK TrackID="1" Name="one"/><TRACK TrackID="2" Name="two"/><TRACK TrackID="1" Name="again"/>';

  function crates(root: string): unknown {
    const result = readRekordboxXml(collection(tracks, `<PLAYLISTS>${root}</PLAYLISTS>`));
    // Name the entries by title so the tree reads at a glance.
    const named = (nodes: typeof result.playlists): unknown =>
      nodes.map((n) =>
        n.kind === "folder"
          ? { folder: n.name, children: named(n.children) }
          : { list: n.name, tracks: n.tracks.map((t) => t.title) },
      );
    return named(result.playlists);
  }

  it.each([
    ["no root node", "", []],
    ["an empty root", '<NODE Type="0" Name="ROOT" Count="0"/>', []],
    [
      "folders and lists",
      '<NODE Type="0" Name="ROOT"><NODE Name="Gigs" Type="0"><NODE Name="Fri" Type="1" KeyType="0">' +
        '<TRACK Key="2"/><TRACK Key="1"/></NODE><NODE Name="Sub" Type="0"/></NODE>' +
        '<NODE Name="Top" Type="1"><TRACK Key="2"/></NODE></NODE>',
      [
        {
          folder: "Gigs",
          children: [
            { list: "Fri", tracks: ["two", "again"] },
            { folder: "Sub", children: [] },
          ],
        },
        { list: "Top", tracks: ["two"] },
      ],
    ],
    [
      "unknown keys dropped",
      '<NODE Name="ROOT"><NODE Name="L" Type="1"><TRACK Key="9"/><TRACK Key="2"/><TRACK/><TRACK Key="1"/></NODE></NODE>',
      [{ list: "L", tracks: ["two", "again"] }],
    ],
    [
      "names missing or empty",
      '<NODE Name="ROOT"><NODE Type="0"/><NODE Name="" Type="1"/><NODE Name=" " Type="1"/></NODE>',
      [
        { folder: "Untitled", children: [] },
        { list: "Untitled", tracks: [] },
        { list: " ", tracks: [] },
      ],
    ],
    [
      "types other than exactly 0",
      '<NODE Name="ROOT"><NODE Name="a"/><NODE Name="b" Type=" 0"/><NODE Name="c" Type="2"/></NODE>',
      [
        { list: "a", tracks: [] },
        { list: "b", tracks: [] },
        { list: "c", tracks: [] },
      ],
    ],
    [
      "entries of a folder and sub-nodes of a list ignored",
      '<NODE Name="ROOT"><TRACK Key="1"/><NODE Name="F" Type="0"><TRACK Key="1"/></NODE>' +
        '<NODE Name="L" Type="1"><NODE Name="x" Type="1"/><TRACK Key="1" /></NODE></NODE>' +
        '<NODE Name="later root"><NODE Name="y" Type="1"/></NODE>',
      [
        { folder: "F", children: [] },
        { list: "L", tracks: ["again"] },
      ],
    ],
    [
      "a location key type read as a track id",
      '<NODE Name="ROOT"><NODE Name="L" Type="1" KeyType="1"><TRACK Key="2"/></NODE></NODE>',
      [{ list: "L", tracks: ["two"] }],
    ],
  ])("%s", (_, root, expected) => {
    expect(crates(root)).toEqual(expected);
  });

  it("lists hold the tracks themselves, and both duplicates stay in the track list", () => {
    const result = readRekordboxXml(
      collection(
        tracks,
        '<PLAYLISTS><NODE><NODE Name="L"><TRACK Key="1"/></NODE></NODE></PLAYLISTS>',
      ),
    );
    expect(result.tracks.map((t) => t.title)).toEqual(["one", "two", "again"]);
    const list = result.playlists[0];
    expect(list.kind === "list" && list.tracks[0]).toBe(result.tracks[2]);
  });
});

describe("deep crate trees", () => {
  // Folders nested `depth` levels below ROOT, the innermost holding one list.
  function nested(depth: number): string {
    const folders = '<NODE Type="0" Name="f">'.repeat(depth - 1);
    return collection(
      '<TRACK TrackID="1"/>',
      `<PLAYLISTS><NODE Type="0" Name="ROOT">${folders}<NODE Type="1" Name="l"><TRACK Key="1"/></NODE>` +
        `${"</NODE>".repeat(depth - 1)}</NODE></PLAYLISTS>`,
    );
  }

  it.each([
    { depth: MAX_CRATE_DEPTH, reads: true },
    { depth: MAX_CRATE_DEPTH + 1, reads: false },
    // A hostile file: without the limit this blew the stack with a RangeError.
    { depth: 50_000, reads: false },
  ])("$depth levels: reads $reads", ({ depth, reads }) => {
    if (reads) {
      let node = readRekordboxXml(nested(depth)).playlists[0];
      for (let level = 1; level < depth; level++) {
        expect(node.kind).toBe("folder");
        if (node.kind === "folder") node = node.children[0];
      }
      expect(node.kind).toBe("list");
    } else {
      expect(() => readRekordboxXml(nested(depth))).toThrow(CRATE_TREE_TOO_DEEP);
    }
  });
});

describe("toPayloadTree", () => {
  it("keeps folders and reduces list entries to their id", () => {
    const entry = { rekordboxId: "7", title: "x" };
    expect(
      toPayloadTree([
        {
          name: "F",
          kind: "folder",
          children: [
            { name: "L", kind: "list", tracks: [entry] },
            { name: "G", kind: "folder" },
          ],
        },
        { name: "M", kind: "list" },
        {
          name: "S",
          kind: "smart",
          tracks: [{ rekordboxId: "8" }],
          children: [{ name: "n", kind: "list" }],
        },
      ]),
    ).toStrictEqual([
      {
        name: "F",
        kind: "folder",
        children: [
          { name: "L", kind: "list", tracks: [{ rekordboxId: "7" }] },
          { name: "G", kind: "folder", children: [] },
        ],
      },
      { name: "M", kind: "list", tracks: [] },
      { name: "S", kind: "smart", tracks: [{ rekordboxId: "8" }] },
    ]);
  });
});

describe("a rekordbox 6 export", () => {
  const result = readRekordboxXml(rekordbox6);

  it("reads product and track count", () => {
    expect(result.product).toEqual({ name: "rekordbox", version: "6.8.5" });
    expect(result.tracks).toHaveLength(5);
  });

  it("reads a track with its grid and cues", () => {
    expect(result.tracks[0]).toStrictEqual({
      rekordboxId: "83412907",
      title: "Café del Mar (Energy 52 Remix)",
      artist: "Energy 52",
      album: "Café del Mar",
      remixer: "Energy 52",
      label: "Eye Q",
      genre: "Trance",
      year: 1993,
      durationMs: 445000,
      sampleRate: 44100,
      bpm: 132,
      key: "Am",
      playCount: 12,
      location: {
        volumeKey: "letter:C",
        relPath: "Users/dj/Music/Energy 52/Café del Mar (Energy 52 Remix).mp3",
      },
      grid: [{ atMs: 112, bpm: 132, beat: 1 }],
      cues: [
        cue({ kind: "memory", positionMs: 112 }),
        cue({ slot: 0, positionMs: 112, color: "#28e214" }),
        cue({ slot: 1, positionMs: 116476, color: "#e62828", label: "Break" }),
        cue({ kind: "memory", positionMs: 232839, lengthMs: 240112 - 232839 }),
      ],
      bitRate: 320,
      dateAdded: "2022-01-15",
      rating: 204,
    });
  });

  it.each([
    [1, "title", "東京ナイト"],
    [1, "artist", "坂本 花子"],
    [1, "location", { volumeKey: "name:DJ USB", relPath: "Contents/坂本 花子/東京ナイト.flac" }],
    [
      1,
      "grid",
      [
        { atMs: 50, bpm: 121.5, beat: 1 },
        { atMs: 120543, bpm: 122, beat: 3 },
      ],
    ],
    [1, "cues", [cue({ slot: 2, positionMs: 31650, color: "#ff0040", label: "Vocal" })]],
    [2, "title", "Drum & Bass Anthem"],
    [2, "artist", 'MC "Shy" D'],
    [2, "album", "Jungle '94"],
    [2, "year", null],
    [2, "bpm", null],
    [2, "key", null],
    [2, "location", { volumeKey: "letter:D", relPath: "Music/Drum & Bass/Jungle '94/anthem.wav" }],
    [3, "artist", null],
    [3, "location", { volumeKey: "name:root", relPath: "Users/dj/Music/Tools/intro tool.mp3" }],
    [
      3,
      "cues",
      [
        cue({ kind: "memory", label: "Load" }),
        cue({
          kind: "loop",
          slot: 3,
          positionMs: 7680,
          lengthMs: 1920,
          color: "#ff8c00",
          label: "Roll",
        }),
      ],
    ],
    [4, "year", null],
    [4, "sampleRate", null],
    [4, "bitRate", null],
    [4, "dateAdded", null],
    [4, "location", null],
  ])("track %i: %s", (index, key, expected) => {
    expect(result.tracks[index][key as keyof CollectionTrack]).toEqual(expected);
  });

  it("reads the crate tree and its payload form", () => {
    expect(toPayloadTree(result.playlists)).toStrictEqual([
      {
        name: "Gigs",
        kind: "folder",
        children: [
          {
            name: "Friday 2023",
            kind: "list",
            tracks: [{ rekordboxId: "83412907" }, { rekordboxId: "19920845" }],
          },
          { name: "Empty", kind: "list", tracks: [] },
        ],
      },
      {
        name: "東京",
        kind: "list",
        tracks: [{ rekordboxId: "19920845" }, { rekordboxId: "70433912" }],
      },
      { name: "Drum & Bass", kind: "list", tracks: [{ rekordboxId: "55120076" }] },
    ]);
  });
});
