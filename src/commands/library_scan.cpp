#include "commands/library_scan.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/utf8.hpp"
#include "commands/volumes.hpp"
#include "decode/decode.hpp"
#include "key/detect_key.hpp"
#include "lib/record.hpp"
#include "loudness/energy.hpp"
#include "loudness/loudness.hpp"
#include "tempo/tempo.hpp"
#include "workers/decode_pool.hpp"

namespace vesko {

namespace {

// The file list. The state rides along only so that a presence update that
// would not change the row is skipped; the four columns before it decide the row.
constexpr const char* kFileRows =
    "SELECT f.id, f.track_id, v.fs_uuid, f.rel_path, f.state\n"
    "FROM file f JOIN volume v ON v.id = f.volume_id\n"
    "WHERE f.state != 'dead'";

// What the tracks lack as the list is read, in one pass over each table: the
// same answers as the five questions below, asked of every track at once.
constexpr const char* kPendingTracks = "SELECT id FROM track WHERE hash_state='pending'";
constexpr const char* kLackingAnalyses =
    "SELECT track_id, bpm IS NULL, musical_key IS NULL, energy_rating IS NULL, gain_db IS NULL\n"
    "FROM analysis\n"
    "WHERE bpm IS NULL OR musical_key IS NULL OR energy_rating IS NULL OR gain_db IS NULL";

constexpr const char* kSetMissing = "UPDATE file SET state='missing' WHERE id=?1";
constexpr const char* kSetPresent = "UPDATE file SET state='present' WHERE id=?1";

constexpr const char* kWantHash = "SELECT hash_state='pending' FROM track WHERE id=?1";
constexpr const char* kWantTempo = "SELECT bpm IS NULL FROM analysis WHERE track_id=?1";
constexpr const char* kWantKey = "SELECT musical_key IS NULL FROM analysis WHERE track_id=?1";
constexpr const char* kWantEnergy = "SELECT energy_rating IS NULL FROM analysis WHERE track_id=?1";
constexpr const char* kWantLoudness = "SELECT gain_db IS NULL FROM analysis WHERE track_id=?1";

constexpr const char* kHashFailed = "UPDATE track SET hash_state='failed' WHERE id=?1";
constexpr const char* kStoreHash = "UPDATE track SET audio_hash=?1, hash_state='done' WHERE id=?2";
constexpr const char* kHashDuplicate = "UPDATE track SET hash_state='done' WHERE id=?1";
constexpr const char* kStoreTempo =
    "UPDATE analysis SET bpm=?1, bpm_confidence=?2, analyzer_ver='tempo-autocorr-v1', "
    "analyzed_at=?3 WHERE track_id=?4";
constexpr const char* kStoreKey =
    "UPDATE analysis SET musical_key=?1, key_confidence=?2 WHERE track_id=?3";
constexpr const char* kStoreEnergy = "UPDATE analysis SET energy_rating=?1 WHERE track_id=?2";
constexpr const char* kStoreLoudness =
    "UPDATE analysis SET gain_db=?1, peak_db=?2 WHERE track_id=?3";

// What the analysers found nothing in, by file: read once per scan, like the lacks.
constexpr const char* kMisses =
    "SELECT file_id, analyzer, analyzer_ver, track_id, path, size_bytes, mtime_ns\n"
    "FROM analysis_miss";
// Up to four misses of one file in one statement, so that a file costs one
// write more at most; a slot whose analyser is null is left out.
constexpr const char* kRememberMisses =
    "INSERT INTO analysis_miss (file_id, analyzer, analyzer_ver, track_id, path, size_bytes, "
    "mtime_ns)\n"
    "SELECT ?1, m.column1, m.column2, ?2, ?3, ?4, ?5\n"
    "FROM (VALUES (?6, ?7), (?8, ?9), (?10, ?11), (?12, ?13)) m WHERE m.column1 IS NOT NULL\n"
    "ON CONFLICT (file_id, analyzer) DO UPDATE SET analyzer_ver=excluded.analyzer_ver, "
    "track_id=excluded.track_id, path=excluded.path, size_bytes=excluded.size_bytes, "
    "mtime_ns=excluded.mtime_ns";

// Audio that could not be decoded, beside the analysers' bits.
constexpr uint8_t kUndecodable = 128;

struct Analyser {
  uint8_t bit;
  const char* name;
  const char* version;
};
constexpr Analyser kAnalysers[] = {
    {kMonoTempo, "tempo", kTempoVersion},
    {kMonoKey, "key", kKeyVersion},
    {kMonoEnergy, "energy", kEnergyVersion},
    {kMonoLoudness, "loudness", kLoudnessVersion},
};
constexpr uint8_t kAnalysed = kMonoTempo | kMonoKey | kMonoEnergy | kMonoLoudness;

struct Wants {
  bool hash = false, tempo = false, key = false, energy = false, loudness = false;
  bool any() const { return hash || tempo || key || energy || loudness; }
  uint8_t mask() const {
    return static_cast<uint8_t>((hash ? kMonoFingerprint : 0) | (tempo ? kMonoTempo : 0) |
                                (key ? kMonoKey : 0) | (energy ? kMonoEnergy : 0) |
                                (loudness ? kMonoLoudness : 0));
  }
  // Less the analyses already known to find nothing; audio known to be
  // undecodable leaves only the fingerprint, which a pending track still wants.
  Wants without(uint8_t known) const {
    if (known & kUndecodable) known |= kAnalysed;
    Wants w = *this;
    w.tempo = tempo && !(known & kMonoTempo);
    w.key = key && !(known & kMonoKey);
    w.energy = energy && !(known & kMonoEnergy);
    w.loudness = loudness && !(known & kMonoLoudness);
    return w;
  }
};

// What identifies the audio read from a file: while these hold, the same
// analyser gives the same answer.
struct FileStat {
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

struct Miss {
  uint8_t what = 0;  // an analyser's bit, or kUndecodable
  std::string version;
  int64_t track_id = 0;
  std::string path;
  FileStat stat;
};

// The misses by file id, and the versions they must have been found with.
struct Misses {
  std::unordered_map<int64_t, std::vector<Miss>> by_file;
  std::string decoder;

