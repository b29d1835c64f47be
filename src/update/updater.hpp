// The updater: fetch the release manifest, offer a newer version, download its
// package for this platform into an unnamed file beside the program while hashing
// it, verify its minisign signature against the built-in key and the version its
// trusted comment names, and install it over the running program in one rename,
// keeping the previous program until the new one has started.
//
// The manifest is a JSON object:
//   {"version": "0.5.0", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where "signature" is the base64 text of the package's .minisig file, whose
// trusted comment carries the release's version as the field "version:0.5.0".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_context.hpp"
#include "lib/result.hpp"
#include "update/https_fetch.hpp"

namespace vesko::update {

// The manifest's key for this build's machine.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kPlatform = "linux-i686";
#elif defined(__arm__)
inline constexpr std::string_view kPlatform = "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kPlatform = "linux-riscv64";
#else
#error "no update platform key for this machine"
#endif

// The Debian package that installs the program system-wide (packaging/ names the
// package after it).
inline constexpr std::string_view kDebianPackage = "vesko-studio";

struct UpdaterConfig {
  std::string endpoint;  // the manifest's HTTPS URL
  std::string pubkey;    // base64 of a minisign public-key file
  std::string current_version;
  std::string platform{kPlatform};
  std::string ca_file;  // empty: the system's certificate store; tests name their own CA
  FetchLimits manifest_limits{.max_bytes = 1 << 20, .total_timeout_ms = 30000};
  // A download ends: two minutes plus the announced length at 64 KiB/s, or an hour
  // when the server gives no length.
  FetchLimits package_limits{.max_bytes = 512ull << 20,
                             .stall_bytes_per_s = 1024,
                             .stall_seconds = 30,
                             .deadline_base_ms = 120000,
                             .deadline_bytes_per_s = 64 * 1024,
                             .deadline_unknown_ms = 3600000};
  // The package manager's query of who installed a file, run with `-S` and the
  // program's paths: a program a package installed is updated by the package
  // manager, never by the program. Tests add `--admindir` of a database of their own.
  std::vector<std::string> package_query{"dpkg-query"};
  // The legacy signature form covers the bytes themselves, read back whole to
  // check it, so its packages are capped lower.
  uint64_t legacy_max_bytes = 128ull << 20;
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

// The instants of an install, for tests that stop it there.
enum class InstallStep { Written, PreviousKept, Linked, Renamed };

// A package on its way to replacing the program: an unnamed file (O_TMPFILE) in the
// program's folder, so a kill at any instant leaves nothing of it behind. Where the
// file system has no unnamed files it is ".{name}.update-XXXXXX", removed by
// `clean_update_leftovers` at the next start. Closing drops it.
class StagedPackage {
 public:
  StagedPackage() = default;
  StagedPackage(StagedPackage&& o) noexcept { *this = std::move(o); }
  StagedPackage& operator=(StagedPackage&& o) noexcept;
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;
  ~StagedPackage();

  // Errors: "cannot install the update: {path}: {reason}".
  static Result<StagedPackage> create(const std::string& program);
  Result<void> append(std::string_view bytes);

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  const std::string& program() const { return program_; }
  const std::string& name() const { return name_; }  // empty while unnamed

 private:
  friend Result<void> install_program(const std::string&, StagedPackage&,
                                      const std::function<void(InstallStep)>&);
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string program_, name_;
};

// Whether the updater may replace the program at `program`. It may not when this
// user cannot write the file or its folder (a system-wide install, a read-only
// or immutable file), or when the package manager says a package installed it
// (`dpkg-query -S`; root running the Debian package's program). Error: "this program ({path}) is
// managed by the system's package manager — install the new version with the
// package manager".
Result<void> check_replaceable(const UpdaterConfig& config, const std::string& program);

// The page's check for the program at `program`, as the updater plugin runs it
// every hour: a program `check_replaceable` refuses is offered no update at all,
// before anything is fetched, and the first such answer says why on standard
// error ("[update] no updates are looked for: {refusal}"); any other program is
// `check_for_update`'s. An empty `program` (the running program could not be
// named) skips the question.
class ProgramUpdateCheck {
 public:
  Result<std::optional<UpdateOffer>> run(const UpdaterConfig& config, const std::string& program);

 private:
  std::atomic<bool> told_{false};
};

// The offer's package, downloaded into a staged file beside `program` and verified.
// Before anything is fetched, `check_replaceable`. Then, before any byte of the
// package is fetched: the signature is read, its key id and trusted comment
// checked, and the version it names must be the offered one and newer than the
// running one. Errors: the fetch's, the signature check's (update/minisign.hpp),
// "the update signature names no version", "the update package is signed as
// version {v}, but the manifest offers {v}", "the update package is version {v},
// which is not newer than the running {v}", "the update package is empty".
Result<StagedPackage> download_update(const UpdaterConfig& config, const UpdateOffer& offer,
                                      const std::string& program, const DownloadEvents& events);

// The previous program's name beside it: ".{name}.previous".
std::string previous_program_path(const std::string& program);

// Puts the staged package in place of the program file at `program`: it must be
// an ELF executable for this machine; it gets the program's owner and group (where
// permitted), mode, capabilities and other extended attributes, is flushed, the
// program is kept as its previous copy, and the package is renamed over it.
// `at_step` is a test seam. Errors: "the update package is not a program for this
// machine: {why}", "cannot install the update: {path}: {reason}".
Result<void> install_program(const std::string& program, StagedPackage& package,
                             const std::function<void(InstallStep)>& at_step = {});

// At start: removes the previous program kept by an install, and any
// ".{name}.update-*" a kill left behind, beside `program`.
void clean_update_leftovers(const std::string& program);

}  // namespace vesko::update
