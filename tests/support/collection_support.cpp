/*
 * Opens a library in a temporary directory and lets tests run SQL on it directly, taking the
 * database lock for each call. Any failure prints a message and aborts, so callers get plain
 * values and no error to check.
 */
#include "support/collection_support.hpp"

#include <cstdio>
#include <cstdlib>

#include "db/library.hpp"

namespace vesko::test {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test library: %s\n", what.c_str());
  std::abort();
}

}  // namespace

TempLibrary::TempLibrary() {
  auto conn = open_library(dir_ / "data");
  if (!conn.ok()) die(conn.error());
  db_ = std::make_shared<Db>(std::move(conn.value()));
}

TempLibrary::~TempLibrary() {
  // Gives up this object's share before its members are destroyed; a copy of the shared pointer
  // would still keep the database open.
  db_.reset();
}

void TempLibrary::exec(std::string_view sql) {
  auto g = db_->lock();
  if (!g.ok()) die(g.error());
  auto r = g->conn().exec(sql);
  if (!r.ok()) die(std::string(sql) + ": " + r.error());
}

int64_t TempLibrary::scalar(std::string_view sql) {
  auto g = db_->lock();
  if (!g.ok()) die(g.error());
  // Declared after the guard, so the statement is destroyed first, while the lock is still held.
  auto s = g->conn().prepare_uncached(sql);
  if (!s.ok()) die(std::string(sql) + ": " + s.error());
  auto row = s->step();
  if (!row.ok()) die(std::string(sql) + ": " + row.error());
  return row.value() ? s->int64(0) : 0;
}

std::string TempLibrary::text(std::string_view sql) {
  auto g = db_->lock();
  if (!g.ok()) die(g.error());
  auto s = g->conn().prepare_uncached(sql);
  if (!s.ok()) die(std::string(sql) + ": " + s.error());
  auto row = s->step();
  if (!row.ok()) die(std::string(sql) + ": " + row.error());
  // A missing row and an SQL NULL look the same to the caller.
  if (!row.value() || s->is_null(0)) return "NULL";
  return s->text(0);
}

JValue json(std::string_view text) {
  auto v = parse_json(text);
  if (!v.ok()) die("bad test JSON: " + v.error() + ": " + std::string(text));
  return std::move(v.value());
}

}  // namespace vesko::test
