// Reading a query's rows as text, for tests that compare database contents.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace vesko::test {

// Each row as its columns joined by '|', NULL written as "NULL".
inline std::vector<std::string> query_rows(Connection& conn, std::string_view sql) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare_uncached(sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error();
  if (!stmt.ok()) return rows;
  for (;;) {
    auto more = stmt->step();
    EXPECT_TRUE(more.ok()) << sql << ": " << more.error();
    if (!more.ok() || !more.value()) break;
    std::string row;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c) row += '|';
      row += stmt->is_null(c) ? std::string("NULL") : stmt->text(c);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The single value of a one-row, one-column query.
inline std::string query_value(Connection& conn, std::string_view sql) {
  auto rows = query_rows(conn, sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() ? std::string() : rows.front();
}

}  // namespace vesko::test
