/*
 * Holds the SQL that turns an empty database into a library, and the function that runs it.
 * Control passes from the settings, which act on the file and the connection, to one transaction
 * that creates the objects and commits them together. The CREATE statements carry no IF NOT
 * EXISTS, so a second run on a finished library fails; open_library therefore looks for `track`
 * first. The migrations run afterwards even on a new library and repeat some of these tables and
 * columns, so a change to one of those has to be made in both places.
 */
#include "db/schema.hpp"

namespace vesko {

// Two rules hold for the whole library:
//  * Nothing is ever hard-deleted. A removed row gets a time in `deleted_at`
//    (`removed_at` for recorded plays) and every reader skips it.
//  * A track is its audio, not its file. Files are rows of their own, found by
//    volume and a path relative to that volume's root, so retagging, moving or
//    re-downloading a file never orphans its cue points. Volumes are keyed by
//    something stable, since a drive's letter can change from one night to the next.
const char* const kSchemaSettings = R"sql(
PRAGMA journal_mode = WAL;    -- survive a process kill mid-write
PRAGMA synchronous = FULL;    -- survive power loss
PRAGMA foreign_keys = ON;     -- every REFERENCES below is enforced
)sql";

// Partial indexes serve only queries whose own WHERE implies the index's condition: a reader that
// leaves out `deleted_at IS NULL` gets no help from `cue_by_track`. UNIQUE on `audio_hash` still
// allows many tracks without a hash, since SQLite treats NULLs as distinct. Setting `deleted_at`
// on a track is an UPDATE, so `track_au` indexes the row again and a search still finds it;
// searches must filter on `track` themselves. That trigger names no columns, so even a new
// `play_count` re-indexes the row. Another searchable column has to go into `track_fts` and all
// three triggers.
const char* const kSchemaObjects = R"sql(
CREATE TABLE volume (
  id          INTEGER PRIMARY KEY,
  fs_uuid     TEXT NOT NULL UNIQUE,   -- the volume key, stable across remounts
  label       TEXT,
  last_mount  TEXT,                   -- a hint only
  last_seen   INTEGER NOT NULL
);

CREATE TABLE file (
  id          INTEGER PRIMARY KEY,
  volume_id   INTEGER NOT NULL REFERENCES volume(id),
  rel_path    TEXT NOT NULL,          -- relative to the volume root
  size_bytes  INTEGER NOT NULL,
  mtime_ms    INTEGER NOT NULL,
  file_hash   TEXT,                   -- cheap hash of the bytes
  track_id    INTEGER REFERENCES track(id),
  state       TEXT NOT NULL DEFAULT 'present'
              CHECK (state IN ('present','missing','dead')),
  first_seen  INTEGER NOT NULL,
  last_seen   INTEGER NOT NULL,
  UNIQUE (volume_id, rel_path)
);
CREATE INDEX file_by_track ON file(track_id);
CREATE INDEX file_by_state ON file(state) WHERE state <> 'present';

CREATE TABLE track (
  id           INTEGER PRIMARY KEY,
  audio_hash   TEXT UNIQUE,           -- fingerprint of the decoded audio; NULL until known
  hash_state   TEXT NOT NULL DEFAULT 'pending'
               CHECK (hash_state IN ('pending','done','failed')),
  duration_ms  INTEGER NOT NULL,
  sample_rate  INTEGER,
  channels     INTEGER,
  title        TEXT,
  artist       TEXT,
  album        TEXT,
  remixer      TEXT,
  label        TEXT,
  genre        TEXT,
  year         INTEGER,
  play_count   INTEGER NOT NULL DEFAULT 0,
  added_at     INTEGER NOT NULL,
  deleted_at   INTEGER,
  updated_at   INTEGER NOT NULL,
  updated_by   TEXT NOT NULL
);
CREATE INDEX track_live ON track(id) WHERE deleted_at IS NULL;

-- Computed values, apart from the user's own data so they can be redone freely.
CREATE TABLE analysis (
  track_id        INTEGER PRIMARY KEY REFERENCES track(id),
  bpm             REAL,
  bpm_confidence  REAL,
  musical_key     TEXT,
  key_confidence  REAL,
  energy_rating   INTEGER,            -- 1 to 10
  gain_db         REAL,
  peak_db         REAL,
  beatgrid        BLOB,
  waveform_lo     BLOB,
  waveform_hi     BLOB,
  analyzer_ver    TEXT NOT NULL,      -- recompute when it changes
  analyzed_at     INTEGER NOT NULL
);

