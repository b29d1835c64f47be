// A library opened in a scratch directory, commands called through the command
// table on the calling thread, and small track fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/library.hpp"
#include "lib/command.hpp"
#include "lib/setup.hpp"
#include "recording/recorded_sets.hpp"
#include "support/scratch_dir.hpp"

namespace vesko::test {

class LibraryCalls {
 public:
  LibraryCalls() {
    auto conn = open_library(dir_.path());
    if (!conn.ok()) throw std::runtime_error(conn.error());
    states_.db = std::make_shared<Db>(std::move(conn.value()));
    states_.loaded_ids = std::make_shared<LoadedIds>();
    states_.play_log = std::make_shared<PlayLog>(states_.db);
  }

  Db& db() { return *states_.db; }
  std::filesystem::path db_path() const { return dir_.path() / "library.db"; }
  LoadedIds& loaded_ids() { return *states_.loaded_ids; }
  PlayLog& play_log() { return *states_.play_log; }
  const AppStates& states() const { return states_; }

  // Runs the command's entry as the dispatcher would, on this thread.
  Reply call(std::string_view command, std::string_view args_json = "{}") {
    const CommandEntry* entry = command_table().find(command);
    if (!entry) {
      ADD_FAILURE() << "no command " << command;
      return Reply::error("no such command");
    }
    auto args = parse_json(args_json);
    if (!args.ok()) {
      ADD_FAILURE() << "bad test JSON " << args_json << ": " << args.error();
      return Reply::error("bad test JSON");
    }
    return run_command(*entry, states_, &args.value());
  }
  // The answer's JSON text; a failure is a test failure.
  std::string ok(std::string_view command, std::string_view args_json = "{}") {
    Reply r = call(command, args_json);
    EXPECT_TRUE(r.ok) << command << " " << args_json << ": " << r.text;
    return r.text;
  }
  // The error text; a success is a test failure.
  std::string err(std::string_view command, std::string_view args_json = "{}") {
    Reply r = call(command, args_json);
    EXPECT_FALSE(r.ok) << command << " " << args_json << " answered " << r.text;
    return r.text;
  }

  // Runs SQL directly on the library, under the lock.
  void exec(std::string_view sql) {
    auto g = db().lock();
    ASSERT_TRUE(g.ok()) << g.error();
    auto r = g->conn().exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }

  struct Track {
    std::optional<std::string> title = std::nullopt;
    int64_t duration_ms = 180000;
    std::string hash_state = "done";
    bool analysis = false;  // an analysis row, with the two values below
    std::optional<double> bpm = std::nullopt;
    std::optional<std::string> key = std::nullopt;
    std::optional<std::string> artist = std::nullopt;
  };
  int64_t add_track(const Track& t) {
    auto g = db().lock();
    EXPECT_TRUE(g.ok());
    if (!g.ok()) return -1;
    auto ins = g->conn().prepare_uncached(
        "INSERT INTO track (title, artist, duration_ms, hash_state, added_at, updated_at, "
        "updated_by) VALUES (?1, ?2, ?3, ?4, 0, 0, 'import') RETURNING id");
    EXPECT_TRUE(ins.ok());
    ins->bind(1, t.title).bind(2, t.artist).bind(3, t.duration_ms).bind(4, t.hash_state);
    auto row = ins->step();
    EXPECT_TRUE(row.ok() && row.value()) << (row.ok() ? "" : row.error());
    const int64_t id = ins->int64(0);
    EXPECT_TRUE(ins->run().ok());
    if (t.analysis || t.bpm || t.key) {
      auto an = g->conn().prepare_uncached(
          "INSERT INTO analysis (track_id, bpm, musical_key, analyzer_ver, analyzed_at) "
          "VALUES (?1, ?2, ?3, 'test', 0)");
      EXPECT_TRUE(an.ok());
      an->bind(1, id).bind(2, t.bpm).bind(3, t.key);
      auto r = an->run();
      EXPECT_TRUE(r.ok()) << r.error();
    }
    return id;
  }

 private:
  ScratchDir dir_;
  AppStates states_;
};

}  // namespace vesko::test
