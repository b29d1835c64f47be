// A throw-away library in a temporary data directory, for the collection tests
// and benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "lib/json.hpp"
#include "support/scratch_dir.hpp"

namespace vesko::test {

class TempLibrary {
 public:
  TempLibrary();  // aborts the test program when the library cannot be made
  ~TempLibrary();
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;

  Db& db() { return *db_; }
  std::shared_ptr<Db> shared_db() { return db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs statements directly (test set-up); aborts on failure.
  void exec(std::string_view sql);
  // The first column of the first row as an integer (0 when there is no row).
  int64_t scalar(std::string_view sql);
  // The first column of the first row as text ("NULL" for a NULL).
  std::string text(std::string_view sql);

 private:
  vesko::test::ScratchDir dir_;
  std::shared_ptr<Db> db_;
};

// Parses a JSON text that a test wrote; aborts when it does not parse.
JValue json(std::string_view text);

}  // namespace vesko::test
