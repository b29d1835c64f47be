// The updater against a local HTTPS server with a CA made here, and packages
// signed here with minisign.
#include "update/updater.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "lib/json.hpp"
#include "linux/process_restart.hpp"
#include "support/fake_dpkg.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/scratch_dir.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace vesko::update {
namespace {

namespace fs = std::filesystem;
using test::HttpsConnection;

using test::base64;
using test::MinisignSigner;

std::string read_file(const fs::path& p) {
  return test::read_bytes(p);
}

void write_file(const fs::path& p, std::string_view data) {
  test::write_bytes(p, data);
}

// Members are built in this order and destroyed in reverse: the folder comes first because the
// others put their files in it, and the server takes the PKI. The configuration from config_for
// accepts signatures of key; other stands for a stranger's key.
struct World {
  test::ScratchDir dir;
  test::TestPki pki{dir.path()};
  test::HttpsServer server{pki};
  MinisignSigner key{dir.path(), "maker"};
  MinisignSigner other{dir.path(), "other"};
};

// Built on first use and then shared by the tests, so the certificates, the keys and the server
// are made once. Routes added by one test stay on the server after that test ends.
World& world() {
  static World w;
  return w;
}

// The entry for Windows comes first and has another URL and signature, so a client that took the
// first platform it met would fail the comparison of the offer's fields.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature,
                     std::string_view notes = "Faster scans.\nFixed the crossfader.") {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("version");
  w.string(version);
  w.key("notes");
  w.string(notes);
  w.key("pub_date");
  w.string("2026-12-01T10:00:00Z");
  w.key("platforms");
  w.begin_object();
  w.key("windows-x86_64");
  w.begin_object();
  w.key("url");
  w.string("https://example.invalid/setup.exe");
  w.key("signature");
  w.string("x");
  w.end_object();
  w.key("linux-x86_64");
  w.begin_object();
  w.key("url");
  w.string(url);
  w.key("signature");
  w.string(signature);
  w.end_object();
  w.end_object();
  w.end_object();
  return out;
}

// A unique path on the server per call, so cases never share an answer.
std::string serve(std::string body, std::string headers = "") {
  static int n = 0;
  std::string path = "/r" + std::to_string(++n);
  // The handler owns its copy of the body, since it can be called long after serve has returned
  // and more than once.
  world().server.route(path, [body = std::move(body), headers](HttpsConnection& c) {
    c.respond(200, body, headers);
  });
  return world().server.url(path);
}

// These paths begin with /h and those of serve with /r. Each helper has its own counter, so
// without the different letters the two would hand out the same path.
std::string serve_with(std::function<void(HttpsConnection&)> handler) {
  static int n = 0;
  std::string path = "/h" + std::to_string(++n);
  world().server.route(path, std::move(handler));
  return world().server.url(path);
}

// The starting point for the cases: the running version is 0.4.0, signatures are checked against
// world().key, and the test CA is the trusted one. Tests change single fields of the returned
// copy.
UpdaterConfig config_for(const std::string& endpoint) {
  UpdaterConfig c;
  c.endpoint = endpoint;
  c.pubkey = world().key.pubkey;
  c.current_version = "0.4.0";
  c.ca_file = world().pki.ca_file;
  // Limits a loaded machine meets with room to spare. A case about a time-out sets
  // a tight one of its own against a server that never goes on, so that nothing
  // but the cause under test can end it.
  c.manifest_limits = {
      .max_bytes = 64 * 1024, .connect_timeout_ms = 60000, .total_timeout_ms = 120000};
  // The cap is 4 << 20 = 4194304 bytes, the number in the messages expected below. No overall
  // deadline is set here, so a transfer has none unless a case asks for it.
  c.package_limits = {.max_bytes = 4 << 20,
                      .connect_timeout_ms = 60000,
                      .stall_bytes_per_s = 1,
                      .stall_seconds = 120};
  return c;
}

// Pseudo-random bytes that depend only on n and seed, so a failure can be repeated. The arithmetic
// wraps at 32 bits, which is defined for unsigned values, and the top byte is taken because the
// low bits of such a generator repeat after short periods.
std::string package_bytes(size_t n, uint8_t seed) {
  std::string p(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : p) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return p;
}