-- Analyses that ran on a file's audio and found nothing ('decode': the audio
-- could not be decoded at all), so that the same audio is not decoded again
-- for the same answer. A row holds while the file keeps its track, the path it
-- was read at, its size and modification time, and the analyser its version.
CREATE TABLE analysis_miss (
  file_id       INTEGER NOT NULL REFERENCES file(id),
  analyzer      TEXT NOT NULL
                CHECK (analyzer IN ('decode','tempo','key','energy','loudness')),
  analyzer_ver  TEXT NOT NULL,
  track_id      INTEGER NOT NULL REFERENCES track(id),
  path          TEXT NOT NULL,
  size_bytes    INTEGER NOT NULL,
  mtime_ns      INTEGER NOT NULL,
  PRIMARY KEY (file_id, analyzer)
);

-- Hand-made and irreplaceable.
CREATE TABLE cue (
  id           INTEGER PRIMARY KEY,
  track_id     INTEGER NOT NULL REFERENCES track(id),
  kind         TEXT NOT NULL CHECK (kind IN ('hot','memory','load','grid','loop')),
  slot         INTEGER,
  position_ms  REAL NOT NULL,
  length_ms    REAL,                  -- loops only
  color        TEXT,
  label        TEXT,
  deleted_at   INTEGER,
  updated_at   INTEGER NOT NULL,
  updated_by   TEXT NOT NULL
);
CREATE INDEX cue_by_track ON cue(track_id) WHERE deleted_at IS NULL;

CREATE TABLE playlist (
  id           INTEGER PRIMARY KEY,
  parent_id    INTEGER REFERENCES playlist(id),
  name         TEXT NOT NULL,
  kind         TEXT NOT NULL DEFAULT 'list' CHECK (kind IN ('list','folder','smart')),
  smart_query  TEXT,                  -- criteria as JSON, smart crates only
  rank         TEXT NOT NULL,         -- order among siblings, compared as text
  deleted_at   INTEGER,
  updated_at   INTEGER NOT NULL,
  updated_by   TEXT NOT NULL
);
CREATE INDEX playlist_by_parent ON playlist(parent_id) WHERE deleted_at IS NULL;

CREATE TABLE playlist_item (
  id           INTEGER PRIMARY KEY,
  playlist_id  INTEGER NOT NULL REFERENCES playlist(id),
  track_id     INTEGER NOT NULL REFERENCES track(id),
  rank         TEXT NOT NULL,
  added_at     INTEGER NOT NULL,
  deleted_at   INTEGER,
  updated_by   TEXT NOT NULL
);
CREATE INDEX pi_by_playlist ON playlist_item(playlist_id, rank) WHERE deleted_at IS NULL;
CREATE INDEX pi_by_track ON playlist_item(track_id) WHERE deleted_at IS NULL;

CREATE TABLE tag (
  id          INTEGER PRIMARY KEY,
  name        TEXT NOT NULL UNIQUE,
  color       TEXT,
  deleted_at  INTEGER
);

CREATE TABLE track_tag (
  track_id    INTEGER NOT NULL REFERENCES track(id),
  tag_id      INTEGER NOT NULL REFERENCES tag(id),
  deleted_at  INTEGER,
  updated_by  TEXT NOT NULL,
  PRIMARY KEY (track_id, tag_id)
);

-- Where rows came from, so an import can be re-run, compared or undone.
CREATE TABLE import_source (
  id           INTEGER PRIMARY KEY,
  kind         TEXT NOT NULL
               CHECK (kind IN ('rekordbox','serato','virtualdj','traktor','folder')),
  detail       TEXT,
  imported_at  INTEGER NOT NULL
);

CREATE TABLE import_link (
  source_id   INTEGER NOT NULL REFERENCES import_source(id),
  entity      TEXT NOT NULL,          -- 'track', 'playlist' or 'cue'
  entity_id   INTEGER NOT NULL,
  foreign_id  TEXT,
  PRIMARY KEY (source_id, entity, entity_id)
);

-- Merging two machines' libraries: last writer wins per field, by hybrid clock.
CREATE TABLE device (
  id         TEXT PRIMARY KEY,
  name       TEXT,
  last_sync  INTEGER
);

CREATE TABLE change_log (
  seq         INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id   TEXT NOT NULL REFERENCES device(id),
  hlc         TEXT NOT NULL,          -- sortable as text
  entity      TEXT NOT NULL,
  entity_id   INTEGER NOT NULL,
  field       TEXT,
  value       TEXT,                   -- JSON
  applied_at  INTEGER NOT NULL
);
CREATE INDEX changes_by_hlc ON change_log(hlc);

-- What was actually played live.
CREATE TABLE recorded_set (
  id          INTEGER PRIMARY KEY,
  name        TEXT,
  started_at  INTEGER NOT NULL,
  ended_at    INTEGER,                -- NULL while recording
  updated_at  INTEGER NOT NULL,
  updated_by  TEXT NOT NULL
);
CREATE INDEX recorded_set_active ON recorded_set(id) WHERE ended_at IS NULL;

