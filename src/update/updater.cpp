#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/json.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace vesko::update {

namespace {

FetchOptions fetch_options(const UpdaterConfig& config, const FetchLimits& limits) {
  FetchOptions o;
  o.limits = limits;
  o.ca_file = config.ca_file;
  o.user_agent = "vesko-studio/" + config.current_version;
  return o;
}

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

Err install_error(const std::string& path, int err) {
  return Err("cannot install the update: " + path + ": " + std::strerror(err));
}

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
  c.endpoint = context.updater.endpoints.empty() ? "" : context.updater.endpoints.front();
  c.pubkey = context.updater.pubkey;
  c.current_version = std::string(context.package.version);
  return c;
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config) {
  auto current = parse_semver(config.current_version);
  if (!current) return Err("the running version is not a semantic version");
  auto text = fetch_https(config.endpoint, "the update manifest",
                          fetch_options(config, config.manifest_limits));
  if (!text.ok()) return std::move(text).take_error();
  auto parsed = parse_json(text.value());
  if (!parsed.ok()) return Err("the update manifest is not valid JSON: " + parsed.error());
  const JValue& manifest = parsed.value();
  if (manifest.kind != JValue::Kind::Object) return Err("the update manifest is not an object");

  auto version = text_member(manifest, "version", "");
  if (!version.ok()) return std::move(version).take_error();
  auto offered = parse_semver(version.value());
  if (!offered) {
    return Err("the update manifest's version \"" + version.value() +
               "\" is not a semantic version");
  }
  if (compare(*offered, *current) <= 0) return std::optional<UpdateOffer>();

  auto notes = optional_text(manifest, "notes");
  if (!notes.ok()) return std::move(notes).take_error();
  auto date = optional_text(manifest, "pub_date");
  if (!date.ok()) return std::move(date).take_error();
  const JValue* platforms = manifest.find("platforms");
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
  JsonWriter w(offer.raw_json);
  write_json(w, manifest);
  offer.url = url.value();
  offer.signature = signature.value();
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::string> download_update(const UpdaterConfig& config, const UpdateOffer& offer,
                                    const DownloadEvents& events) {
  // A wrong built-in key fails before any byte is fetched.
  auto key = parse_public_key(config.pubkey);
  if (!key.ok()) return std::move(key).take_error();
  FetchOptions options = fetch_options(config, config.package_limits);
  options.on_start = events.started;
  options.on_chunk = events.progress;
  auto package = fetch_https(offer.url, "the update package", options);
  if (!package.ok()) return package;
  if (events.finished) events.finished();
  VESKO_TRY(verify_minisign(key.value(), offer.signature, package.value()));
  if (package.value().empty()) return Err("the update package is empty");
  return package;
}

Result<void> install_program(const std::string& program, std::string_view package,
                             const std::function<void()>& before_rename) {
  struct stat st;
  if (stat(program.c_str(), &st) != 0) return install_error(program, errno);
  if (!S_ISREG(st.st_mode)) return install_error(program, EINVAL);
  size_t slash = program.rfind('/');
  std::string dir = slash == std::string::npos ? "." : program.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  std::string temp = dir + "." + name + ".update-XXXXXX";

  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return install_error(dir, errno);
  int err = 0;
  if (!write_all(fd, package) || fsync(fd) != 0 || fchmod(fd, st.st_mode & 07777) != 0) {
    err = errno ? errno : EIO;
  }
  if (close(fd) != 0 && !err) err = errno;
  if (err) {
    unlink(temp.c_str());
    return install_error(temp, err);
  }
  if (before_rename) before_rename();
  if (rename(temp.c_str(), program.c_str()) != 0) {
    err = errno;
    unlink(temp.c_str());
    return install_error(program, err);
  }
  // The rename itself reaches the disk with the directory.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return ok();
}

}  // namespace vesko::update
