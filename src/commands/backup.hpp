// Verified backups: byte copies of "library.db", each read back from its medium
// and compared by SHA-256 with what was read from the library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "lib/command.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

struct BackupTargetResult {
  std::string path;  // the target as given
  bool verified = false;
  uint64_t bytes = 0;                // read back, when verified
  std::optional<std::string> error;  // the failing step's text, when not verified
};

struct BackupReport {
  uint64_t source_bytes = 0;
  std::vector<BackupTargetResult> results;  // one per target, in order
};

void write_json(JsonWriter& w, const BackupTargetResult& r);
void write_json(JsonWriter& w, const BackupReport& r);

// The SHA-256 digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Files a copy must never replace: the live database and its -wal and -shm
// files, by device and inode, so that any path or link to them is caught.
struct LiveFiles {
  std::vector<std::pair<dev_t, ino_t>> ids;
  bool contains(dev_t dev, ino_t ino) const;
};
LiveFiles live_files_of(const std::string& database_path);

// Writes, flushes and reads back one copy. A regular or new target is written
// to a hidden file beside it and renamed over it once verified, so a failure or
// a kill part-way leaves the earlier file whole; a block device is written in
// place. A FIFO, socket or character device is refused ("create: not a regular
// file"), and so is a file its user may not write. Answers the bytes read back,
// or the failing step's text ("create: ...", "write: ...", "fsync (...): ...",
// "reopen for verification: ...", "read back for verification: ...", the hash
// mismatch, or "rename: ...").
Result<uint64_t> backup_to_target(const std::string& target, std::string_view source,
                                  const std::string& source_digest, const LiveFiles& live);

// The library's file is the one the connection has open, which is "library.db"
// in the application data directory; the app handle carries nothing more.
// The checkpoint and the read of the source both happen under the database
// lock, so no write lands between them; the copies are made without it.
Result<BackupReport> backup_library(AppHandle* app, Db& db,
                                    const std::vector<std::string>& targets);

}  // namespace vesko