  // The analyses whose miss still holds for this visit of the file.
  uint8_t known(int64_t file_id, int64_t track_id, const std::string& path,
                const FileStat& st) const {
    const auto it = by_file.find(file_id);
    if (it == by_file.end()) return 0;
    uint8_t bits = 0;
    for (const Miss& m : it->second) {
      if (m.track_id == track_id && m.path == path && m.stat.size == st.size &&
          m.stat.mtime_ns == st.mtime_ns && m.version == version_of(m.what)) {
        bits |= m.what;
      }
    }
    return bits;
  }

  std::string_view version_of(uint8_t what) const {
    if (what == kUndecodable) return decoder;
    for (const Analyser& a : kAnalysers) {
      if (a.bit == what) return a.version;
    }
    return {};
  }
};

struct FileRow {
  int64_t file_id = 0;
  int64_t track_id = 0;
  std::string volume_key;
  std::string rel_path;
  std::optional<std::string> state;  // none when it can't be read: always update
  Wants wants;                       // what its track lacked as the list was read
};

// A view of the row's own bytes, valid until the next step.
std::optional<std::string_view> readable_text(const Stmt& s, int col) {
  if (s.column_type(col) != SQLITE_TEXT) return std::nullopt;
  const std::string_view text = s.blob(col);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// A row whose four values are not an integer, an integer and two texts is left out.
std::optional<FileRow> read_row(const Stmt& s) {
  if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  const auto key = readable_text(s, 2);
  const auto rel = key ? readable_text(s, 3) : std::nullopt;
  if (!rel) return std::nullopt;
  FileRow row;
  row.file_id = s.int64(0);
  row.track_id = s.int64(1);
  row.volume_key = *key;
  row.rel_path = *rel;
  if (s.column_type(4) == SQLITE_TEXT) row.state = s.blob(4);
  return row;
}

// What each track lacks, by track id; a track that lacks nothing is absent.
// Read once per scan, so the statements stay out of the connection's cache. A
// read that fails part-way leaves the rest unknown, which reads as nothing
// wanted, as a failing question does; the next scan asks again.
std::unordered_map<int64_t, Wants> read_lacks(Connection& conn) {
  std::unordered_map<int64_t, Wants> lacks;
  if (auto s = conn.prepare_uncached(kPendingTracks); s.ok()) {
    for (;;) {
      auto more = s->step();
      if (!more.ok() || !more.value()) break;
      if (s->column_type(0) == SQLITE_INTEGER) lacks[s->int64(0)].hash = true;
    }
  }
  if (auto s = conn.prepare_uncached(kLackingAnalyses); s.ok()) {
    auto wish = [&](int col) {
      return s->column_type(col) == SQLITE_INTEGER && s->int64(col) != 0;
    };
    for (;;) {
      auto more = s->step();
      if (!more.ok() || !more.value()) break;
      if (s->column_type(0) != SQLITE_INTEGER) continue;
      Wants& w = lacks[s->int64(0)];
      w.tempo = wish(1);
      w.key = wish(2);
      w.energy = wish(3);
      w.loudness = wish(4);
    }
  }
  return lacks;
}

// Runs an update. A failure (a full or failing disk, a read-only library) ends
// the scan with the database's text: counting it would report a value that
// was never stored.
template <class... V>
Result<void> update(Connection& conn, const char* sql, const V&... values) {
  auto s = conn.prepare(sql);
  if (!s.ok()) return std::move(s).take_error();
  int idx = 0;
  (s->bind(++idx, values), ...);
  return s->run();
}

// One boolean answer about the track; an error, no row or null reads as false.
bool ask(Connection& conn, const char* sql, int64_t track_id) {
  auto s = conn.prepare(sql);
  if (!s.ok()) return false;
  s->bind(1, track_id);
  auto row = s->step();
  if (!row.ok() || !row.value() || s->is_null(0)) return false;
  return s->int64(0) != 0;
}

// None when there is no path or its metadata can't be read (links followed).
std::optional<FileStat> stat_file(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  return FileStat{static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Read once per scan, as the lacks are; a read that fails part-way leaves the
// rest unknown, which only means decoding again.
Misses read_misses(Connection& conn) {
  Misses misses;
  misses.decoder = decoder_version();
  auto s = conn.prepare_uncached(kMisses);
  if (!s.ok()) return misses;
  for (;;) {
    auto more = s->step();
    if (!more.ok() || !more.value()) break;
    if (s->column_type(0) != SQLITE_INTEGER || s->column_type(3) != SQLITE_INTEGER ||
        s->column_type(5) != SQLITE_INTEGER || s->column_type(6) != SQLITE_INTEGER) {
      continue;
    }
    Miss m;
    const std::string analyser = s->text(1);
    if (analyser == "decode") m.what = kUndecodable;
    for (const Analyser& a : kAnalysers) {
      if (analyser == a.name) m.what = a.bit;
    }
    if (m.what == 0) continue;
    m.version = s->text(2);
    m.track_id = s->int64(3);
    m.path = s->text(4);
    m.stat = {s->int64(5), s->int64(6)};
    misses.by_file[s->int64(0)].push_back(std::move(m));
  }
  return misses;
}

// Remembers that the file's audio gave nothing for the analyses in `what`,
// or, with kUndecodable alone, that it could not be decoded. A failed write ends the scan, as every
// other write of it does.
Result<void> remember(Connection& conn, const Misses& misses, const FileRow& row,
                      const std::string& path, const FileStat& st, uint8_t what) {
  std::optional<std::string_view> slots[8];  // analyser and version, four times
  size_t n = 0;
  if (what == kUndecodable) {
    slots[n++] = "decode";
    slots[n++] = misses.decoder;
  } else {
    for (const Analyser& a : kAnalysers) {
      if (what & a.bit) {
        slots[n++] = a.name;
        slots[n++] = a.version;
      }
    }
  }
  if (n == 0) return ok();
  return update(conn, kRememberMisses, row.file_id, row.track_id, path, st.size, st.mtime_ns,
                slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7]);
}

Wants ask_all(Connection& conn, int64_t track) {
  Wants w;
  w.hash = ask(conn, kWantHash, track);
  w.tempo = ask(conn, kWantTempo, track);
  w.key = ask(conn, kWantKey, track);
  w.energy = ask(conn, kWantEnergy, track);
  w.loudness = ask(conn, kWantLoudness, track);
  return w;
}

// What a look ahead over the list found for a row, before any row was visited.
// The scan only ever turns a wish off (a fingerprint stored or failed, a value
// found), never on, and holds the lock throughout, so a wish seen at the visit
// was also seen when the list was read.
struct Ahead {
  std::optional<size_t> job;  // its decoding in the batch
  // Where the file was and what it was, when the look ahead went that far. The
  // visit takes these rather than asking the disk again: a decoding made
  // ahead read the file as it was then.
  bool looked = false;
  std::optional<std::string> path;
  std::optional<FileStat> stat;
};

// Decodings that the visits will ask for, started on the workers before the
// visits: the first file on disk of every track that wants anything. A later
// file of the same track only needs decoding if the first one failed; it is
// decoded when its visit asks. Rows that want nothing are not looked at here.
//
// A row's wishes lose here the analyses whose miss still holds for its file,
// so that a row left wanting nothing is not even asked about at its visit.
std::vector<MonoRequest> look_ahead(std::vector<FileRow>& rows, const DriveTable& drives,
                                    const Misses& misses, std::vector<Ahead>& ahead) {
  std::vector<MonoRequest> jobs;
  std::unordered_set<int64_t> tracks;
  ahead.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].wants.any() || tracks.count(rows[i].track_id)) continue;
    Ahead& a = ahead[i];
    a.looked = true;
    a.path = locate_volume_file_text(rows[i].volume_key, rows[i].rel_path, drives);
    a.stat = stat_file(a.path);
    if (!a.stat) continue;
    rows[i].wants =
        rows[i].wants.without(misses.known(rows[i].file_id, rows[i].track_id, *a.path, *a.stat));
    if (!rows[i].wants.any()) continue;
    tracks.insert(rows[i].track_id);
    a.job = jobs.size();
    jobs.push_back({*a.path, kScanDecodeSeconds, rows[i].wants.mask()});
  }
  return jobs;
}

enum class HashOutcome { Stored, Duplicate };

// Any refusal but the duplicate fingerprint's is the database's error.
Result<HashOutcome> store_hash(Connection& conn, const std::string& fingerprint, int64_t track_id) {
  auto s = conn.prepare(kStoreHash);
  if (!s.ok()) return std::move(s).take_error();
  s->bind(1, fingerprint).bind(2, track_id);
  auto stored = s->run();
  if (stored.ok()) return HashOutcome::Stored;
  // Read while the failed statement is still ours, before anything else runs.
  if ((sqlite3_errcode(conn.raw()) & 0xff) == SQLITE_CONSTRAINT) return HashOutcome::Duplicate;
  return std::move(stored).take_error();
}

}  // namespace

constexpr auto kScanReport = describe<ScanReport>(
    key("checked", &ScanReport::checked), key("present", &ScanReport::present),
    key("missing", &ScanReport::missing), key("hashed", &ScanReport::hashed),
    key("hash_failed", &ScanReport::hash_failed),
    key("duplicates_found", &ScanReport::duplicates_found),
    key("bpm_detected", &ScanReport::bpm_detected), key("key_detected", &ScanReport::key_detected),
    key("energy_rated", &ScanReport::energy_rated),
    key("gain_measured", &ScanReport::gain_measured));

void write_json(JsonWriter& w, const ScanReport& r) {
  write_record(w, r, kScanReport);
}

Result<ScanReport> scan_library(Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();

  std::vector<FileRow> rows;
  {
    auto s = conn.prepare(kFileRows);
    if (!s.ok()) return std::move(s).take_error();
    for (;;) {
      auto more = s->step();
      if (!more.ok() || !more.value()) break;  // a stepping failure ends the list
      if (auto row = read_row(*s)) rows.push_back(std::move(*row));
    }
  }
  {
    const auto lacks = read_lacks(conn);
    for (FileRow& row : rows) {
      if (auto it = lacks.find(row.track_id); it != lacks.end()) row.wants = it->second;
    }
  }

  // Read once for the whole scan: a reading costs far more than a file's stat.
  const DriveTable drives = current_drive_table();

  const Misses misses = read_misses(conn);

  // Decoding and analysis run on the workers ahead of the visits; every
  // statement below still runs here, one row after another, as a serial scan.
  std::vector<Ahead> ahead;
  DecodeBatch batch(look_ahead(rows, drives, misses, ahead));

  ScanReport report;
  for (size_t i = 0; i < rows.size(); ++i) {
    const FileRow& row = rows[i];
    const bool looked = ahead[i].looked;
    const auto path = looked ? std::move(ahead[i].path)
                             : locate_volume_file_text(row.volume_key, row.rel_path, drives);
    ++report.checked;
    const auto st = looked ? ahead[i].stat : stat_file(path);
    if (!st) {
      if (row.state != "missing") VESKO_TRY(update(conn, kSetMissing, row.file_id));
      ++report.missing;
      continue;
    }
    if (row.state != "present") VESKO_TRY(update(conn, kSetPresent, row.file_id));

    const int64_t track = row.track_id;
    // Nothing wanted when the list was read: nothing can be wanted now. An
    // analysis that found nothing in this same audio would find nothing again.
    const Wants want =
        row.wants.any() ? ask_all(conn, track).without(misses.known(row.file_id, track, *path, *st))
                        : Wants{};
    ++report.present;
    if (!want.any()) continue;

    const uint8_t mask = want.mask();
    const bool ready = ahead[i].job && (row.wants.mask() & mask) == mask;
    auto audio =
        ready ? batch.take(*ahead[i].job) : decode_and_analyse({*path, kScanDecodeSeconds, mask});
    if (!audio.ok() && decode_failure_is_lasting(audio.error())) {
      VESKO_TRY(remember(conn, misses, row, *path, *st, kUndecodable));
    }
    // A read that a failing medium or decoder cut short (a flaky stick, a drive
    // pulled mid-scan) answered only part of the audio: what the analysers found
    // in it is stored, but what they did not find says nothing lasting of the
    // file, and is left for the next scan to look for again.
    const bool cut_short = audio.ok() && audio->cut_short;
    if (audio.ok() && want.hash && !audio->fingerprint) audio = Err("decode: no fingerprint");

    if (want.hash) {
      if (!audio.ok()) {
        // A worker that could not be started or stopped answering says nothing
        // of the audio: the track stays pending, for the next scan to try.
        if (!decode_worker_unavailable(audio.error()) && !cut_short) {
          VESKO_TRY(update(conn, kHashFailed, track));
        }
        ++report.hash_failed;
        continue;
      }
      auto stored = store_hash(conn, *audio->fingerprint, track);
      if (!stored.ok()) return std::move(stored).take_error();
      if (stored.value() == HashOutcome::Stored) {
        ++report.hashed;
      } else {
        VESKO_TRY(update(conn, kHashDuplicate, track));
        ++report.duplicates_found;
      }
    }
    if (!audio.ok()) continue;

    if (want.tempo && audio->tempo) {
      VESKO_TRY(
          update(conn, kStoreTempo, audio->tempo->bpm, audio->tempo->confidence, now_ms(), track));
      ++report.bpm_detected;
    }
    if (want.key && audio->key) {
      VESKO_TRY(update(conn, kStoreKey, audio->key->key, audio->key->confidence, track));
      ++report.key_detected;
    }
    if (want.energy && audio->energy) {
      VESKO_TRY(update(conn, kStoreEnergy, static_cast<int64_t>(audio->energy->rating), track));
      ++report.energy_rated;
    }
    if (want.loudness && audio->loudness) {
      VESKO_TRY(
          update(conn, kStoreLoudness, audio->loudness->gain_db, audio->loudness->peak_db, track));
      ++report.gain_measured;
    }
    // The analysers are deterministic: what found nothing in the whole of
    // this audio is not run on it again.
    if (cut_short) continue;
    const uint8_t found_nothing = static_cast<uint8_t>(
        (want.tempo && !audio->tempo ? kMonoTempo : 0) | (want.key && !audio->key ? kMonoKey : 0) |
        (want.energy && !audio->energy ? kMonoEnergy : 0) |
        (want.loudness && !audio->loudness ? kMonoLoudness : 0));
    VESKO_TRY(remember(conn, misses, row, *path, *st, found_nothing));
  }
  return report;
}

}  // namespace vesko