CREATE TABLE recorded_set_play (
  id               INTEGER PRIMARY KEY,
  recorded_set_id  INTEGER NOT NULL REFERENCES recorded_set(id),
  deck             INTEGER NOT NULL,  -- 0 = A, 1 = B
  track_id         INTEGER NOT NULL REFERENCES track(id),
  played_at        INTEGER NOT NULL,
  manual           INTEGER NOT NULL DEFAULT 0,  -- 1 = added afterwards by hand
  removed_at       INTEGER,
  updated_by       TEXT NOT NULL
);
CREATE INDEX rsp_by_set ON recorded_set_play(recorded_set_id, played_at) WHERE removed_at IS NULL;

CREATE TABLE set_plan (
  id          INTEGER PRIMARY KEY,
  name        TEXT NOT NULL,
  created_at  INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL,
  deleted_at  INTEGER,
  updated_by  TEXT NOT NULL
);
CREATE INDEX set_plan_active ON set_plan(id) WHERE deleted_at IS NULL;

CREATE TABLE set_plan_item (
  id          INTEGER PRIMARY KEY,
  plan_id     INTEGER NOT NULL REFERENCES set_plan(id),
  track_id    INTEGER NOT NULL REFERENCES track(id),
  deck        INTEGER NOT NULL DEFAULT 0,   -- 0 = A, 1 = B
  start_ms    INTEGER NOT NULL,             -- offset on the plan's timeline
  gain_db     REAL NOT NULL DEFAULT 0,
  eq_low_db   REAL NOT NULL DEFAULT 0,
  eq_mid_db   REAL NOT NULL DEFAULT 0,
  eq_high_db  REAL NOT NULL DEFAULT 0,
  deleted_at  INTEGER,
  updated_by  TEXT NOT NULL
);
CREATE INDEX spi_by_plan ON set_plan_item(plan_id, start_ms) WHERE deleted_at IS NULL;

-- Reads its text from `track`; the triggers below keep it in step.
CREATE VIRTUAL TABLE track_fts USING fts5(
  title, artist, album, remixer, label, genre,
  content = 'track',
  content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TRIGGER track_ai AFTER INSERT ON track BEGIN
  INSERT INTO track_fts(rowid, title, artist, album, remixer, label, genre)
  VALUES (new.id, new.title, new.artist, new.album, new.remixer, new.label, new.genre);
END;

-- The delete command must be given exactly the values that were indexed.
CREATE TRIGGER track_ad AFTER DELETE ON track BEGIN
  INSERT INTO track_fts(track_fts, rowid, title, artist, album, remixer, label, genre)
  VALUES ('delete', old.id, old.title, old.artist, old.album, old.remixer, old.label, old.genre);
END;

CREATE TRIGGER track_au AFTER UPDATE ON track BEGIN
  INSERT INTO track_fts(track_fts, rowid, title, artist, album, remixer, label, genre)
  VALUES ('delete', old.id, old.title, old.artist, old.album, old.remixer, old.label, old.genre);
  INSERT INTO track_fts(rowid, title, artist, album, remixer, label, genre)
  VALUES (new.id, new.title, new.artist, new.album, new.remixer, new.label, new.genre);
END;
)sql";

// Meant for a database without these objects. An edit to the script reaches new libraries only:
// one that already has `track` never comes through here again, so a new column or table also needs
// a step in run_migrations. Because the objects are committed together, finding `track` alone is
// enough to tell that the whole script once succeeded. After a failure `track` is absent, and the
// next open starts again from the settings.
Result<void> apply_schema(Connection& conn) {
  // The order matters for foreign_keys too: SQLite silently ignores that setting inside a
  // transaction, so moving this line below the begin would leave references unchecked without any
  // error. WAL mode is stored in the file and outlives a failure further down, which does no harm
  // as setting it again changes nothing. The other two settings belong to this connection and are
  // not saved with the file.
  VESKO_TRY(conn.exec(kSchemaSettings));
  // Without this each CREATE would commit by itself, and a stop after `track` would leave a
  // library that passes open_library's probe but lacks the tables after it. There is no explicit
  // rollback below: on failure that is left to `tx` going out of scope.
  auto tx = Transaction::begin(conn);
  // `tx` carries a transaction on success, while this function returns no value, so only the error
  // is moved out and passed on.
  if (!tx.ok()) return std::move(tx).take_error();
  // `file` refers to `track` before the script has created it. SQLite accepts this because it
  // looks for the parent table when rows are written, not when the child table is created. Indexes
  // and triggers have no such freedom and must come after the table they are on.
  VESKO_TRY(conn.exec(kSchemaObjects));
  // The commit can fail as well, on a full disk for instance, so its result is the function's
  // result: success is reported only once the objects are committed.
  return tx->commit();
}

}  // namespace vesko
