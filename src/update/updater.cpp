/*
 * Finds a newer release, downloads its package beside the program and puts it in the program's
 * place. check_for_update turns the manifest into an UpdateOffer; download_update checks the
 * offer's signature, streams the package into a StagedPackage and verifies it; install_program
 * then swaps it in with a rename. The StagedPackage owns the new file between the last two, and
 * dropping it removes the file. clean_update_leftovers belongs to a later start, because it also
 * deletes the previous program that install_program kept.
 */
#include "update/updater.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace vesko::update {

namespace {

// The manifest and the package share the certificate file and user agent but come with limits of
// their own, so the limits are passed in.
FetchOptions fetch_options(const UpdaterConfig& config, const FetchLimits& limits) {
  FetchOptions o;
  o.limits = limits;
  o.ca_file = config.ca_file;
  o.user_agent = "vesko-studio/" + config.current_version;
  return o;
}

// `where` only completes the error text; it is empty for members at the manifest's top level.
Result<std::string> text_member(const JValue& obj, std::string_view key, std::string_view where) {
  const JValue* v = obj.find(key);
  if (!v || v->kind != JValue::Kind::String) {
    return Err("the update manifest has no `" + std::string(key) + "` text" +
               (where.empty() ? "" : " for " + std::string(where)));
  }
  return v->s;
}

// An optional text member: absent or null give none; any other kind is refused.
Result<std::optional<std::string>> optional_text(const JValue& obj, std::string_view key) {
  const JValue* v = obj.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (v->kind != JValue::Kind::String) {
    return Err("the update manifest's `" + std::string(key) + "` is not a text");
  }
  return std::optional<std::string>(v->s);
}

// The first key that an object of `v`, at any depth, holds more than once.
const std::string* duplicate_key(const JValue& v) {
  if (v.kind == JValue::Kind::Array) {
    for (const JValue& item : v.items) {
      if (const std::string* k = duplicate_key(item)) return k;
    }
  } else if (v.kind == JValue::Kind::Object) {
    for (size_t i = 0; i < v.members.size(); ++i) {
      // Compares each key with those before it: in {"a":1,"b":2,"a":3} the third member matches
      // the first. The returned pointer points into `v` and lives no longer than it.
      for (size_t j = 0; j < i; ++j) {
        if (v.members[j].first == v.members[i].first) return &v.members[i].first;
      }
      if (const std::string* k = duplicate_key(v.members[i].second)) return k;
    }
  }
  return nullptr;
}

// Takes the error number as a value, because calls made in between, such as unlink or close, can
// overwrite errno.
Err install_error(const std::string& path, int err) {
  return Err("cannot install the update: " + path + ": " + std::strerror(err));
}

// write may take only part of the data or be interrupted by a signal, so it is repeated with what
// is left. A result of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

UpdaterConfig updater_config(const AppContext& context) {
  UpdaterConfig c;
  // Only the first endpoint is used; the others are not tried when it fails.
  c.endpoint = context.updater.endpoints.empty() ? "" : context.updater.endpoints.front();
  c.pubkey = context.updater.pubkey;
  c.current_version = std::string(context.package.version);
  return c;
}

// Three outcomes: an error, no offer when nothing newer exists, or an offer. The offer's signature
// is only carried along here; download_update checks it.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config) {
  // Parsed before the download, so a running version that can't be compared fails without any
  // network traffic.
  auto current = parse_semver(config.current_version);
  if (!current) return Err("the running version is not a semantic version");
  auto text = fetch_https(config.endpoint, "the update manifest",
                          fetch_options(config, config.manifest_limits));
  if (!text.ok()) return std::move(text).take_error();
  auto parsed = parse_json(text.value());
  if (!parsed.ok()) return Err("the update manifest is not valid JSON: " + parsed.error());
  const JValue& manifest = parsed.value();
  if (manifest.kind != JValue::Kind::Object) return Err("the update manifest is not an object");
  // Readers differ on which of two equal keys wins; a manifest must not be ambiguous.
  if (const std::string* key = duplicate_key(manifest)) {
    return Err("the update manifest has the key `" + *key + "` more than once");
  }

