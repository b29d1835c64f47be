// The connection's statement cache, the database lock and transactions.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "support/db_query.hpp"
#include "support/scratch_dir.hpp"

namespace vesko {
namespace {

using test::query_value;

// Each test gets its own database file in a scratch directory, with table n holding 1 to 5.
class DbCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open((dir_ / "core.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    conn_ = std::move(opened).value();
    ASSERT_TRUE(conn_
                    ->exec("CREATE TABLE n (v INTEGER PRIMARY KEY);"
                           "INSERT INTO n VALUES (1), (2), (3), (4), (5)")
                    .ok());
  }
  test::ScratchDir dir_;
  // Declared after dir_ and so destroyed before it, which lets go of the database file before the
  // directory object ends.
  std::unique_ptr<Connection> conn_;
};

// The inner block ends the first statement's life, which hands it back to the cache. The same raw
// pointer afterwards shows the reuse, row 1 shows the reset, and the null in the second column
// shows that the binding is gone, which sqlite3_reset alone would not do.
TEST_F(DbCore, CachedStatementComesBackResetAndUnbound) {
  sqlite3_stmt* first_raw = nullptr;
  {
    auto s = conn_->prepare("SELECT v, ?1 FROM n ORDER BY v");
    ASSERT_TRUE(s.ok()) << s.error();
    first_raw = s->raw();
    s->bind(1, "bound");
    ASSERT_TRUE(s->step().value());
    ASSERT_TRUE(s->step().value());  // left mid-way, on row 2
  }
  auto s = conn_->prepare("SELECT v, ?1 FROM n ORDER BY v");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->raw(), first_raw);
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->int64(0), 1);
  EXPECT_TRUE(s->is_null(1));
}

// Forty other texts push through a cache of at most sixteen while one statement stands on row 1.
// Had it been evicted and finalized, the steps to rows 2 to 5 would run on a dead handle.
TEST_F(DbCore, StatementInUseIsNeverEvicted) {
  auto held = conn_->prepare("SELECT v FROM n ORDER BY v");
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->step().value());
  EXPECT_EQ(held->int64(0), 1);

  // Far more distinct texts than the cache holds, each given back at once.
  for (int i = 0; i < 40; ++i) {
    auto s = conn_->prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->step().value());
    EXPECT_EQ(s->int64(0), i);
  }
  EXPECT_LE(conn_->cached_count(), 16u);
  for (int want = 2; want <= 5; ++want) {
    ASSERT_TRUE(held->step().value());
    EXPECT_EQ(held->int64(0), want);
  }
  EXPECT_FALSE(held->step().value());
}

TEST_F(DbCore, MoreStatementsAtOnceThanTheCacheHolds) {
  // Seventeen open statements, two of them the same text: each steps on its own.
  std::vector<Stmt> open;
  for (int i = 0; i < 16; ++i) {
    auto s = conn_->prepare("SELECT v + " + std::to_string(i) + " FROM n ORDER BY v");
    ASSERT_TRUE(s.ok());
    open.push_back(std::move(s).value());
  }
  auto twin = conn_->prepare("SELECT v + 0 FROM n ORDER BY v");
  ASSERT_TRUE(twin.ok());
  open.push_back(std::move(twin).value());
  // The first text is still in use when the twin asks for it, so the twin needs its own handle;
  // sharing one would let each step move the other's row. Running the twin to its last row leaves
  // open[0] on row 1, and its next step gives 2.
  EXPECT_NE(open[0].raw(), open[16].raw());
  ASSERT_TRUE(open[0].step().value());
  for (int row = 1; row <= 5; ++row) {
    ASSERT_TRUE(open[16].step().value());
    EXPECT_EQ(open[16].int64(0), row);
  }
  ASSERT_TRUE(open[0].step().value());
  EXPECT_EQ(open[0].int64(0), 2);
  for (int i = 1; i < 16; ++i) {
    ASSERT_TRUE(open[i].step().value());
    EXPECT_EQ(open[i].int64(0), 1 + i);
  }
  // All seventeen are still open here, and one of them is outside the count.
  EXPECT_EQ(conn_->cached_count(), 16u);
}

TEST_F(DbCore, ErrorsCarryTheDatabaseText) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case prepare_cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", "no such table: missing"},
      {"SELECT 1; SELECT 2", "more than one statement in one prepared text"},
      {"  -- nothing\n", "not an SQL statement"},
  };
  for (const auto& c : prepare_cases) {
    auto s = conn_->prepare(c.sql);
    ASSERT_FALSE(s.ok()) << c.sql;
    EXPECT_EQ(s.error(), c.error);
  }
  // A comment after the first statement is not a second statement, so this text is accepted.
  EXPECT_TRUE(conn_->prepare("SELECT 1; -- trailing comment\n").ok());

  auto dup = conn_->prepare("INSERT INTO n (v) VALUES (?1)");
  ASSERT_TRUE(dup.ok());
  auto r = dup->bind(1, 3).run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: n.v");

  auto bad_bind = conn_->prepare("SELECT ?1");
  ASSERT_TRUE(bad_bind.ok());
  // bind returns the statement for chaining and so does not report a failure itself; the bad index
  // comes out of the next step.
  auto step = bad_bind->bind(3, 1).step();
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error(), "column index out of range");
}

