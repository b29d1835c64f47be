// A throw-away library in a temporary data directory, for the collection tests
// and benchmarks (header-only, so benchmarks can use it too).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/library.hpp"
#include "lib/json.hpp"
#include "support/scratch_dir.hpp"

namespace vesko::test {

[[noreturn]] inline void collection_support_die(const std::string& what) {
  std::fprintf(stderr, "test library: %s\n", what.c_str());
  std::abort();
}

class TempLibrary {
 public:
  // Aborts the program when the library cannot be made.
  TempLibrary() {
    auto conn = open_library(dir_ / "data");
    if (!conn.ok()) collection_support_die(conn.error());
    db_ = std::make_shared<Db>(std::move(conn.value()));
  }
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;

  Db& db() { return *db_; }
  std::shared_ptr<Db> shared_db() { return db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs statements directly (test set-up); aborts on failure.
  void exec(std::string_view sql) {
    auto g = lock();
    auto r = g.conn().exec(sql);
    if (!r.ok()) collection_support_die(std::string(sql) + ": " + r.error());
  }
  // The first column of the first row as an integer (0 when there is no row).
  int64_t scalar(std::string_view sql) {
    auto g = lock();
    Stmt s = first_row(g, sql);
    return s.raw() && sqlite3_stmt_busy(s.raw()) ? s.int64(0) : 0;
  }
  // The first column of the first row as text ("NULL" for a NULL or no row).
  std::string text(std::string_view sql) {
    auto g = lock();
    Stmt s = first_row(g, sql);
    if (!s.raw() || !sqlite3_stmt_busy(s.raw()) || s.is_null(0)) return "NULL";
    return s.text(0);
  }

 private:
  DbGuard lock() {
    auto g = db_->lock();
    if (!g.ok()) collection_support_die(g.error());
    return std::move(g.value());
  }
  static Stmt first_row(DbGuard& g, std::string_view sql) {
    auto s = g.conn().prepare_uncached(sql);
    if (!s.ok()) collection_support_die(std::string(sql) + ": " + s.error());
    auto row = s->step();
    if (!row.ok()) collection_support_die(std::string(sql) + ": " + row.error());
    return std::move(s.value());
  }

  ScratchDir dir_;
  std::shared_ptr<Db> db_;
};

// Parses a JSON text that a test wrote; aborts when it does not parse.
inline JValue json(std::string_view text) {
  auto v = parse_json(text);
  if (!v.ok()) collection_support_die("bad test JSON: " + v.error() + ": " + std::string(text));
  return std::move(v.value());
}

}  // namespace vesko::test
