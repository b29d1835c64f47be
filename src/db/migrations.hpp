// Bringing an older library up to the current schema, on every start.
#pragma once

#include <string_view>

#include "db/db.hpp"
#include "lib/result.hpp"

namespace vesko {

// Adds a column unless the table already has it. The table name is one of the
// program's constants, never outside input. Error: "migration failed: {table}.{column}: {error}".
Result<void> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view definition);

// Every migration in order. Error: the full "migration failed: ..." message.
Result<void> run_migrations(Connection& conn);

}  // namespace vesko
