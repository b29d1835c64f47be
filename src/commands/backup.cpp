#include "commands/backup.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "commands/text_files.hpp"
#include "lib/record.hpp"

namespace vesko {

namespace {

constexpr const char* kNoTargets = "no backup targets given";
constexpr const char* kCheckpointFailed =
    "WAL checkpoint failed, refusing to back up a possibly-incomplete database: ";
constexpr const char* kCheckpointBusy =
    "the checkpoint could not complete while another connection was reading";
constexpr const char* kLiveTarget = "refusing to overwrite the live library";
constexpr const char* kNulInPath = "strings passed to WinAPI cannot contain NULs";
constexpr const char* kShortWrite = "failed to write whole buffer";
constexpr const char* kNotRegular = "not a regular file";
constexpr size_t kReadChunk = size_t{1} << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // These fail only when memory runs out.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::bad_alloc();
    }
  }
  void update(const void* data, size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::bad_alloc();
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) throw std::bad_alloc();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

Err step_error(const char* step, int error_number) {
  return Err(std::string(step) + os_error_text(error_number));
}

Result<void> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return step_error("write: ", errno);
    }
    if (put == 0) return Err(std::string("write: ") + kShortWrite);
    done += static_cast<size_t>(put);
  }
  return ok();
}

enum class Checkpoint { Done, DiskRefused };

