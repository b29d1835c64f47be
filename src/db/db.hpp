// The one connection to "library.db", its prepared-statement cache, and the
// database lock that every command body takes before its first statement.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vesko {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

class Connection;

// A prepared statement borrowed from the connection's cache (or owned, when
// prepared uncached). Returning it resets and unbinds it for the next user.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  // Binding: index is the placeholder number (?1 is 1). Bind failures are
  // reported by step().
  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, std::string_view text);
  Stmt& bind(int idx, const char* text) { return bind(idx, std::string_view(text)); }
  Stmt& bind(int idx, const std::string& text) { return bind(idx, std::string_view(text)); }
  Stmt& bind_blob(int idx, const void* data, size_t size);
  Stmt& bind_null(int idx);
  template <class T>
  Stmt& bind(int idx, const std::optional<T>& v) {
    return v ? bind(idx, *v) : bind_null(idx);
  }

  // SQLITE_ROW: true; SQLITE_DONE: false; anything else: the connection's error text.
  Result<bool> step();
  // Steps to completion (for statements without rows).
  Result<void> run();

  int column_type(
      int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  int64_t int64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;  // the column as bytes, empty when NULL
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_int64(int col) const;
  std::optional<double> opt_f64(int col) const;
  std::string_view blob(int col) const;  // valid until the next step/reset
  int column_count() const;

  sqlite3_stmt* raw() const { return stmt_; }
  void reset();
  // Resets and unbinds, answering an error the statement reports only at its
  // reset: a trigger's or the full-text index's write behind RETURNING can
  // fail there, after the row was answered, and the database has then rolled
  // the statement (or the whole transaction) back.
  Result<void> finish();

 private:
  friend class Connection;
  Stmt(Connection* conn, sqlite3_stmt* stmt, bool cached)
      : conn_(conn), stmt_(stmt), cached_(cached) {}
  void release();
  void note_bind(int rc);
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  std::string bind_error_;  // the first failed bind, reported by step()
};

// The open connection. Not thread-safe by itself: reach it through Db::lock().
class Connection {
 public:
  // Opens with SQLITE_OPEN_READWRITE | CREATE | URI | NOMUTEX (0x8046), extended
  // result codes, busy timeout 5000 ms, then foreign_keys=ON and synchronous=FULL.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // From the cache of 16 statements keyed by text; a statement in use is never evicted.
  Result<Stmt> prepare(std::string_view sql);
  Result<Stmt> prepare_uncached(std::string_view sql);
  // Runs a batch of statements (sqlite3_exec).
  Result<void> exec(std::string_view sql);
  std::string errmsg() const;
  int64_t last_insert_rowid() const;
  int64_t changes() const;
  sqlite3* raw() const { return db_; }
  // How many statements the cache holds (for tests).
  size_t cached_count() const;

 private:
  friend class Stmt;
  explicit Connection(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> prepare_raw(std::string_view sql, bool persistent);
  void give_back(sqlite3_stmt* stmt);
  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    uint64_t last_use = 0;
  };
  sqlite3* db_ = nullptr;
  CacheEntry cache_[16];
  uint64_t use_clock_ = 0;
};

// Holds the database lock. Destroyed while an exception unwinds past it, it
// poisons the lock for the rest of the process.
class DbGuard {
 public:
  DbGuard(DbGuard&& o) noexcept;
  DbGuard& operator=(DbGuard&&) = delete;
  ~DbGuard();
  Connection& conn() { return *conn_; }
  Connection* operator->() { return conn_; }

 private:
  friend class Db;
  DbGuard(std::unique_lock<std::mutex> lock, Connection* conn, std::atomic<bool>* poison);
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
  std::atomic<bool>* poison_;
  int uncaught_at_start_;
};

// The `db` state: the connection behind a mutex with a poison mark.
class Db {
 public:
  explicit Db(std::unique_ptr<Connection> conn);
  // Waits for the lock; fails with kPoisonedLock when a holder ended by a fault.
  Result<DbGuard> lock();
  // The lock when it is free now and not poisoned; none otherwise, without waiting.
  std::optional<DbGuard> try_lock();
  // The database file as opened (empty for an in-memory library); fixed for
  // the connection's life, so it is read without the lock.
  const std::string& file_path() const { return file_path_; }
  bool poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::unique_ptr<Connection> conn_;
  std::string file_path_;
};

// After a failed write transaction: a truncating checkpoint, so the write-ahead
// log gives back the space the failed writes took (it succeeds when the log
// holds nothing committed that the database file can't take). Best effort.
void give_back_log_space(Connection& conn);

// One transaction on a locked connection: rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);  // BEGIN IMMEDIATE
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Whole milliseconds since the Unix epoch from the system clock.
int64_t now_ms();

}  // namespace vesko
