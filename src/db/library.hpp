// Finding the application data directory and opening "library.db" with its
// schema and migrations: the first half of the set-up hook.
#pragma once

#include <filesystem>
#include <memory>

#include "db/db.hpp"
#include "lib/result.hpp"

namespace vesko {

inline constexpr const char* kAppIdentifier = "studio.vesko.deck";

// $XDG_DATA_HOME (when set and absolute), else the home directory's .local/share
// ($HOME, else the password database), joined with the identifier.
// Error: "no app data dir available: ..." (the full fatal message).
Result<std::filesystem::path> app_data_dir();

// Creates the directory (mode 0700), opens "library.db" in it, applies the schema
// when the `track` probe finds nothing, and runs the migrations. Error: the full
// fatal message ("could not create app data dir: ...", "could not open database: ...",
// "failed to apply schema: ...", "migration failed: ..."), each naming the
// library's file.
Result<std::unique_ptr<Connection>> open_library(const std::filesystem::path& data_dir);

// Prints a fatal start-up message to standard error and ends the process with 101.
[[noreturn]] void fatal_startup(const std::string& message);

}  // namespace vesko