// The checkpoint's row is (busy, log frames, frames checkpointed). A busy flag
// means a reader kept the log from being folded in, so the file may lack commits.
// A checkpoint the library's own disk refused (full, read-only, failing) is
// told apart: the library can still be copied, through a snapshot.
Result<Checkpoint> checkpoint(Connection& conn) {
  auto s = conn.prepare_uncached("PRAGMA wal_checkpoint(TRUNCATE);");
  if (!s.ok()) return Err(kCheckpointFailed + s.error());
  auto row = s->step();
  if (!row.ok()) {
    switch (sqlite3_errcode(conn.raw()) & 0xff) {
      case SQLITE_FULL:
      case SQLITE_READONLY:
      case SQLITE_IOERR:
        return Checkpoint::DiskRefused;
      default:
        return Err(kCheckpointFailed + row.error());
    }
  }
  if (row.value() && s->column_type(0) == SQLITE_INTEGER && s->int64(0) != 0) {
    return Err(std::string(kCheckpointFailed) + kCheckpointBusy);
  }
  return Checkpoint::Done;
}

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// The bytes a backup copies: the library's file read whole, or a snapshot in a
// private mapping of its own. Either way there is one copy of the library in
// memory, never two.
class SourceBytes {
 public:
  SourceBytes() = default;
  explicit SourceBytes(std::string bytes) : owned_(std::move(bytes)) {}
  SourceBytes(SourceBytes&& o) noexcept
      : owned_(std::move(o.owned_)),
        map_(std::exchange(o.map_, nullptr)),
        mapped_(std::exchange(o.mapped_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  SourceBytes& operator=(SourceBytes&& o) noexcept {
    if (this != &o) {
      release();
      owned_ = std::move(o.owned_);
      map_ = std::exchange(o.map_, nullptr);
      mapped_ = std::exchange(o.mapped_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~SourceBytes() { release(); }

  // A mapping of `bytes`, untouched until written: only the pages a snapshot
  // fills take memory. False when the memory can't be had.
  bool map(uint64_t bytes) {
    release();
    void* at = ::mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    map_ = static_cast<char*>(at);
    mapped_ = bytes ? bytes : 1;
    return true;
  }
  char* mapping() const { return map_; }
  uint64_t mapped() const { return mapped_; }
  void set_size(uint64_t bytes) { size_ = bytes; }

  std::string_view view() const {
    if (map_) return std::string_view(map_, static_cast<size_t>(size_));
    return owned_;
  }

 private:
  void release() {
    if (map_) ::munmap(map_, mapped_);
    map_ = nullptr;
    mapped_ = 0;
    size_ = 0;
  }
  std::string owned_;
  char* map_ = nullptr;
  uint64_t mapped_ = 0;
  uint64_t size_ = 0;
};

// When memory itself runs out for the copy read from the library.
std::string source_memory_text(uint64_t bytes) {
  return "read source database: not enough memory for a copy of the library (" +
         std::to_string(bytes) + " bytes)";
}

// The library's size as this connection sees it, write-ahead log included.
Result<std::pair<int64_t, int64_t>> pages_of(Connection& conn) {
  int64_t values[2] = {0, 0};
  const char* pragmas[] = {"PRAGMA page_size", "PRAGMA page_count"};
  for (int i = 0; i < 2; ++i) {
    auto s = conn.prepare_uncached(pragmas[i]);
    if (!s.ok()) return Err("read source database: " + s.error());
    auto row = s->step();
    if (!row.ok()) return Err("read source database: " + row.error());
    if (row.value()) values[i] = s->int64(0);
  }
  return std::make_pair(values[0], values[1]);
}

// The library as it stands, write-ahead log included, copied page by page
// under one read transaction (SQLite's online backup) into a private in-memory
// database. Nothing is written on the library's own disk. The in-memory
// database works in a mapping sized to the library, which it never enlarges:
// so it has no cap of its own (SQLite's own buffers stop at 1 GiB by default,
// and can't pass 2 GiB), and the copy is never reallocated into a second one.
Result<SourceBytes> snapshot(Connection& conn) {
  SourceBytes out;
  // A second program may have grown the library since its size was read: the
  // copy is made again in a mapping that holds what the library then has.
  for (int attempt = 0;; ++attempt) {
    auto pages = pages_of(conn);
    if (!pages.ok()) return std::move(pages).take_error();
    const auto [page_size, page_count] = pages.value();
    const uint64_t room = static_cast<uint64_t>(std::max<int64_t>(page_size, 512)) *
                          static_cast<uint64_t>(std::max<int64_t>(page_count, 1));
    if (!out.map(room)) return Err(source_memory_text(room));

    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        ":memory:", &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    std::unique_ptr<sqlite3, SqliteClose> copy(raw);
    if (opened != SQLITE_OK) {
      if (opened == SQLITE_NOMEM) return Err(source_memory_text(room));
      return Err(std::string("read source database: ") +
                 (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
    }
    // An empty database in the mapping; without RESIZEABLE, SQLite writes
    // into it in place and answers "full" rather than growing it.
    int rc =
        sqlite3_deserialize(copy.get(), "main", reinterpret_cast<unsigned char*>(out.mapping()), 0,
                            static_cast<sqlite3_int64>(out.mapped()), 0);
    if (rc != SQLITE_OK) {
      return Err(std::string("read source database: ") + sqlite3_errmsg(copy.get()));
    }
    // An in-memory copy takes its pages only at the library's own page size.
    if (page_size > 0) {
      const std::string set = "PRAGMA page_size=" + std::to_string(page_size);
      (void)sqlite3_exec(copy.get(), set.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_backup* b = sqlite3_backup_init(copy.get(), "main", conn.raw(), "main");
    if (!b) return Err(std::string("read source database: ") + sqlite3_errmsg(copy.get()));
    const int stepped = sqlite3_backup_step(b, -1);  // every page in one step: one snapshot
    const int finished = sqlite3_backup_finish(b);
    const int failed = stepped != SQLITE_DONE ? stepped : finished;
    if ((failed & 0xff) == SQLITE_FULL && attempt < 3) continue;
    if ((failed & 0xff) == SQLITE_NOMEM) return Err(source_memory_text(room));
    if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
      const char* msg = sqlite3_errmsg(copy.get());
      return Err(std::string("read source database: ") +
                 (msg && *msg ? msg : sqlite3_errstr(failed)));
    }
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(copy.get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
    if (!bytes || size < 0 || static_cast<uint64_t>(size) > out.mapped() ||
        bytes != reinterpret_cast<unsigned char*>(out.mapping())) {
      return Err("read source database: the snapshot could not be read");
    }
    out.set_size(static_cast<uint64_t>(size));
    return out;  // the connection closes; the mapping stays ours
  }
}

Result<SourceBytes> read_source(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return step_error("open source database: ", errno);
  struct stat st {};
  std::string data;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    try {
      data.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      return Err(source_memory_text(static_cast<uint64_t>(st.st_size)));
    }
  }
  size_t have = 0;
  char probe[4096];
  for (;;) {
    // Into the buffer while it has room; past its end (a file longer than fstat
    // said) through a small block, so a file of the expected size is never copied.
    const bool room = have < data.size();
    char* into = room ? data.data() + have : probe;
    const size_t want = room ? data.size() - have : sizeof probe;
    const ssize_t got = ::read(fd.get(), into, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return step_error("read source database: ", errno);
    }
    if (got == 0) break;
    if (!room) {
      try {
        data.append(probe, static_cast<size_t>(got));
      } catch (const std::bad_alloc&) {
        return Err(source_memory_text(have + static_cast<uint64_t>(got)));
      }
    }
    have += static_cast<size_t>(got);
  }
  data.resize(have);
  return SourceBytes(std::move(data));
}

}  // namespace

constexpr auto kBackupTargetResult = describe<BackupTargetResult>(
    key("path", &BackupTargetResult::path), key("verified", &BackupTargetResult::verified),
    key("bytes", &BackupTargetResult::bytes), key("error", &BackupTargetResult::error));

void write_json(JsonWriter& w, const BackupTargetResult& r) {
  write_record(w, r, kBackupTargetResult);
}

constexpr auto kBackupReport = describe<BackupReport>(
    key("sourceBytes", &BackupReport::source_bytes), key("results", &BackupReport::results));

void write_json(JsonWriter& w, const BackupReport& r) {
  write_record(w, r, kBackupReport);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

bool LiveFiles::contains(dev_t dev, ino_t ino) const {
  for (const auto& [d, i] : ids) {
    if (d == dev && i == ino) return true;
  }
  return false;
}

LiveFiles live_files_of(const std::string& database_path) {
  LiveFiles live;
  for (const std::string& p : {database_path, database_path + "-wal", database_path + "-shm"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) live.ids.emplace_back(st.st_dev, st.st_ino);
  }
  return live;
}

namespace {

// Reads the file back from its medium and compares its digest with the source's.
Result<uint64_t> verify_copy(const std::string& path, std::string_view source,
                             const std::string& source_digest) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return step_error("reopen for verification: ", errno);
  // The pages are clean after the flush; dropping them makes the read-back come
  // from the medium. Best effort: a refusal leaves a read from the cache.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);

  Sha256 hash;
  uint64_t read_back = 0;
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.get(), kReadChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return step_error("read back for verification: ", errno);
    }
    if (got == 0) break;
    hash.update(chunk.get(), static_cast<size_t>(got));
    read_back += static_cast<uint64_t>(got);
  }
  fd.close();

  if (hash.hex() != source_digest) {
    return Err("hash mismatch after fsync — wrote " + std::to_string(source.size()) +
               " bytes but read back " + std::to_string(read_back) +
               " that don't match; target is not trustworthy (bad media, or truncated write)");
  }
  return read_back;
}

// A FIFO, socket or character device can't hold a copy to read back, and its
// write may wait forever on a reader that never reads.
bool can_hold_a_copy(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

// A block device can only be written where it is.
Result<uint64_t> backup_in_place(const std::string& target, std::string_view source,
                                 const std::string& source_digest, const LiveFiles& live) {
  {
    // Opened without truncation and without blocking (a FIFO with no reader
    // fails instead of hanging), so the live library can be recognised by its
    // inode, through any path or link, before a byte of it is lost.
    Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (fd.get() < 0) return step_error("create: ", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return step_error("create: ", errno);
    if (live.contains(st.st_dev, st.st_ino)) return Err(std::string("create: ") + kLiveTarget);
    if (!can_hold_a_copy(st)) return Err(std::string("create: ") + kNotRegular);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return step_error("create: ", errno);
    }
    if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return step_error("create: ", errno);

    VESKO_TRY(write_all(fd.get(), source));
    if (::fsync(fd.get()) != 0) {
      return step_error("fsync (bytes may not be physically durable): ", errno);
    }
  }
  return verify_copy(target, source, source_digest);
}

// A name beside `path` for the copy in progress, hidden and unlikely to clash.
std::string partial_name(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".partial-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

Result<uint64_t> backup_to_target(const std::string& target, std::string_view source,
                                  const std::string& source_digest, const LiveFiles& live) {
  if (target.find('\0') != std::string::npos) return Err(std::string("create: ") + kNulInPath);

  // A regular file (or a new one) is written beside itself, verified there and
  // only then renamed over the target: the target is always either the earlier
  // file, untouched, or the whole verified copy, never a half-written one that
  // a power cut or a kill left behind. Through a link, the file it names is
  // the one replaced.
  std::string path = target;
  struct stat st {};
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (live.contains(st.st_dev, st.st_ino)) return Err(std::string("create: ") + kLiveTarget);
    if (!can_hold_a_copy(st)) return Err(std::string("create: ") + kNotRegular);
    if (const int refused = write_refusal(target, st)) return step_error("create: ", refused);
    if (!S_ISREG(st.st_mode)) return backup_in_place(target, source, source_digest, live);
    exists = true;
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (!resolved) return step_error("create: ", errno);
    path = resolved;
    ::free(resolved);
  } else if (errno != ENOENT) {
    return backup_in_place(target, source, source_digest, live);
  }

  const std::string partial = partial_name(path);
  auto fail = [&](Err e) {
    ::unlink(partial.c_str());
    return e;
  };
  {
    Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() < 0) return step_error("create: ", errno);
    if (exists) (void)::fchmod(fd.get(), st.st_mode & 07777);
    if (auto w = write_all(fd.get(), source); !w.ok()) return fail(Err(w.error()));
    if (::fsync(fd.get()) != 0) {
      return fail(step_error("fsync (bytes may not be physically durable): ", errno));
    }
  }
  auto verified = verify_copy(partial, source, source_digest);
  if (!verified.ok()) return fail(Err(verified.error()));
  if (::rename(partial.c_str(), path.c_str()) != 0) return fail(step_error("rename: ", errno));
  // The rename itself reaches the medium with its directory. Best effort: the
  // copy is already whole and verified under its name.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return verified;
}

Result<BackupReport> backup_library(AppHandle* /*app*/, Db& db,
                                    const std::vector<std::string>& targets) {
  if (targets.empty()) return Err(kNoTargets);

  SourceBytes bytes;
  LiveFiles live;
  {
    auto guard = db.lock();
    if (!guard.ok()) return std::move(guard).take_error();
    Connection& conn = guard->conn();
    auto folded = checkpoint(conn);
    if (!folded.ok()) return std::move(folded).take_error();

    const char* name = sqlite3_db_filename(conn.raw(), "main");
    if (!name || !*name) {
      return Err("no app data dir available: the library is not open from a file");
    }
    const std::string path = name;
    live = live_files_of(path);
    // Read before the lock goes, so no later commit can make SQLite rewrite
    // the file while it is being read. When the library's disk refused the
    // checkpoint, the file lacks what the log holds: the copy is a snapshot
    // of both instead, which is exactly when a copy on another drive matters.
    auto read = folded.value() == Checkpoint::Done ? read_source(path) : snapshot(conn);
    if (!read.ok()) return std::move(read).take_error();
    bytes = std::move(read.value());
  }
  const std::string_view source = bytes.view();

  const std::string digest = sha256_hex(source);
  BackupReport report;
  report.source_bytes = source.size();
  report.results.reserve(targets.size());
  for (const std::string& target : targets) {
    BackupTargetResult r;
    r.path = target;
    auto done = backup_to_target(target, source, digest, live);
    if (done.ok()) {
      r.verified = true;
      r.bytes = done.value();
    } else {
      r.error = done.error();
    }
    report.results.push_back(std::move(r));
  }
  return report;
}

}  // namespace vesko