  auto version = text_member(manifest, "version", "");
  if (!version.ok()) return std::move(version).take_error();
  auto offered = parse_semver(version.value());
  if (!offered) {
    return Err("the update manifest's version \"" + version.value() +
               "\" is not a semantic version");
  }
  // Equal or older means no update: 1.4.0 against a running 1.4.0 compares as 0, and so does
  // 1.4.0+2. This comes before the platform lookup, so a missing package is an error only when the
  // version is newer.
  if (compare(*offered, *current) <= 0) return std::optional<UpdateOffer>();

  auto notes = optional_text(manifest, "notes");
  if (!notes.ok()) return std::move(notes).take_error();
  auto date = optional_text(manifest, "pub_date");
  if (!date.ok()) return std::move(date).take_error();
  const JValue* platforms = manifest.find("platforms");
  // `platforms` may be absent or of another kind; both end as a null entry and give the same error
  // as a platform that isn't listed.
  const JValue* entry = platforms && platforms->kind == JValue::Kind::Object
                            ? platforms->find(config.platform)
                            : nullptr;
  if (!entry || entry->kind != JValue::Kind::Object) {
    return Err("the update manifest has no package for " + config.platform);
  }
  auto url = text_member(*entry, "url", config.platform);
  if (!url.ok()) return std::move(url).take_error();
  auto signature = text_member(*entry, "signature", config.platform);
  if (!signature.ok()) return std::move(signature).take_error();

  UpdateOffer offer;
  offer.current_version = config.current_version;
  offer.version = version.value();
  offer.date = date.value();
  offer.body = notes.value().value_or("");
  // Written anew from the parsed value, so its spacing need not match the bytes the server sent.
  JsonWriter w(offer.raw_json);
  write_json(w, manifest);
  offer.url = url.value();
  offer.signature = signature.value();
  return std::optional<UpdateOffer>(std::move(offer));
}

