#include "db/db.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vesko {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

// True when the text after a prepared statement holds only blanks and comments.
bool only_blanks_and_comments(const char* p, const char* end) {
  while (p < end) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v' ||
        *p == ';') {
      ++p;
    } else if (p + 1 < end && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (p + 1 < end && p[0] == '/' && p[1] == '*') {
      p += 2;
      while (p + 1 < end && !(p[0] == '*' && p[1] == '/')) ++p;
      p = p + 1 < end ? p + 2 : end;
    } else {
      return false;
    }
  }
  return true;
}

// SQLite's "unable to open database file" names neither the file nor why. The
// reason is looked for where a start can fail: the file itself (read-only
// medium, no access, a directory), the folder its log and index go into, and
// else the system error behind SQLite's last failed call.
std::string open_failure_text(const std::string& path, const std::string& message,
                              int system_errno) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  std::string where;
  int error = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      where = path;
      error = EISDIR;
    } else if (::access(path.c_str(), R_OK | W_OK) != 0) {
      where = path;
      error = errno;
    }
  } else if (errno != ENOENT) {
    where = path;
    error = errno;
  }
  if (!error && ::access(dir.c_str(), W_OK | X_OK) != 0) {
    where = dir;
    error = errno;
  }
  if (!error && system_errno != 0) {
    where = path;
    error = system_errno;
  }
  if (!error) return message + ": " + path;
  return message + ": " + where + ": " + std::strerror(error);
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      cached_(o.cached_),
      bind_error_(std::move(o.bind_error_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    cached_ = o.cached_;
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() {
  release();
}

void Stmt::release() {
  if (!stmt_) return;
  if (cached_ && conn_) {
    conn_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

void Stmt::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_.empty()) {
    const char* msg = stmt_ ? sqlite3_errmsg(sqlite3_db_handle(stmt_)) : nullptr;
    bind_error_ = msg && *msg ? msg : sqlite3_errstr(rc);
  }
}

Stmt& Stmt::bind(int idx, int64_t v) {
  note_bind(sqlite3_bind_int64(stmt_, idx, v));
  return *this;
}

Stmt& Stmt::bind(int idx, double v) {
  note_bind(sqlite3_bind_double(stmt_, idx, v));
  return *this;
}

Stmt& Stmt::bind(int idx, std::string_view text) {
  // SQLite copies the bytes, so the caller's buffer may go away before stepping.
  note_bind(
      sqlite3_bind_text64(stmt_, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind_blob(int idx, const void* data, size_t size) {
  if (size == 0) {
    // A null pointer would bind NULL; an empty blob stays a blob.
    note_bind(sqlite3_bind_zeroblob(stmt_, idx, 0));
  } else {
    note_bind(sqlite3_bind_blob64(stmt_, idx, data, size, SQLITE_TRANSIENT));
  }
  return *this;
}

Stmt& Stmt::bind_null(int idx) {
  note_bind(sqlite3_bind_null(stmt_, idx));
  return *this;
}

Result<bool> Stmt::step() {
  if (!stmt_) return Err("statement is not prepared");
  if (!bind_error_.empty()) return Err(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const char* msg = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  return Err(msg && *msg ? msg : sqlite3_errstr(rc));
}

Result<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return std::move(r).take_error();
    if (!r.value()) return ok();
  }
}

int Stmt::column_type(int col) const {
  return sqlite3_column_type(stmt_, col);
}

int64_t Stmt::int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

double Stmt::f64(int col) const {
  return sqlite3_column_double(stmt_, col);
}

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<double> Stmt::opt_f64(int col) const {
  if (is_null(col)) return std::nullopt;
  return f64(col);
}

std::string_view Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

int Stmt::column_count() const {
  return sqlite3_column_count(stmt_);
}

void Stmt::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.clear();
}

Result<void> Stmt::finish() {
  if (!stmt_) return ok();
  const int rc = sqlite3_reset(stmt_);
  std::string msg;
  if (rc != SQLITE_OK) {
    const char* m = sqlite3_errmsg(sqlite3_db_handle(stmt_));
    msg = m && *m ? m : sqlite3_errstr(rc);
  }
  sqlite3_clear_bindings(stmt_);
  bind_error_.clear();
  if (rc != SQLITE_OK) return Err(msg);
  return ok();
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err("path contains a NUL character");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int system_errno = db ? sqlite3_system_errno(db) : 0;
    sqlite3_close_v2(db);
    return Err(open_failure_text(path, msg, system_errno));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::unique_ptr<Connection> conn(new Connection(db));
  // Debian's SQLite leaves foreign keys off, so every open turns them on. These
  // read the schema: a file that opens but can't be read (not a database, or a
  // damaged one) is reported later, when the schema cannot be applied.
  // The log's size is capped whenever it starts over, so a large transaction
  // (or a failed one) does not keep its space on the library's disk.
  for (const char* pragma :
       {"PRAGMA foreign_keys=ON", "PRAGMA synchronous=FULL", "PRAGMA journal_size_limit=4194304"}) {
    char* err = nullptr;
    rc = sqlite3_exec(db, pragma, nullptr, nullptr, &err);
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    const int primary = rc & 0xff;
    if (rc != SQLITE_OK && primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT) {
      return Err(open_failure_text(path, msg, sqlite3_system_errno(db)));
    }
  }
  return conn;
}

Connection::~Connection() {
  for (auto& e : cache_) {
    if (e.stmt) sqlite3_finalize(e.stmt);
    e.stmt = nullptr;
  }
  sqlite3_close_v2(db_);
}

Result<sqlite3_stmt*> Connection::prepare_raw(std::string_view sql, bool persistent) {
  const char* tail = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<size_t>(INT32_MAX)) return Err("statement text is too long");
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err(errmsg());
  }
  if (!stmt) return Err("not an SQL statement");
  if (tail && !only_blanks_and_comments(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return Err("more than one statement in one prepared text");
  }
  return stmt;
}

Result<Stmt> Connection::prepare(std::string_view sql) {
  ++use_clock_;
  CacheEntry* free_slot = nullptr;
  CacheEntry* oldest_idle = nullptr;
  for (auto& e : cache_) {
    if (!e.stmt) {
      if (!free_slot) free_slot = &e;
      continue;
    }
    if (e.in_use) continue;
    if (e.sql == sql) {
      e.in_use = true;
      e.last_use = use_clock_;
      return Stmt(this, e.stmt, true);
    }
    if (!oldest_idle || e.last_use < oldest_idle->last_use) oldest_idle = &e;
  }
  CacheEntry* slot = free_slot ? free_slot : oldest_idle;
  // Every slot is stepping (or this text is already in use): a private statement.
  if (!slot) return prepare_uncached(sql);
  auto r = prepare_raw(sql, true);
  if (!r.ok()) return std::move(r).take_error();
  sqlite3_stmt* stmt = r.value();
  if (slot->stmt) sqlite3_finalize(slot->stmt);
  slot->sql.assign(sql);
  slot->stmt = stmt;
  slot->in_use = true;
  slot->last_use = use_clock_;
  return Stmt(this, stmt, true);
}

Result<Stmt> Connection::prepare_uncached(std::string_view sql) {
  auto r = prepare_raw(sql, false);
  if (!r.ok()) return std::move(r).take_error();
  return Stmt(this, r.value(), false);
}

void Connection::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& e : cache_) {
    if (e.stmt == stmt) {
      e.in_use = false;
      return;
    }
  }
  sqlite3_finalize(stmt);  // not (any longer) a cache entry
}

