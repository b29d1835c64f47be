// What the fuzz targets share: scratch libraries, the program's states on one,
// and the one way a target reports a fault (abort, which libFuzzer keeps as a
// crash input).
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/library.hpp"
#include "lib/command.hpp"
#include "lib/setup.hpp"
#include "linux/drives.hpp"

namespace vesko::fuzz {

[[noreturn]] inline void fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz fault: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::vector<std::filesystem::path>* made_dirs() {
  static auto* dirs = new std::vector<std::filesystem::path>;
  return dirs;
}

// Directories made here are removed when the process ends normally.
inline std::filesystem::path make_scratch_dir() {
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : *made_dirs()) std::filesystem::remove_all(d, ec);
    });
    return true;
  }();
  (void)cleanup;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesko-fuzz-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) fault("mkdtemp failed");
  made_dirs()->push_back(tmpl);
  return tmpl;
}

// The volume every fuzzed location resolves into: an empty directory, so no
// input can reach the machine's own files.
inline const std::filesystem::path& fuzz_volume() {
  static const std::filesystem::path dir = [] {
    auto d = make_scratch_dir();
    set_fixed_drive_table(DriveTable{Drive{'E', "FUZZ", d.string()}});
    return d;
  }();
  return dir;
}

// A fresh library every `renew_every` inputs: state carries over between a few
// inputs (so an import can meet earlier rows) without growing for hours.
class ScratchLibrary {
 public:
  explicit ScratchLibrary(int renew_every) : renew_every_(renew_every) {}

  std::shared_ptr<Db> next() {
    if (!db_ || ++uses_ >= renew_every_) {
      uses_ = 0;
      db_.reset();
      if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
      }
      dir_ = make_scratch_dir();
      auto conn = open_library(dir_);
      if (!conn.ok()) fault("open_library", conn.error());
      db_ = std::make_shared<Db>(std::move(conn.value()));
    }
    return db_;
  }

 private:
  int renew_every_;
  int uses_ = 0;
  std::filesystem::path dir_;
  std::shared_ptr<Db> db_;
};

// A command's answer must never be a fault escaping its body, and no body may
// leave the lock poisoned for the next.
inline void check_reply(std::string_view command, const Reply& r, const Db& db) {
  if (!r.ok && r.text.rfind("internal error", 0) == 0) fault(command, r.text);
  if (db.poisoned()) fault(command, "left the database lock poisoned");
}

// Commands the fuzzers leave out: they read or write whatever path they are
// given, which a fuzzer must not aim at the machine.
inline bool reaches_outside_paths(std::string_view name) {
  return name == "read_text_file" || name == "write_text_file" || name == "backup_library";
}

// The program's states on a scratch library, renewed like ScratchLibrary's.
class ScratchStates {
 public:
  explicit ScratchStates(int renew_every) : library_(renew_every) {
    fuzz_volume();
    SetupOptions options;
    options.data_dir = make_scratch_dir();
    options.start_audio = false;
    options.start_midi = false;
    states_ = setup_hook(options);
  }
  const AppStates& next() {
    states_.db = library_.next();
    return states_;
  }

 private:
  ScratchLibrary library_;
  AppStates states_;
};

}  // namespace vesko::fuzz
