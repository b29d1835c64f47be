// The updater: fetch the release manifest, offer a newer version, download its
// package for this platform, verify the package's minisign signature against the
// built-in key, and install it over the running program in one rename.
//
// The manifest is a JSON object:
//   {"version": "0.5.0", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where "signature" is the base64 text of the package's .minisig file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_context.hpp"
#include "lib/result.hpp"
#include "update/https_fetch.hpp"

namespace vesko::update {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct UpdaterConfig {
  std::string endpoint;  // the manifest's HTTPS URL
  std::string pubkey;    // base64 of a minisign public-key file
  std::string current_version;
  std::string platform{kPlatform};
  std::string ca_file;  // empty: the system's certificate store; tests name their own CA
  FetchLimits manifest_limits{.max_bytes = 1 << 20, .total_timeout_ms = 30000};
  FetchLimits package_limits{
      .max_bytes = 512ull << 20, .stall_bytes_per_s = 1024, .stall_seconds = 30};
};

// The built-in settings of the program: its endpoint, key and version.
UpdaterConfig updater_config(const AppContext& context);

struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::string body;      // release notes, possibly empty
  std::string raw_json;  // the manifest as fetched, re-written compactly
  std::string url;
  std::string signature;
};

// An offer when the manifest names a version newer than the running one; none for
// an equal or older version. Errors: the fetch's, "the update manifest is not valid
// JSON: {why}", "the update manifest has no `{key}`" and similar shape errors, "the
// update manifest's version \"{v}\" is not a semantic version", "the update
// manifest has no package for linux-x86_64".
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config);

struct DownloadEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(size_t chunk_length)> progress;
  std::function<void()> finished;  // the whole package is in; verification follows
};

// The offer's package, downloaded and verified. Errors: the fetch's, the
// signature check's (update/minisign.hpp), "the update package is empty".
Result<std::string> download_update(const UpdaterConfig& config, const UpdateOffer& offer,
                                    const DownloadEvents& events);

// Puts `package` in place of the program file at `program`: written beside it,
// flushed, given the program's mode, then renamed over it, so an interruption
// leaves the old or the new program whole. `before_rename` is a test seam.
// Errors: "cannot install the update: {path}: {reason}".
Result<void> install_program(const std::string& program, std::string_view package,
                             const std::function<void()>& before_rename = {});

}  // namespace vesko::update
