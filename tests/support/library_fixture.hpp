// A fresh library database in a temporary directory, with small SQL helpers
// for filling it. Header-only so benchmarks can use it too.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/db.hpp"
#include "db/library.hpp"

namespace vesko::testing {

// Owns one library database in its own directory for the life of the object. The constructor makes
// the directory and opens the library there, and the helpers then run SQL on that one connection.
// Each helper takes the lock itself for the length of its call and turns a failed result into an
// exception, so a test needs no checks of its own.
class TempLibrary {
 public:
  TempLibrary() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesko-lib-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl, so dir_ can be set only after it.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    auto conn = open_library(dir_);
    if (!conn.ok()) throw std::runtime_error(conn.error());
    db_ = std::make_shared<Db>(std::move(conn.value()));
  }
  ~TempLibrary() {
    // Drops this reference before the files go; a pointer from shared_db() that is still held
    // keeps the Db alive past this line.
    db_.reset();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;

  Db& db() { return *db_; }
  std::shared_ptr<Db> shared_db() { return db_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs SQL (several statements allowed); throws on failure.
  void exec(const std::string& sql) {
    auto g = db_->lock();
    if (!g.ok()) throw std::runtime_error(g.error());
    auto r = g->conn().exec(sql);
    if (!r.ok()) throw std::runtime_error(r.error() + " in: " + sql);
  }

  // Inserts a track and answers its id.
  int64_t add_track(const std::optional<std::string>& title,
                    const std::optional<std::string>& artist = std::nullopt,
                    const std::string& extra_columns = "", const std::string& extra_values = "") {
    auto g = db_->lock();
    if (!g.ok()) throw std::runtime_error(g.error());
    // The extra texts are pasted in as SQL, so both need a leading comma and strings need quotes:
    // ", hash_state" with ", 'done'".
    std::string sql =
        "INSERT INTO track(title, artist, duration_ms, added_at, updated_at, updated_by" +
        extra_columns + ") VALUES (?1, ?2, 180000, 1, 1, 'import'" + extra_values + ")";
    auto s = g->conn().prepare_uncached(sql);
    if (!s.ok()) throw std::runtime_error(s.error());
    s->bind(1, title).bind(2, artist);
    auto r = s->run();
    if (!r.ok()) throw std::runtime_error(r.error() + " in: " + sql);
    // Read while the lock is still held, so no other insert through it can change the id.
    return g->conn().last_insert_rowid();
  }

  // Answers the first column of the first row; a query without rows throws.
  int64_t scalar(const std::string& sql) {
    auto g = db_->lock();
    if (!g.ok()) throw std::runtime_error(g.error());
    auto s = g->conn().prepare_uncached(sql);
    if (!s.ok()) throw std::runtime_error(s.error());
    auto row = s->step();
    if (!row.ok() || !row.value()) throw std::runtime_error("no row: " + sql);
    return s->int64(0);
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Db> db_;
};

}  // namespace vesko::testing