TEST_F(DbCore, ValuesRoundTrip) {
  // Columns without a declared type convert nothing, so SQLite stores each value in the type it
  // was bound with.
  ASSERT_TRUE(conn_->exec("CREATE TABLE v (i, f, t, b, z)").ok());
  // The explicit length keeps the part behind the zero byte, which a plain C string would lose.
  const std::string text_with_nul("a\0b", 3);
  const unsigned char bytes[] = {0, 1, 255};
  auto ins = conn_->prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins.ok());
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour through floating
  // point would show.
  ins->bind(1, int64_t{-9007199254740993})
      .bind(2, 0.1)
      .bind(3, text_with_nul)
      .bind_blob(4, bytes, sizeof bytes)
      .bind(5, std::optional<int64_t>());
  ASSERT_TRUE(ins->run().ok());
  auto sel = conn_->prepare("SELECT i, f, t, b, z FROM v");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->int64(0), -9007199254740993);
  EXPECT_EQ(sel->f64(1), 0.1);
  EXPECT_EQ(sel->text(2), text_with_nul);
  EXPECT_EQ(sel->blob(3), std::string_view(reinterpret_cast<const char*>(bytes), 3));
  EXPECT_EQ(sel->column_type(3), SQLITE_BLOB);
  EXPECT_EQ(sel->opt_int64(4), std::nullopt);
  EXPECT_EQ(sel->opt_text(2), text_with_nul);
}

TEST_F(DbCore, FaultUnderTheLockPoisonsItForGood) {
  Db db(std::move(conn_));
  {
    auto g = db.lock();
    ASSERT_TRUE(g.ok());
  }  // an ordinary release
  EXPECT_TRUE(db.lock().ok());

  // A guard taken and released inside a destructor that runs during unwinding
  // is not itself unwound by the fault.
  struct LogsOnUnwind {
    Db& db;
    bool locked = false;
    ~LogsOnUnwind() { locked = db.lock().ok(); }
  };
  try {
    LogsOnUnwind l{db};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  // The destructor took the lock while an exception was already under way, so a guard that merely
  // asked whether one is in flight would have poisoned the lock here.
  EXPECT_FALSE(db.poisoned());

  try {
    auto g = db.lock();
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(g.value()->exec("INSERT INTO n VALUES (6)").ok());
    throw std::runtime_error("fault inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(db.poisoned());
  // Asked twice, to show that a refused attempt does not clear the mark.
  for (int i = 0; i < 2; ++i) {
    auto again = db.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  }
}

TEST_F(DbCore, LockWaitsForTheHolder) {
  Db db(std::move(conn_));
  auto held = db.lock();
  ASSERT_TRUE(held.ok());
  std::string seen;
  std::thread waiter([&] {
    auto g = db.lock();
    seen = g.ok() ? query_value(g.value().conn(), "SELECT max(v) FROM n") : g.error();
  });
  // Written while the lock is held, so a waiter that got in before this insert would see 5 instead
  // of 6.
  ASSERT_TRUE(held.value()->exec("INSERT INTO n VALUES (6)").ok());
  { auto release = std::move(held).value(); }
  waiter.join();
  EXPECT_EQ(seen, "6");
}

TEST_F(DbCore, TransactionRollsBackUnlessCommitted) {
  {
    // No commit before the block ends, so the destructor rolls the insert back.
    auto tx = Transaction::begin(*conn_);
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(conn_->exec("INSERT INTO n VALUES (10)").ok());
  }
  EXPECT_EQ(query_value(*conn_, "SELECT count(*) FROM n WHERE v = 10"), "0");
  {
    auto tx = Transaction::begin(*conn_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn_->exec("INSERT INTO n VALUES (11)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(query_value(*conn_, "SELECT count(*) FROM n WHERE v = 11"), "1");
  // Nonzero means that no transaction is open any more.
  EXPECT_TRUE(sqlite3_get_autocommit(conn_->raw()));
}

TEST(NowMs, ReadsTheSystemClockInWholeMilliseconds) {
  using namespace std::chrono;
  // Two readings of the same clock bracket the call, so the checks need no tolerance.
  int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t now = now_ms();
  int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace vesko