TEST(UpdaterVersions, OrderedAsSemanticVersions) {
  // order is the exact result wanted from compare(a, b): -1, 0 or 1. The pairs tell numeric from
  // textual order (10 is above 9, alpha.10 above alpha.2), put a pre-release below its release and
  // a numeric identifier below a word, and leave build metadata out of account.
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"0.4.0", "0.4.0", 0},
      {"0.4.1", "0.4.0", 1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.4.0-rc.1", "0.4.0", -1},
      {"0.4.0-alpha", "0.4.0-alpha.1", -1},
      {"0.4.0-alpha.2", "0.4.0-alpha.10", -1},
      {"0.4.0-1", "0.4.0-alpha", -1},
      {"0.4.0+build.7", "0.4.0", 0},
  };
  for (const Case& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare(*a, *b), c.order) << c.a << " vs " << c.b;
    // Swapping the sides must turn the sign round, so each row tests both directions.
    EXPECT_EQ(compare(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
  // Among the refused texts are leading zeros, also in a numeric pre-release part, an empty
  // pre-release and a number of twenty nines, which does not fit in 64 bits.
  for (const char* bad : {"", "0.4", "v0.5.0", "0.5.0.1", "01.0.0", "0.5.x", "0.5.0-", "0.5.0-01",
                          " 0.5.0", "0.5.0-a b", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
}

TEST(UpdaterCheck, NewerVersionIsOffered) {
  auto offer = check_for_update(config_for(serve(manifest("0.5.0", "https://x/p", "sig"))));
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer.value());
  const UpdateOffer& o = *offer.value();
  EXPECT_EQ(o.current_version, "0.4.0");
  EXPECT_EQ(o.version, "0.5.0");
  EXPECT_EQ(o.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(o.body, "Faster scans.\nFixed the crossfader.");
  EXPECT_EQ(o.url, "https://x/p");
  EXPECT_EQ(o.signature, "sig");
  // manifest gives the same bytes for the same arguments, so building it again yields exactly the
  // text that was served.
  EXPECT_EQ(o.raw_json, manifest("0.5.0", "https://x/p", "sig"));
}

TEST(UpdaterCheck, EqualOrOlderVersionIsNoOffer) {
  // 0.4.0-rc.2 comes before the running 0.4.0, and 0.4.0+rebuilt equals it, since build metadata
  // does not count.
  for (const char* version : {"0.4.0", "0.3.9", "0.4.0-rc.2", "0.4.0+rebuilt"}) {
    // No package entry is needed when nothing is offered.
    auto offer = check_for_update(
        config_for(serve(R"({"version":")" + std::string(version) + R"(","platforms":{}})")));
    ASSERT_TRUE(offer.ok()) << version << ": " << offer.error();
    EXPECT_FALSE(offer.value()) << version;
  }
}

TEST(UpdaterCheck, BadManifestsFailWithTheirReason) {
  // error is the beginning of the expected message. Where it ends in a colon and a space, the
  // parser's own words follow and are not compared. The 2000 nested arrays are properly closed, so
  // their depth is the one thing that can get them refused.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"<html>", "the update manifest is not valid JSON: "},
      {"[]", "the update manifest is not an object"},
      {R"({"platforms":{}})", "the update manifest has no `version` text"},
      {R"({"version":"next"})", "the update manifest's version \"next\" is not a semantic version"},
      {R"({"version":"0.5.0","platforms":{"windows-x86_64":{}}})",
       "the update manifest has no package for linux-x86_64"},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://x"}}})",
       "the update manifest has no `signature` text for linux-x86_64"},
      {R"({"version":"0.5.0","notes":7,"platforms":{}})",
       "the update manifest's `notes` is not a text"},
      {std::string(2000, '[') + std::string(2000, ']'), "the update manifest is not valid JSON: "},
      // The first of two equal keys would win here and the last elsewhere.
      {R"({"version":"0.5.0","version":"0.1.0","platforms":{}})",
       "the update manifest has the key `version` more than once"},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://a","url":"https://b",)"
       R"("signature":"x"}}})",
       "the update manifest has the key `url` more than once"},
  };
  for (const Case& c : cases) {
    auto offer = check_for_update(config_for(serve(c.body)));
    ASSERT_FALSE(offer.ok()) << c.body.substr(0, 40);
    EXPECT_EQ(offer.error().substr(0, c.error.size()), c.error) << offer.error();
  }
}

TEST(UpdaterFetch, RefusesWhatIsNotHttpsOrOverTheLimits) {
  // 100 * 1024 = 102400 bytes, above the manifest cap of 65536. The body is served once with its
  // length announced and once without.
  std::string big(100 * 1024, ' ');
  struct Case {
    std::string endpoint, error;
    long total_timeout_ms = 0;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(world().server.port()) + "/m.json",
       "refusing http://127.0.0.1:" + std::to_string(world().server.port()) +
           "/m.json: updates are fetched over HTTPS only"},
      {serve_with([](HttpsConnection& c) {
         // The target is plain HTTP on the same machine. The expected text shows that the redirect
         // itself was refused, as opposed to a connection that was tried and failed.
         c.respond(302, "", "Location: http://127.0.0.1:9/m.json\r\n");
       }),
       "refused a redirect away from HTTPS for the update manifest"},
      {serve_with([](HttpsConnection& c) { c.respond(404, "gone"); }),
       "the server answered HTTP 404 for the update manifest"},
      // Past the cap, announced and unannounced.
      {serve(big), "the update manifest is larger than the limit of 65536 bytes"},
      {serve_with([big](HttpsConnection& c) {
         // With no Content-Length the end of the body is the end of the connection, so the client
         // can notice the overrun only by counting what arrives.
         c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.send(big);
       }),
       "the update manifest is larger than the limit of 65536 bytes"},
      // A server that accepts and never answers.
      {serve_with([](HttpsConnection& c) { c.hang(); }), "the update manifest timed out: ", 1000},
  };
  for (const Case& c : cases) {
    UpdaterConfig config = config_for(c.endpoint);
    // Zero keeps the roomy limit of config_for. The server that hangs is the one case with a limit
    // of its own, 1000 ms.
    if (c.total_timeout_ms) config.manifest_limits.total_timeout_ms = c.total_timeout_ms;
    auto offer = check_for_update(config);
    ASSERT_FALSE(offer.ok()) << c.endpoint;
    EXPECT_EQ(offer.error().substr(0, c.error.size()), c.error) << offer.error();
  }
}

TEST(UpdaterFetch, RedirectToHttpsIsFollowed) {
  // The manifest is served first because the redirect needs its URL, which the handler below keeps
  // as a copy.
  std::string target = serve(manifest("0.5.0", "https://x/p", "sig"));
  auto offer = check_for_update(config_for(serve_with(
      [target](HttpsConnection& c) { c.respond(302, "", "Location: " + target + "\r\n"); })));
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_TRUE(offer.value());
}

TEST(UpdaterFetch, CertificateOutsideTheTrustedAuthoritiesIsRefused) {
  UpdaterConfig config = config_for(serve(manifest("0.5.0", "https://x/p", "sig")));
  config.ca_file = "";  // the system's store, which does not know the test CA
  auto offer = check_for_update(config);
  ASSERT_FALSE(offer.ok());
  // Told apart by cause: the certificate, not a time limit.
  EXPECT_EQ(offer.error().substr(0, 36), "cannot download the update manifest:") << offer.error();
  EXPECT_NE(offer.error().find("certificate"), std::string::npos) << offer.error();
}

