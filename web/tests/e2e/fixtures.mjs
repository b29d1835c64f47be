// Audio and collections made by the tests themselves.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

// A 16-bit PCM WAV of a sine (stereo by default).
export function writeWav(path, { seconds = 2, rate = 44100, freq = 440, channels = 2 } = {}) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(Math.sin((2 * Math.PI * freq * i) / rate) * 12000);
    for (let c = 0; c < channels; c++) data.writeInt16LE(v, (i * channels + c) * 2);
  }
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVE", 8);
  head.write("fmt ", 12);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(channels, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * channels * 2, 28);
  head.writeUInt16LE(channels * 2, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, Buffer.concat([head, data]));
}

// One track of an import payload. Everything but the id may be overridden.
export function track(id, over = {}) {
  return {
    rekordboxId: String(id),
    title: `Track ${String(id).padStart(5, "0")}`,
    artist: "Artist",
    album: null,
    remixer: null,
    label: null,
    genre: "House",
    year: null,
    durationMs: 180000,
    sampleRate: 44100,
    bpm: 124,
    key: "Am",
    playCount: 0,
    location: null,
    grid: [],
    cues: [],
    ...over,
  };
}

// Where a track's file stands on drive Q:, with the fields a real export gives
// such a track.
export function onDriveQ(relPath) {
  return {
    bitRate: 320,
    dateAdded: "2024-05-06",
    rating: 0,
    location: { volumeKey: "letter:Q", relPath },
  };
}

export function payload(tracks, playlists = [], source = "/tmp/e2e.xml") {
  return {
    source,
    productName: "rekordbox",
    productVersion: "6.8.5",
    tracks,
    playlists,
  };
}

// Imports through the harness; answers the import summary.
export function importTracks(harness, tracks, playlists = []) {
  return harness.call("import_collection", { payload: payload(tracks, playlists) });
}