size_t Connection::cached_count() const {
  size_t n = 0;
  for (const auto& e : cache_) n += e.stmt ? 1 : 0;
  return n;
}

Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return ok();
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return Err(msg);
}

std::string Connection::errmsg() const {
  const char* m = sqlite3_errmsg(db_);
  return m ? m : "";
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

// ---- DbGuard and Db ----

DbGuard::DbGuard(std::unique_lock<std::mutex> lock, Connection* conn, std::atomic<bool>* poison)
    : lock_(std::move(lock)),
      conn_(conn),
      poison_(poison),
      uncaught_at_start_(std::uncaught_exceptions()) {}

DbGuard::DbGuard(DbGuard&& o) noexcept
    : lock_(std::move(o.lock_)),
      conn_(o.conn_),
      poison_(o.poison_),
      uncaught_at_start_(o.uncaught_at_start_) {}

DbGuard::~DbGuard() {
  // More exceptions in flight than when the lock was taken: the holder is being
  // unwound by a fault, and whatever it half did must not be trusted.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) poison_->store(true);
}

Db::Db(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {
  const char* name = conn_ ? sqlite3_db_filename(conn_->raw(), "main") : nullptr;
  if (name) file_path_ = name;
}

Result<DbGuard> Db::lock() {
  std::unique_lock<std::mutex> lk(mutex_);
  if (poisoned_.load()) return Err(kPoisonedLock);
  return DbGuard(std::move(lk), conn_.get(), &poisoned_);
}

std::optional<DbGuard> Db::try_lock() {
  std::unique_lock<std::mutex> lk(mutex_, std::try_to_lock);
  if (!lk.owns_lock() || poisoned_.load()) return std::nullopt;
  return DbGuard(std::move(lk), conn_.get(), &poisoned_);
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  auto r = conn.exec("BEGIN IMMEDIATE");
  if (!r.ok()) return std::move(r).take_error();
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (!conn_) return;
  // SQLite may already have rolled back after certain errors.
  if (!sqlite3_get_autocommit(conn_->raw())) (void)conn_->exec("ROLLBACK");
  give_back_log_space(*conn_);
}

void give_back_log_space(Connection& conn) {
  if (!sqlite3_get_autocommit(conn.raw())) return;  // still inside a transaction
  // Not worth waiting for another connection's reader: then the log stays.
  sqlite3_busy_timeout(conn.raw(), 0);
  (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_busy_timeout(conn.raw(), kBusyTimeoutMs);
}

Result<void> Transaction::commit() {
  if (!conn_) return Err("transaction already ended");
  auto r = conn_->exec("COMMIT");
  if (r.ok()) conn_ = nullptr;
  return r;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace vesko