// The bytes of a staged package, read back through its open file.
std::string staged_bytes(const StagedPackage& p) {
  // The staged file has no name to open, so it is read through its descriptor, and pread leaves
  // the file position where it was. A short read gives "?", which equals none of the packages
  // compared here.
  std::string out(p.size(), '\0');
  if (pread(p.fd(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "?";
  return out;
}

// Directory order is unspecified, hence the sort. A dot sorts before letters, so expected lists
// name the hidden files first.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A small real program of this machine, from the system.
const std::string& real_program() {
  static const std::string bytes = read_file("/bin/true");
  return bytes;
}

// The reference points into the string's own buffer, so assigning to a field patches the program's
// bytes. It holds only until the string is resized or moved.
template <class Ehdr>
Ehdr& header_of(std::string& elf) {
  return *reinterpret_cast<Ehdr*>(elf.data());
}

// The same program, made unable to start: its interpreter path names no file.
std::string program_that_cannot_exec() {
  std::string elf = real_program();
  const auto& h = header_of<Elf64_Ehdr>(elf);
  // Walks the program headers by the offset and entry size the file itself states, up to the one
  // naming the interpreter.
  for (size_t i = 0; i < h.e_phnum; ++i) {
    const auto* ph =
        reinterpret_cast<const Elf64_Phdr*>(elf.data() + h.e_phoff + i * h.e_phentsize);
    if (ph->p_type == PT_INTERP) {
      // Offset 1 skips the leading slash. One letter replaces another, so no length or offset in
      // the file changes and the ELF header stays valid. Only exec fails, because the kernel finds
      // no such interpreter.
      elf[ph->p_offset + 1] = 'X';  // "/lib64/..." becomes "/Xib64/..."
      return elf;
    }
  }
  // A non-fatal failure, since a fatal assertion cannot be used in a function that returns a
  // value.
  ADD_FAILURE() << "/bin/true has no interpreter";
  return elf;
}

// Everything one download leaves to look at. program is built from dir and so must stand after it,
// and result, declared last, is destroyed first, which lets go of the staged package before its
// folder is removed. Until the download has run, result holds an error.
struct Download {
  std::vector<std::string> events;
  test::ScratchDir dir;
  std::string program = (dir / "vesko-studio").string();
  Result<StagedPackage> result = Err("not run");
};

// Builds the offer by hand and calls download_update directly, so no manifest is involved and a
// test can pair any package with any signature. adjust changes the configuration last, after the
// defaults. The folder starts with just the old program in it, which lets a caller check for
// leftovers.
std::unique_ptr<Download> download(const std::string& package_url, const std::string& signature,
                                   const std::string& version = "0.5.0",
                                   const std::function<void(UpdaterConfig&)>& adjust = {}) {
  UpdateOffer offer;
  offer.version = version;
  offer.url = package_url;
  offer.signature = signature;
  auto d = std::make_unique<Download>();
  write_file(d->program, "old program");
  DownloadEvents events;
  // The callbacks write through this pointer. The Download lives on the heap, so its address stays
  // the same when the unique_ptr is returned.
  auto* events_of = &d->events;
  events.started = [events_of](std::optional<uint64_t> n) {
    events_of->push_back("Started " + (n ? std::to_string(*n) : std::string("?")));
  };
  // The number of chunks varies from run to run, so consecutive ones are added up in one entry.
  // After chunks of 200000 and 100000 bytes the list has the single entry "Progress 300000".
  // Chunks that came after some other event would open a new entry, so a wrong order still shows.
  events.progress = [events_of](size_t n) {
    if (events_of->empty() || !events_of->back().starts_with("Progress")) {
      events_of->push_back("Progress 0");
    }
    auto& last = events_of->back();
    // "Progress " is nine characters long, so substr(9) is the sum so far.
    last = "Progress " + std::to_string(std::stoull(last.substr(9)) + n);
  };
  events.finished = [events_of] { events_of->push_back("Finished"); };
  UpdaterConfig config = config_for("https://unused");
  if (adjust) adjust(config);
  d->result = download_update(config, offer, d->program, events);
  return d;
}

TEST(UpdaterDownload, ReportsStartedProgressAndFinished) {
  std::string package = package_bytes(300000, 1);
  std::string signature = world().key.sign(package, "timestamp:1 file:vesko-studio version:0.5.0");
  auto d = download(serve(package), signature);
  ASSERT_TRUE(d->result.ok()) << d->result.error();
  EXPECT_EQ(staged_bytes(d->result.value()), package);
  EXPECT_EQ(d->events, (std::vector<std::string>{"Started 300000", "Progress 300000", "Finished"}));
  // Streamed into an unnamed file: nothing beside the program has a name.
  EXPECT_EQ(names_in(d->dir.path()), std::vector<std::string>{"vesko-studio"});

  // Without a length the download still starts, without one.
  auto unsized = download(serve_with([package](HttpsConnection& c) {
                            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                            c.send(package);
                          }),
                          signature);
  ASSERT_TRUE(unsized->result.ok()) << unsized->result.error();
  EXPECT_EQ(unsized->events,
            (std::vector<std::string>{"Started ?", "Progress 300000", "Finished"}));
}

TEST(UpdaterDownload, SignatureChecks) {
  std::string package = package_bytes(70000, 2);
  std::string good = world().key.sign(package, "timestamp:2 version:0.5.0");
  std::string legacy = world().key.sign(package, "version:0.5.0", true);
  // Undoes the outer base64 and gives the text of the signature file, so that a case can alter it
  // and encode it again. The buffer starts as long as the input, more than the decoded text needs,
  // and is cut to the decoded length.
  auto sig_file = [](const std::string& b64) {
    std::string text(b64.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), b64.data(),
                      b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    text.resize(len);
    return text;
  };
  std::string tampered_comment = sig_file(good);
  // Only the trusted comment changes, and its length stays the same. The signature over the
  // package still fits, so the global signature is what must give the change away.
  tampered_comment.replace(tampered_comment.find("timestamp:2"), 11, "timestamp:3");
  std::string flipped = package;
  // A single flipped bit in the middle of the package.
  flipped[flipped.size() / 2] ^= 1;

  struct Case {
    std::string name, served, signature, error;
  } cases[] = {
      {"prehashed", package, good, ""},
      {"legacy", package, legacy, ""},
      {"tampered package", flipped, good, "the update package does not match its signature"},
      {"tampered legacy package", flipped, legacy,
       "the update package does not match its signature"},
      {"wrong key id", package, world().other.sign(package, "version:0.5.0"),
       "the update was signed with another key (key id "},
      {"tampered trusted comment", package, base64(tampered_comment),
       "the update signature's trusted comment does not match its global signature"},
      {"truncated signature", package, base64(sig_file(good).substr(0, 150)),
       "the update signature is malformed: "},
      {"signature not base64", package, "%%%", "the update signature is malformed: not base64"},
  };
  for (const Case& c : cases) {
    auto d = download(serve(c.served), c.signature);
    // An empty error marks the cases that must succeed: both the prehashed and the legacy form of
    // signature are accepted under the default configuration.
    if (c.error.empty()) {
      EXPECT_TRUE(d->result.ok()) << c.name << ": " << d->result.error();
    } else {
      ASSERT_FALSE(d->result.ok()) << c.name;
      EXPECT_EQ(d->result.error().substr(0, c.error.size()), c.error) << c.name;
      // After a refusal the folder holds just the program again, with no part of the package under
      // any name.
      EXPECT_EQ(names_in(d->dir.path()), std::vector<std::string>{"vesko-studio"}) << c.name;
    }
  }
}

// The version is part of what is signed: the unsigned manifest can't roll anyone
// back. Every refusal comes before the package is asked for.
TEST(UpdaterDownload, SignedVersionMustBeTheOfferedNewerOne) {
  std::string package = package_bytes(50000, 6);
  // Shared with the handler, which stays registered on the server after this test is over. It is
  // atomic because the server may count while the test reads.
  auto fetched = std::make_shared<std::atomic<int>>(0);
  std::string url = serve_with([package, fetched](HttpsConnection& c) {
    ++*fetched;
    c.respond(200, package);
  });
  // comment is what gets signed and offered is what the unsigned manifest claims. Fields may be
  // separated by spaces or tabs and are matched by their whole name, so "subversion:0.5.0" does
  // not count as a version.
  struct Case {
    std::string name, comment, offered, error;
  } cases[] = {
      {"an older release offered as newer", "timestamp:1\tversion:0.3.0", "0.5.0",
       "the update package is signed as version 0.3.0, but the manifest offers 0.5.0"},
      {"another newer release", "version:0.6.0 file:vesko-studio", "0.5.0",
       "the update package is signed as version 0.6.0, but the manifest offers 0.5.0"},
      {"no version", "timestamp:1 file:vesko-studio", "0.5.0",
       "the update signature names no version (its trusted comment has no single `version:` "
       "field)"},
      {"two versions", "version:0.5.0 version:0.3.0", "0.5.0",
       "the update signature names no version"},
      {"prefix of another field", "subversion:0.5.0", "0.5.0",
       "the update signature names no version"},
      {"older, offered as itself", "version:0.3.0", "0.3.0",
       "the update package is version 0.3.0, which is not newer than the running 0.4.0"},
      {"the running version", "version:0.4.0", "0.4.0",
       "the update package is version 0.4.0, which is not newer than the running 0.4.0"},
  };
  for (const Case& c : cases) {
    // Each comment is signed with the right key, so the signature itself is in order and the
    // version rule alone can refuse the package.
    auto d = download(url, world().key.sign(package, c.comment), c.offered);
    ASSERT_FALSE(d->result.ok()) << c.name;
    EXPECT_EQ(d->result.error().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_TRUE(d->events.empty()) << c.name;
  }
  EXPECT_EQ(*fetched, 0);
  auto good = download(url, world().key.sign(package, "version:0.5.0"));
  EXPECT_TRUE(good->result.ok()) << good->result.error();
  // The same URL does count a request once the version fits, which shows that the zero above did
  // not come from a route that fails to count.
  EXPECT_EQ(*fetched, 1);
}

TEST(UpdaterDownload, StallOverrunAndDeadlineFail) {
  // 5 << 20 = 5242880 bytes, above the package cap of 4194304.
  std::string package = package_bytes(5 << 20, 3);
  std::string signature = world().key.sign(package, "big version:0.5.0");
  // Used with a body of 3 << 20 = 3145728 bytes, which is under the general cap but over the
  // legacy cap of 2097152 set by that case. The body is not the one signed here, but its size ends
  // the download before that could matter.
  std::string legacy_signature = world().key.sign(package, "big version:0.5.0", true);
  // A server that drips the body faster than the stall rule forever: only the
  // deadline can end it, however slow the machine.
  auto drip = [](std::string head) {
    // Sends 2048 bytes about every 20 ms, near 100 kB a second and far above the stall limit of 1
    // byte a second. At that pace the announced 4000000 bytes would need some 39 seconds. The loop
    // ends when the client hangs up and send fails.
    return [head](HttpsConnection& c) {
      if (!c.send(head)) return;
      while (c.send(std::string(2048, 'x'))) usleep(20 * 1000);
    };
  };
  auto tight = [](long stall_seconds) {
    return [stall_seconds](UpdaterConfig& c) { c.package_limits.stall_seconds = stall_seconds; };
  };
  // With 4000000 bytes announced, the deadline is 500 ms plus about 4 ms for the length. With no
  // length it is the 500 ms for unknown sizes. The message gives both as 1 s.
  auto deadline = [](UpdaterConfig& c) {
    c.package_limits.deadline_base_ms = 500;
    c.package_limits.deadline_bytes_per_s = 1ull << 30;
    c.package_limits.deadline_unknown_ms = 500;
  };
  struct Case {
    std::string name, url, signature, error;
    std::function<void(UpdaterConfig&)> adjust;
  } cases[] = {
      {"stall mid-body", serve_with([](HttpsConnection& c) {
         // Announces 100000 bytes, sends 1000 and then falls silent with the connection open, so
         // the stall rule has to end it.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         c.send(std::string(1000, 'x'));
         c.hang();
       }),
       signature, "the update package timed out: ", tight(1)},
      {"drip-fed with a length",
       serve_with(drip("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n")), signature,
       "the update package did not arrive within its deadline of 1 s", deadline},
      {"drip-fed without a length",
       serve_with(drip("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")), signature,
       "the update package did not arrive within its deadline of 1 s", deadline},
      {"announced past the cap",
       serve(package),
       signature,
       "the update package is larger than the limit of 4194304 bytes",
       {}},
      {"unannounced past the cap",
       serve_with([package](HttpsConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.send(package);
       }),
       signature,
       "the update package is larger than the limit of 4194304 bytes",
       {}},
      {"legacy past its lower cap", serve(package_bytes(3 << 20, 3)), legacy_signature,
       "the update package is larger than the limit of 2097152 bytes",
       [](UpdaterConfig& c) { c.legacy_max_bytes = 2 << 20; }},
      {"plain HTTP package",
       "http://127.0.0.1:9/p",
       signature,
       "refusing http://127.0.0.1:9/p: updates are fetched over HTTPS only",
       {}},
  };
  for (const Case& c : cases) {
    auto d = download(c.url, c.signature, "0.5.0", c.adjust);
    ASSERT_FALSE(d->result.ok()) << c.name;
    EXPECT_EQ(d->result.error().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(names_in(d->dir.path()), std::vector<std::string>{"vesko-studio"}) << c.name;
  }
}

TEST(UpdaterDownload, DeadlineGrowsWithTheAnnouncedLength) {
  // The deadline is the base plus the announced length divided by the rate. Ten times 64 KiB at 64
  // KiB a second adds 10 s, giving 130000 ms; 42 MiB adds 672 s. An announced length of 0 gets the
  // base alone, while no announced length gets the separate value for unknown sizes.
  FetchLimits limits{.deadline_base_ms = 120000,
                     .deadline_bytes_per_s = 64 * 1024,
                     .deadline_unknown_ms = 3600000};
  EXPECT_EQ(transfer_deadline_ms(limits, std::nullopt), 3600000);
  EXPECT_EQ(transfer_deadline_ms(limits, 0), 120000);
  EXPECT_EQ(transfer_deadline_ms(limits, 64 * 1024 * 10), 130000);
  EXPECT_EQ(transfer_deadline_ms(limits, 42ull << 20), 120000 + 672000);
  EXPECT_EQ(transfer_deadline_ms(FetchLimits{}, 1000), 0);  // none set: none
}

TEST(UpdaterDownload, WrongBuiltInKeyOrUnreadableSignatureFailsBeforeFetching) {
  test::ScratchDir dir;
  UpdaterConfig config = config_for("https://unused");
  // Well-formed base64 whose second line is too short for a key, so the complaint is about the key
  // line and not about the encoding.
  config.pubkey = base64("untrusted comment: nothing\nAAAA\n");
  UpdateOffer offer;
  // Plain HTTP, which the download would refuse with a message of its own. Getting the messages
  // about the key and the signature instead shows that those are examined first.
  offer.url = "http://never.fetched/";
  offer.version = "0.5.0";
  offer.signature = world().key.sign("x", "version:0.5.0");
  auto r = download_update(config, offer, (dir / "vesko-studio").string(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the update key is not a minisign public key: the key line is not an Ed25519 key");

  config.pubkey = world().key.pubkey;
  offer.signature = "%%%";
  bool started = false;
  DownloadEvents events;
  events.started = [&](std::optional<uint64_t>) { started = true; };
  // The key is now good and the signature is not. The started callback must stay silent, since the
  // signature has to be readable before anything is asked of the server.
  r = download_update(config, offer, (dir / "vesko-studio").string(), events);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the update signature is malformed: not base64");
  EXPECT_FALSE(started);
}

// Sets or clears a file's immutable flag; false where the file system has none.
bool set_immutable(const fs::path& file, bool on) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // Reads the flags, changes one bit and writes them back, so the file's other flags survive. If
  // reading fails, nothing is written.
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// A program file this user cannot replace, or one that dpkg says a package
// installed, is left to the package manager: the answer comes before anything
// is fetched, and nothing beside the program changes. Root, whom modes do not
// stop, meets an immutable file and the package's files (in a folder whose name
// dpkg-query would read as a pattern); the modes are met as nobody.
TEST(UpdaterDownload, ProgramThePackageManagerLooksAfterIsLeftToIt) {
  auto requests = std::make_shared<std::atomic<int>>(0);
  const std::string package = real_program();
  UpdateOffer offer;
  offer.version = "0.5.0";
  offer.url = serve_with([requests, package](HttpsConnection& c) {
    ++*requests;
    c.respond(200, package);
  });
  offer.signature = world().key.sign(package, "timestamp:1 version:0.5.0");

  // Modes is refused by file permissions, Immutable by the file flag and Listed by the answer of
  // the package query. Replaceable is the counter-example that must go through, so that a check
  // refusing everything would be noticed.
  enum class Way { Modes, Immutable, Listed, Replaceable };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"a root-owned program in a root-owned folder, as nobody", Way::Modes},
      {"an immutable program, as root", Way::Immutable},
      {"a program in the package's file list, as root", Way::Listed},
      {"a program of this user's own, not listed", Way::Replaceable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir scratch;
    const fs::path dir = scratch / (c.way == Way::Listed ? "bin [*?\\]" : "bin");
    fs::create_directory(dir);
    // The scratch folder and the one in it are opened to other users for reading and passing
    // through, so that the child running as nobody reaches the program but cannot write beside it.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const fs::path program = dir / "vesko-studio";
    write_file(program, "old program");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    UpdaterConfig config = config_for("https://unused");
    config.package_query = test::fake_dpkg(
        scratch.path(), c.way == Way::Listed ? std::vector{program} : std::vector<fs::path>{});
    bool started = false;
    DownloadEvents events;
    events.started = [&](std::optional<uint64_t>) { started = true; };
    // The message names the canonical path, so the expectation resolves links in the same way.
    const std::string managed = "this program (" + fs::canonical(program).string() +
                                ") is managed by the system's package manager — install the new "
                                "version with the package manager";
    const auto before = names_in(dir);
    const int requests_before = *requests;

    if (c.way == Way::Modes) {
      // Dropping root cannot be undone, so it is done in a child process, whose result comes back
      // as its exit status. _exit keeps the child from running the parent's exit handlers and the
      // rest of the tests.
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        auto r = download_update(config, offer, program.string(), events);
        _exit(!r.ok() && r.error() == managed && !started ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong outcome, 2: could not drop root";
    } else if (c.way == Way::Replaceable) {
      auto r = download_update(config, offer, program.string(), events);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(started);
      EXPECT_EQ(*requests, requests_before + 1);
      // The checks after the branches expect that no request was made, which does not hold for
      // this case.
      continue;
    } else {
      if (c.way == Way::Immutable && !set_immutable(program, true)) {
        std::printf("no immutable files on this file system: case left out\n");
        continue;
      }
      auto r = download_update(config, offer, program.string(), events);
      if (c.way == Way::Immutable) {
        // The flag is cleared before the outcome is checked. A failing ASSERT would otherwise
        // leave a file that the scratch folder's clean-up cannot delete.
        ASSERT_TRUE(set_immutable(program, false));
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), managed);
      EXPECT_FALSE(started);
    }
    // The server runs in the parent, so this counter would also show a request made by the child.
    EXPECT_EQ(*requests, requests_before);
    EXPECT_EQ(read_file(program), "old program");
    EXPECT_EQ(names_in(dir), before);
  }
}

// The page's hourly check for a program a package installed: no manifest is
// fetched and no update offered, and standard error says why once. The same
// check for a program of this user's own is offered the newer version.
TEST(UpdaterCheck, AProgramAPackageInstalledIsOfferedNothingAndSaysWhyOnce) {
  auto requests = std::make_shared<std::atomic<int>>(0);
  const std::string text = manifest("0.5.0", "https://unused/vesko-studio", "x");
  const std::string endpoint = serve_with([requests, text](HttpsConnection& c) {
    ++*requests;
    c.respond(200, text);
  });
  test::ScratchDir dir;
  const fs::path managed = dir / "usr-bin" / "vesko-studio";
  const fs::path own = dir / "home-bin" / "vesko-studio";
  for (const fs::path& p : {managed, own}) {
    fs::create_directories(p.parent_path());
    write_file(p, "program");
  }
  UpdaterConfig config = config_for(endpoint);
  config.package_query = test::fake_dpkg(dir.path(), {managed});

  // One object serves all the runs below, so the reason being given once is tested across repeated
  // checks.
  ProgramUpdateCheck check;
  testing::internal::CaptureStderr();
  for (int hour = 0; hour < 3; ++hour) {
    auto r = check.run(config, managed.string());
    // A managed program is a successful check without an offer, not an error.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r.value()) << "hour " << hour;
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(*requests, 0);
  EXPECT_EQ(said, "[update] no updates are looked for: this program (" +
                      fs::canonical(managed).string() +
                      ") is managed by the system's package manager — install the new version "
                      "with the package manager\n");

  // With an empty program path there is no file to ask the package query about, and the newer
  // version is offered just as for a program of the user's own.
  for (const std::string& program : {own.string(), std::string()}) {
    SCOPED_TRACE(program.empty() ? "the running program unnamed" : "a program of the user's own");
    const int before = *requests;
    testing::internal::CaptureStderr();
    auto r = check.run(config, program);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r.value());
    EXPECT_EQ(r.value()->version, "0.5.0");
    EXPECT_EQ(*requests, before + 1);
  }
}

// Stages bytes without a download or signature, for the tests that begin at the install. Failures
// are thrown because ASSERT cannot be used in a function returning a value; GoogleTest reports the
// exception as a failure of the test.
StagedPackage staged(const fs::path& program, std::string_view bytes) {
  auto p = StagedPackage::create(program.string());
  if (!p.ok()) throw std::runtime_error(p.error());
  if (!p.value().append(bytes).ok()) throw std::runtime_error("cannot stage");
  return std::move(p.value());
}

TEST(UpdaterInstall, ReplacesTheProgramWholeKeepingThePreviousUntilTheNextStart) {
  test::ScratchDir dir;
  fs::path program = dir / "vesko-studio";
  write_file(program, "old program");
  // An unusual mode, so that a default given to the new file would not pass for the old one's.
  chmod(program.c_str(), 0751);
  StagedPackage package = staged(program, real_program());
  ASSERT_TRUE(install_program(program.string(), package).ok());
  EXPECT_EQ(read_file(program), real_program());
  struct stat st;
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".vesko-studio.previous", "vesko-studio"}));
  EXPECT_EQ(read_file(dir / ".vesko-studio.previous"), "old program");
  clean_update_leftovers(program.string());  // the new program is up
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vesko-studio"});
}

// What the whole flow makes of a validly signed package: manifest, download,
// install. The program file must be untouched by every refusal.
Result<void> update_with(const fs::path& program, const std::string& offered,
                         const std::string& package, const std::string& comment) {
  // The package is served first, since the manifest has to carry its URL and signature. Both come
  // from the right key, which leaves the version and the kind of file as grounds for refusal.
  std::string manifest_text = manifest(offered, serve(package), world().key.sign(package, comment));
  auto offer = check_for_update(config_for(serve(manifest_text)));
  if (!offer.ok()) return std::move(offer).take_error();
  if (!offer.value()) return Err("no offer");
  auto d = download_update(config_for("https://unused"), *offer.value(), program.string(), {});
  if (!d.ok()) return std::move(d).take_error();
  return install_program(program.string(), d.value());
}

TEST(UpdaterInstall, OnlyTheOfferedReleaseAndAProgramForThisMachineReplaceTheProgram) {
  std::string other_machine = real_program();
  // Names whichever of the two machines this is not, so the case works on both. Like the 32-bit
  // and object-file variants below, it differs from the real program in a single header field, so
  // each case tests one check.
  header_of<Elf64_Ehdr>(other_machine).e_machine =
      kPlatform == "linux-aarch64" ? EM_X86_64 : EM_AARCH64;
  std::string thirty_two = real_program();
  thirty_two[EI_CLASS] = ELFCLASS32;
  std::string object_file = real_program();
  header_of<Elf64_Ehdr>(object_file).e_type = ET_REL;
  const std::string refused = "the update package is not a program for this machine: ";
  // The 20 bytes in the last case hold the ELF magic, the type and the machine, but not the whole
  // 64-byte header. A check that looked at the magic alone would let them through.
  struct Case {
    std::string name, offered, package, comment, error;
  } cases[] = {
      {"an older release offered as newer", "0.5.0", real_program(), "version:0.3.0",
       "the update package is signed as version 0.3.0, but the manifest offers 0.5.0"},
      {"a signed version that differs", "0.5.0", real_program(), "version:0.5.1",
       "the update package is signed as version 0.5.1, but the manifest offers 0.5.0"},
      {"a text file", "0.5.0", "a signed text, 26 bytes.\n\n", "version:0.5.0",
       refused + "it is not an ELF file"},
      {"a shell script", "0.5.0", "#!/bin/sh\nexec /bin/true \"$@\"\n", "version:0.5.0",
       refused + "it is not an ELF file"},
      {"an ELF program for another machine", "0.5.0", other_machine, "version:0.5.0",
       refused + "it is an ELF file for another machine"},
      {"a 32-bit ELF program", "0.5.0", thirty_two, "version:0.5.0",
       refused + "it is an ELF file for another machine"},
      {"an ELF object file", "0.5.0", object_file, "version:0.5.0",
       refused + "it is not an executable"},
      {"the first bytes of a program", "0.5.0", real_program().substr(0, 20), "version:0.5.0",
       refused + "it is not an ELF file"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    fs::path program = dir / "vesko-studio";
    std::string old_program = package_bytes(100000, 7);
    write_file(program, old_program);
    auto r = update_with(program, c.offered, c.package, c.comment);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(read_file(program), old_program) << c.name;
    // No previous copy may be there either: a refused package must be turned away before the old
    // program is set aside.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vesko-studio"}) << c.name;
  }
  test::ScratchDir dir;
  fs::path program = dir / "vesko-studio";
  write_file(program, "old program");
  // The same path with a fitting program and version succeeds, so the refusals above are not due
  // to the set-up.
  auto r = update_with(program, "0.5.0", real_program(), "timestamp:9\tversion:0.5.0");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(program), real_program());
}

TEST(UpdaterInstall, KeepsOwnerGroupCapabilitiesAndExtendedAttributes) {
  test::ScratchDir dir;
  fs::path program = dir / "vesko-studio";
  write_file(program, "old program");
  // The owner is set before the capability because Linux drops file capabilities when the owner
  // changes. An install that carries both over has to keep the same order.
  ASSERT_EQ(chown(program.c_str(), 1000, 1000), 0);
  ASSERT_EQ(chmod(program.c_str(), 0750), 0);
  // cap_sys_nice+ep, as setcap writes it.
  uint32_t caps[5] = {0x02000001u, 1u << 23, 0, 0, 0};
  ASSERT_EQ(setxattr(program.c_str(), "security.capability", caps, sizeof caps, 0), 0)
      << std::strerror(errno);
  ASSERT_EQ(setxattr(program.c_str(), "user.vesko.note", "kept", 4, 0), 0) << std::strerror(errno);

  StagedPackage package = staged(program, real_program());
  auto r = install_program(program.string(), package);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(read_file(program), real_program());
  struct stat st;
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  uint32_t got[5] = {};
  // getxattr returns the size of the value: five 32-bit words make 20 bytes.
  EXPECT_EQ(getxattr(program.c_str(), "security.capability", got, sizeof got), 20);
  EXPECT_EQ(std::memcmp(got, caps, sizeof caps), 0);
  char note[16] = {};
  // The value was stored as four bytes without an ending NUL. The zeroed buffer supplies it for
  // the string comparison.
  EXPECT_EQ(getxattr(program.c_str(), "user.vesko.note", note, sizeof note), 4);
  EXPECT_STREQ(note, "kept");
}

// SIGKILL at each instant of an install, in a child process: the folder then holds
// the old or the new program, at most the previous one kept beside it, and after
// the next start's clean-up only the program.
TEST(UpdaterInstall, KilledAtAnyInstantLeavesTheOldOrTheNewProgram) {
  const std::string old_program = package_bytes(200000, 4);
  // Starts with a real program so that it passes as an executable for this machine. The bytes
  // added behind it make the file large and easy to tell from the old one.
  const std::string new_program = real_program() + package_bytes(300000, 5);
  // After MidWrite the values follow InstallStep one behind: the step numbered s matches the value
  // s + 1, so Linked, which is 3, fires at step 2. A step added to or moved in InstallStep must be
  // matched here.
  enum class At { MidWrite, Written, PreviousKept, Linked, Renamed };
  struct Case {
    At at;
    bool is_new;
    std::vector<std::string> left;
  } cases[] = {
      {At::MidWrite, false, {"vesko-studio"}},
      {At::Written, false, {"vesko-studio"}},
      {At::PreviousKept, false, {".vesko-studio.previous", "vesko-studio"}},
      // The whole new file has a hidden name for the instant before the rename.
      {At::Linked, false, {".vesko-studio.previous", ".vesko-studio.update-*", "vesko-studio"}},
      {At::Renamed, true, {".vesko-studio.previous", "vesko-studio"}},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    fs::path program = dir / "vesko-studio";
    write_file(program, old_program);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto p = StagedPackage::create(program.string());
      if (!p.ok()) _exit(2);
      if (c.at == At::MidWrite) {
        (void)p.value().append(std::string_view(new_program).substr(0, new_program.size() / 2));
        // SIGKILL runs no destructor or handler in the child. The half-written file disappears
        // because it has no name and the kernel closes its last descriptor.
        raise(SIGKILL);
      }
      if (!p.value().append(new_program).ok()) _exit(2);
      (void)install_program(program.string(), p.value(), [&c](InstallStep s) {
        if (static_cast<int>(s) + 1 == static_cast<int>(c.at)) raise(SIGKILL);
      });
      // Reached only when the kill did not happen. The parent then sees a normal exit and fails
      // the check for SIGKILL.
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(read_file(program), c.is_new ? new_program : old_program);
    std::vector<std::string> left = names_in(dir.path());
    for (std::string& name : left) {
      // The rest of this hidden name differs from run to run, so it is replaced by a star to match
      // the table.
      if (name.starts_with(".vesko-studio.update-")) name = ".vesko-studio.update-*";
    }
    EXPECT_EQ(left, c.left);
    if (c.at >= At::PreviousKept) {
      EXPECT_EQ(read_file(dir / ".vesko-studio.previous"), old_program);
    }
    // Stands in for the next start of the program and must tidy up after whichever instant the
    // kill hit.
    clean_update_leftovers(program.string());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vesko-studio"});
  }
}

// A new program that can't start: the restart puts the previous one back and
// starts it.
TEST(UpdaterInstall, NewProgramThatCannotStartIsReplacedByThePreviousOne) {
  test::ScratchDir dir;
  fs::path program = dir / "vesko-studio";
  fs::path started = dir / "started";
  // The old program is a script that writes the path it was started by into a file, which proves
  // both that it ran and under which name.
  const std::string old_program = "#!/bin/sh\necho \"$0\" > '" + started.string() + "'\n";
  write_file(program, old_program);
  chmod(program.c_str(), 0755);
  // The patched program still has a sound ELF header, so the install accepts it and the failure
  // comes when it is started.
  StagedPackage package = staged(program, program_that_cannot_exec());
  ASSERT_TRUE(install_program(program.string(), package).ok());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The restart waits for its caller to go away, so a child makes the call and exits. Its status
    // of 0 says that the restart was arranged, not yet that a program runs.
    auto r = start_after_exit(program.string(), {program.string()},
                              previous_program_path(program.string()));
    _exit(r.ok() ? 0 : 1);  // the waiter goes on once this process is gone
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A safety bound only: the old program writes its mark as soon as it runs.
  for (int i = 0; i < 1200 && !fs::exists(started); ++i) usleep(50 * 1000);
  ASSERT_TRUE(fs::exists(started));
  EXPECT_EQ(read_file(started), program.string() + "\n");
  EXPECT_EQ(read_file(program), old_program);
  // The hidden previous copy is gone, having been put back in the program's place.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"started", "vesko-studio"}));

  // A new file that is not executable at all is put back at once, with the reason.
  write_file(dir / ".vesko-studio.previous", old_program);
  chmod((dir / ".vesko-studio.previous").c_str(), 0755);
  chmod(program.c_str(), 0644);
  pid_t nobody = fork();  // root may run anything: the check runs as nobody
  ASSERT_GE(nobody, 0);
  if (nobody == 0) {
    // Done while still root: putting the previous program back changes names in this folder, which
    // nobody may do only with write permission on it.
    chmod(dir.path().c_str(), 0777);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto r = start_after_exit(program.string(), {program.string()},
                              previous_program_path(program.string()));
    std::string expected = "cannot restart: " + program.string() +
                           ": Permission denied; the previous program was put back";
    _exit(!r.ok() && r.error() == expected ? 0 : 1);
  }
  ASSERT_EQ(waitpid(nobody, &status, 0), nobody);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong outcome, 2: could not drop root";
  EXPECT_EQ(read_file(program), old_program);
}

TEST(UpdaterInstall, UnwritableFolderOrMissingProgramFailsClearly) {
  test::ScratchDir dir;
  fs::path program = dir / "vesko-studio";
  write_file(program, "old program");
  // Others may enter the folder but not create files in it, which is what staging beside the
  // program needs.
  chmod(dir.path().c_str(), 0755);
  // Tests run as root, whom modes do not stop: the install runs as nobody.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // Staging fails straight away, so a user who may not write there learns it before any package
    // bytes are stored.
    auto r = StagedPackage::create(program.string());
    std::string expected =
        "cannot install the update: " + dir.path().string() + "/: Permission denied";
    _exit(!r.ok() && r.error() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong outcome, 2: could not drop root";
  EXPECT_EQ(read_file(program), "old program");

  // This package is staged properly, as root. The install is then pointed at a name that does not
  // exist, so the missing program is the one reason left for it to fail.
  StagedPackage package = staged(program, real_program());
  auto missing = install_program((dir / "file-not-there").string(), package);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot install the update: " + (dir / "file-not-there").string() +
                                 ": No such file or directory");
}

}  // namespace
}  // namespace vesko::update