namespace {

// Keeps the slash so that a file name can be appended directly: "/opt/app/prog" gives "/opt/app/",
// and a bare "prog" gives "./".
std::string folder_of(const std::string& program) {
  size_t slash = program.rfind('/');
  return slash == std::string::npos ? "./" : program.substr(0, slash + 1);
}

std::string base_name(const std::string& program) {
  size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

// The version the signature's trusted comment names, checked against the offer
// and the running program.
Result<void> check_signed_version(const UpdaterConfig& config, const UpdateOffer& offer,
                                  const MinisignSignature& sig) {
  // The manifest's version is not covered by the signature, but the trusted comment is. Naming the
  // version there ties the signed package to the release that was offered.
  auto signed_version = trusted_field(sig.trusted_comment, "version");
  if (!signed_version) {
    return Err(
        "the update signature names no version (its trusted comment has no single "
        "`version:` field)");
  }
  // Compared as text, not by order: 1.2.3+a and 1.2.3+b rank as equal but are not the same
  // release.
  if (*signed_version != offer.version) {
    return Err("the update package is signed as version " + *signed_version +
               ", but the manifest offers " + offer.version);
  }
  auto version = parse_semver(*signed_version);
  if (!version) {
    return Err("the update package's signed version \"" + *signed_version +
               "\" is not a semantic version");
  }
  auto current = parse_semver(config.current_version);
  if (!current) return Err("the running version is not a semantic version");
  // Checked again on the signed version, so that a correctly signed older package is not installed
  // as an update.
  if (compare(*version, *current) <= 0) {
    return Err("the update package is version " + *signed_version +
               ", which is not newer than the running " + config.current_version);
  }
  return ok();
}

// The legacy form signs the data itself, so the check needs the whole package as one block;
// mapping the file gives that without a copy on the heap.
Result<void> verify_legacy_file(const MinisignKey& key, const MinisignSignature& sig,
                                const StagedPackage& package) {
  // mmap refuses a length of 0, so an empty package is verified as empty data.
  if (package.size() == 0) return verify_legacy(key, sig, {});
  void* map = mmap(nullptr, package.size(), PROT_READ, MAP_PRIVATE, package.fd(), 0);
  if (map == MAP_FAILED) return install_error(package.program(), errno);
  auto r = verify_legacy(key, sig, std::string_view(static_cast<const char*>(map), package.size()));
  munmap(map, package.size());
  return r;
}

#if defined(__x86_64__)
// An architecture without a branch here leaves kMachine undefined, and check_program does not
// compile; a port has to add its own.
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#elif defined(__riscv)
constexpr uint16_t kMachine = EM_RISCV;
#endif
// Taken from this build, not from the kernel: a 32-bit program accepts only 32-bit packages, even
// on a 64-bit system.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Only a program for this machine may replace the program: an ELF executable
// (position-independent or not) of this machine's class, byte order and architecture.
Result<void> check_program(int fd) {
  auto refuse = [](const char* why) {
    return Err(std::string("the update package is not a program for this machine: ") + why);
  };
  using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
  Ehdr h{};
  // pread starts at offset 0 and leaves the descriptor's position alone, which stands at the end
  // after the download. A file shorter than the header gives a short read and is refused below.
  ssize_t n = pread(fd, &h, sizeof h, 0);
  if (n < 0) return Err(std::string("cannot install the update: ") + std::strerror(errno));
  if (static_cast<size_t>(n) < sizeof h || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
    return refuse("it is not an ELF file");
  }
  // e_machine is read in this machine's byte order, so its value means something only when EI_DATA
  // matches as well.
  if (h.e_ident[EI_CLASS] != kClass || h.e_ident[EI_DATA] != kData || h.e_machine != kMachine) {
    return refuse("it is an ELF file for another machine");
  }
  // Position-independent programs and shared libraries are both ET_DYN; the entry point test turns
  // away a library that has none.
  if ((h.e_type != ET_EXEC && h.e_type != ET_DYN) || h.e_entry == 0) {
    return refuse("it is not an executable");
  }
  return ok();
}

// The program's extended attributes (capabilities among them) onto the new file.
Result<void> copy_attributes(const std::string& program, int to) {
  const char* from = program.c_str();
  // The first call asks for the size, the second fills the buffer. A file system without extended
  // attributes has nothing to keep, so ENOTSUP is a success.
  ssize_t len = listxattr(from, nullptr, 0);
  if (len < 0) return errno == ENOTSUP ? ok() : install_error(program, errno);
  std::vector<char> names(static_cast<size_t>(len));
  len = listxattr(from, names.data(), names.size());
  if (len < 0) return install_error(program, errno);
  for (size_t at = 0; at < static_cast<size_t>(len);) {
    const char* name = names.data() + at;
    // The names lie one after another, each closed by a zero byte: after "user.a" the next one
    // starts at 0 + 6 + 1 = 7.
    at += std::strlen(name) + 1;
    ssize_t vlen = getxattr(from, name, nullptr, 0);
    if (vlen < 0) return install_error(program, errno);
    std::vector<char> value(static_cast<size_t>(vlen));
    vlen = getxattr(from, name, value.data(), value.size());
    // One attribute that can't be carried over stops the installation; without its capabilities,
    // for example, the new program could start and then fail at its work.
    if (vlen < 0 || fsetxattr(to, name, value.data(), static_cast<size_t>(vlen), 0) != 0) {
      return Err("cannot install the update: " + program + ": cannot keep its attribute " + name +
                 ": " + std::strerror(errno));
    }
  }
  return ok();
}

// Errors are not reported: when this runs the rename has already taken effect, and only its
// survival of a power loss is at stake.
void sync_folder(const std::string& dir) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

std::string random_suffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[6];
  // The name only has to be unlikely to exist already, since linkat refuses a taken one and
  // install_program tries again. That is why rand() will do as a fallback.
  if (getrandom(raw, sizeof raw, 0) != sizeof raw) {
    for (auto& c : raw) c = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  // The array's closing zero byte is left out, which leaves 62 characters: byte 200 gives 200 % 62
  // = 14, the letter "o".
  for (unsigned char c : raw) out += kChars[c % (sizeof kChars - 1)];
  return out;
}

}  // namespace

StagedPackage& StagedPackage::operator=(StagedPackage&& o) noexcept {
  if (this != &o) {
    this->~StagedPackage();
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
    program_ = std::move(o.program_);
    name_ = std::move(o.name_);
    // A moved-from string may still hold text; cleared, it keeps the source's destructor from
    // unlinking the file that now belongs here.
    o.name_.clear();
  }
  return *this;
}

// An unnamed file disappears when its descriptor closes, a named one has to be unlinked. After a
// successful install both members are empty, so the installed program is left alone.
StagedPackage::~StagedPackage() {
  if (!name_.empty()) unlink(name_.c_str());
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  name_.clear();
}

// The file is made in the program's own folder because link and rename do not work across file
// systems.
Result<StagedPackage> StagedPackage::create(const std::string& program) {
  StagedPackage p;
  p.program_ = program;
  std::string dir = folder_of(program);
  // Mode 0600 keeps the unverified download private and not executable; install_program sets the
  // final mode.
  p.fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EOPNOTSUPP comes from a file system without O_TMPFILE, EISDIR from a kernel that doesn't know
  // the flag and sees a folder opened for writing.
  if (p.fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // No unnamed files here: a hidden name that the next start removes if a kill
    // leaves it.
    std::string temp = dir + "." + base_name(program) + ".update-XXXXXX";
    p.fd_ = mkostemp(temp.data(), O_CLOEXEC);
    // mkostemp has filled in the XXXXXX by now. The name is stored only on success, so the
    // destructor never unlinks a file that was not created here.
    if (p.fd_ >= 0) p.name_ = temp;
  }
  if (p.fd_ < 0) return install_error(dir, errno);
  return p;
}

Result<void> StagedPackage::append(std::string_view data) {
  // Counted before the write, so after a failure the size can exceed the file and the package must
  // be dropped; download_update does so by ending the transfer.
  size_ += data.size();
  // A write that returns 0 sets no error number; EIO stands in when errno is 0.
  if (!write_all(fd_, data)) return install_error(folder_of(program_), errno ? errno : EIO);
  return ok();
}

// "/opt/app/prog" gives "/opt/app/.prog.previous". install_program and clean_update_leftovers both
// take the name from here and so agree on it.
std::string previous_program_path(const std::string& program) {
  return folder_of(program) + "." + base_name(program) + ".previous";
}

namespace {

// dpkg-query reads a path with any of these as a pattern; escaped, it is the path.
std::string literal_pattern(const std::string& path) {
  std::string out;
  for (char c : path) {
    // The path "/opt/a[1]/prog" becomes "/opt/a\[1]/prog"; unescaped, the brackets would match
    // "/opt/a1/prog" instead.
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Whether the package manager says a package installed one of `paths`: for each
// such path `dpkg-query -S` prints "{packages}: {path}". No package manager here,
// or one that can't be asked: no package did.
bool installed_by_package(const std::vector<std::string>& query,
                          const std::vector<std::string>& paths) {
  if (query.empty()) return false;
  std::vector<std::string> args = query;
  args.push_back("-S");
  for (const std::string& path : paths) args.push_back(literal_pattern(path));
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must not change from here until the process
  // is started.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as descriptor
  // 1 does not carry the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before the reading starts, or the pipe would never report its
  // end and the loop below would wait for ever.
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buf[4096];
    // Reads to the end even when the text is no longer stored: a child blocked on a full pipe
    // would not exit, and waitpid would hang.
    for (;;) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A path's answer is one short line; more than this is not an answer.
      if (text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
    }
    // Collects the child so that no zombie stays behind. Its exit status is not used; the printed
    // lines decide.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close(out[0]);
  for (size_t at = 0; at < text.size();) {
    // find gives npos for a last line without "\n", and min turns that into the end of the text.
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    for (const std::string& path : paths) {
      // "pkg: /usr/bin/prog" matches "/usr/bin/prog". Without the test for ": ", a line about
      // "/opt/usr/bin/prog" would match too, as it ends the same way.
      if (line.size() > path.size() + 2 && line.ends_with(path) &&
          line.substr(line.size() - path.size() - 2, 2) == ": ") {
        return true;
      }
    }
  }
  return false;
}

// The program's path as the package manager may have listed it: its real path,
// the path it was named by, and, in a /usr merged with the root's folders, the
// same path without /usr.
std::vector<std::string> listed_names(const std::string& program, const std::string& real) {
  std::vector<std::string> names{real};
  if (program != real && program.starts_with('/')) names.push_back(program);
  // Drops the four characters "/usr": "/usr/bin/prog" is also asked for as "/bin/prog".
  if (real.starts_with("/usr/")) names.push_back(real.substr(4));
  return names;
}

// Denied by modes, by a read-only mount or by an immutable file; a missing file
// is not this check's to answer.
bool write_denied(const std::string& path, int mode) {
  // AT_EACCESS tests the effective user and group, the ones that count when the files are really
  // changed.
  return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0 &&
         (errno == EACCES || errno == EPERM || errno == EROFS);
}

}  // namespace

Result<void> check_replaceable(const UpdaterConfig& config, const std::string& program) {
  std::string real = program;
  // When the path can't be resolved, the checks run on it as it was given.
  if (char* resolved = realpath(program.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  // The folder matters as much as the file, because install_program makes, renames and removes
  // names in it. The package query comes last, so no process is started when the modes already say
  // no.
  if (write_denied(real, W_OK) || write_denied(folder_of(real), W_OK | X_OK) ||
      installed_by_package(config.package_query, listed_names(program, real))) {
    return Err("this program (" + real +
               ") is managed by the system's package manager — install the new version with "
               "the package manager");
  }
  return ok();
}

Result<std::optional<UpdateOffer>> ProgramUpdateCheck::run(const UpdaterConfig& config,
                                                           const std::string& program) {
  // An empty `program` skips the check and goes straight to the manifest.
  if (!program.empty()) {
    auto replaceable = check_replaceable(config, program);
    if (!replaceable.ok()) {
      // exchange returns the old value, so the reason is printed at the first refusal only, while
      // later runs quietly report no update.
      if (!told_.exchange(true)) {
        std::fprintf(stderr, "[update] no updates are looked for: %s\n",
                     replaceable.error().c_str());
      }
      return std::optional<UpdateOffer>();
    }
  }
  return check_for_update(config);
}

// Returns a verified package that the caller then owns. On any failure after its creation,
// `staged` goes out of scope and takes the partial file with it.
Result<StagedPackage> download_update(const UpdaterConfig& config, const UpdateOffer& offer,
                                      const std::string& program, const DownloadEvents& events) {
  // A program the package manager looks after is left to it, before anything is fetched.
  VESKO_TRY(check_replaceable(config, program));
  // A wrong built-in key, a signature that can't be read and a release that is
  // not the one offered all fail before any byte is fetched.
  auto key = parse_public_key(config.pubkey);
  if (!key.ok()) return std::move(key).take_error();
  auto sig = parse_signature(offer.signature);
  if (!sig.ok()) return std::move(sig).take_error();
  VESKO_TRY(verify_signature_header(key.value(), sig.value()));
  VESKO_TRY(check_signed_version(config, offer, sig.value()));

  auto staged = StagedPackage::create(program);
  if (!staged.ok()) return staged;
  StagedPackage& package = staged.value();
  PackageHash hash;
  std::string write_error;

  FetchOptions options = fetch_options(config, config.package_limits);
  if (!sig.value().prehashed) {
    // A legacy package is later mapped as a whole, so it gets a cap of its own; min lets that cap
    // lower the general limit but not raise it.
    options.limits.max_bytes = std::min(options.limits.max_bytes, config.legacy_max_bytes);
  }
  options.on_start = events.started;
  options.on_chunk = events.progress;
  const bool prehashed = sig.value().prehashed;
  // The same chunk goes into the hash and the file, in order, so no second pass over the file is
  // needed. The lambda uses locals by reference, which works because fetch_https returns only when
  // the transfer is over.
  options.sink = [&](std::string_view chunk) {
    if (prehashed) hash.update(chunk);
    auto r = package.append(chunk);
    if (!r.ok()) write_error = r.error();
    return r.ok();
  };
  options.sink_error = [&] { return write_error; };
  auto fetched = fetch_https(offer.url, "the update package", options);
  if (!fetched.ok()) return std::move(fetched).take_error();
  // Reports the end of the transfer, not a good package: the signature over the data is checked
  // after this.
  if (events.finished) events.finished();
  if (prehashed) {
    VESKO_TRY(verify_prehashed(key.value(), sig.value(), hash.final()));
  } else {
    VESKO_TRY(verify_legacy_file(key.value(), sig.value(), package));
  }
  // Even a correct signature over no data does not make a program, so an empty package is refused
  // here.
  if (package.size() == 0) return Err("the update package is empty");
  return staged;
}

// Expects a package from download_update and does not check its signature again. Until the rename,
// each failure leaves the program's own name as it was; after it, the package is empty and can't
// be installed twice.
Result<void> install_program(const std::string& program, StagedPackage& package,
                             const std::function<void(InstallStep)>& at_step) {
  auto step = [&](InstallStep s) {
    if (at_step) at_step(s);
  };
  if (package.fd_ < 0) return Err("the update has not been downloaded");
  struct stat st;
  // Owner, group and mode of the running program are the model for the new file.
  if (stat(program.c_str(), &st) != 0) return install_error(program, errno);
  if (!S_ISREG(st.st_mode)) return install_error(program, EINVAL);
  Result<void> prepared = check_program(package.fd_);
  // Owner first: a change of owner clears set-id bits and capabilities. A user
  // may not give a file away; the new one is then theirs.
  if (prepared.ok() && fchown(package.fd_, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    prepared = install_error(program, errno);
  }
  // 07777 keeps the permission, set-id and sticky bits and drops the file type that st_mode also
  // holds.
  if (prepared.ok() && fchmod(package.fd_, st.st_mode & 07777) != 0) {
    prepared = install_error(program, errno);
  }
  if (prepared.ok()) prepared = copy_attributes(program, package.fd_);
  // The contents must be on disk before the rename; otherwise a power loss could leave the
  // program's name on an empty or partial file.
  if (prepared.ok() && fsync(package.fd_) != 0) prepared = install_error(program, errno);
  if (!prepared.ok()) return prepared;
  step(InstallStep::Written);

  // The previous program stays beside it, by a second name of the same file,
  // until the new one has started.
  const std::string dir = folder_of(program);
  const std::string previous = previous_program_path(program);
  // link does not replace an existing name, so the one kept by an earlier update goes first.
  // ENOENT is the usual case.
  if (unlink(previous.c_str()) != 0 && errno != ENOENT) return install_error(previous, errno);
  if (link(program.c_str(), previous.c_str()) != 0) return install_error(previous, errno);
  step(InstallStep::PreviousKept);

  // Takes back only the second name; the program still has its own. The staged file stays with
  // `package`, whose destructor removes it.
  auto undo = [&](const std::string& path, int err) {
    unlink(previous.c_str());
    return install_error(path, err);
  };
  if (package.name_.empty()) {
    // An unnamed file can be given a name through its entry in /proc; AT_SYMLINK_FOLLOW makes
    // linkat link the file and not the /proc symlink. A package from the mkostemp fallback already
    // has a name and skips this.
    const std::string self = "/proc/self/fd/" + std::to_string(package.fd_);
    for (int attempt = 0; package.name_.empty(); ++attempt) {
      std::string name = dir + "." + base_name(program) + ".update-" + random_suffix();
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        package.name_ = name;
      } else if (errno != EEXIST || attempt > 100) {
        return undo(dir, errno);
      }
    }
  }
  step(InstallStep::Linked);
  // rename swaps the name in one step, so anyone starting the program finds either the old file or
  // the new one, both complete.
  if (rename(package.name_.c_str(), program.c_str()) != 0) {
    int err = errno;
    return undo(program, err);
  }
  package.name_.clear();
  // Linux refuses to run a file that is open for writing, so the descriptor must be closed before
  // anything tries to start the new program.
  close(package.fd_);
  package.fd_ = -1;
  // The rename itself reaches the disk with the directory.
  sync_folder(dir);
  step(InstallStep::Renamed);
  return ok();
}

// Call it once the new program runs and no named package is waiting to be installed: it removes
// the previous program and every file with the update prefix.
void clean_update_leftovers(const std::string& program) {
  const std::string dir = folder_of(program);
  // For "prog" the prefix is ".prog.update-", which both the mkostemp names and the linkat names
  // begin with.
  const std::string prefix = "." + base_name(program) + ".update-";
  unlink(previous_program_path(program).c_str());
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  // Names are collected first and removed after closedir, so the folder does not change while it
  // is being read.
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) stale.push_back(dir + e->d_name);
  }
  closedir(d);
  for (const std::string& path : stale) unlink(path.c_str());
}

}  // namespace vesko::update
