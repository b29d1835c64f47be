// The library schema: the whole shape of "library.db" as one script.
#pragma once

#include "db/db.hpp"
#include "lib/result.hpp"

namespace vesko {

// The three database settings the script begins with. They run outside any
// transaction: the journal mode cannot change inside one.
extern const char* const kSchemaSettings;

// Every table, index, full-text table and trigger, in creation order.
extern const char* const kSchemaObjects;

// Runs the settings, then every object inside one transaction, so a failure
// leaves no half-made library behind. The error is the database's own text.
Result<void> apply_schema(Connection& conn);

}  // namespace vesko
