// The updater against a local HTTPS server with a CA made here, and packages
// signed here with minisign.
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/json.hpp"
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

struct World {
  test::ScratchDir dir;
  test::TestPki pki{dir.path()};
  test::HttpsServer server{pki};
  MinisignSigner key{dir.path(), "maker"};
  MinisignSigner other{dir.path(), "other"};
};

World& world() {
  static World w;
  return w;
}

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
  world().server.route(path, [body = std::move(body), headers](HttpsConnection& c) {
    c.respond(200, body, headers);
  });
  return world().server.url(path);
}

std::string serve_with(std::function<void(HttpsConnection&)> handler) {
  static int n = 0;
  std::string path = "/h" + std::to_string(++n);
  world().server.route(path, std::move(handler));
  return world().server.url(path);
}

UpdaterConfig config_for(const std::string& endpoint) {
  UpdaterConfig c;
  c.endpoint = endpoint;
  c.pubkey = world().key.pubkey;
  c.current_version = "0.4.0";
  c.ca_file = world().pki.ca_file;
  c.manifest_limits = {
      .max_bytes = 64 * 1024, .connect_timeout_ms = 2000, .total_timeout_ms = 1500};
  c.package_limits = {.max_bytes = 4 << 20,
                      .connect_timeout_ms = 2000,
                      .stall_bytes_per_s = 1024,
                      .stall_seconds = 1};
  return c;
}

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
    EXPECT_EQ(compare(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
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
  EXPECT_EQ(o.raw_json, manifest("0.5.0", "https://x/p", "sig"));
}

TEST(UpdaterCheck, EqualOrOlderVersionIsNoOffer) {
  for (const char* version : {"0.4.0", "0.3.9", "0.4.0-rc.2", "0.4.0+rebuilt"}) {
    // No package entry is needed when nothing is offered.
    auto offer = check_for_update(
        config_for(serve(R"({"version":")" + std::string(version) + R"(","platforms":{}})")));
    ASSERT_TRUE(offer.ok()) << version << ": " << offer.error();
    EXPECT_FALSE(offer.value()) << version;
  }
}

TEST(UpdaterCheck, BadManifestsFailWithTheirReason) {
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
  };
  for (const Case& c : cases) {
    auto offer = check_for_update(config_for(serve(c.body)));
    ASSERT_FALSE(offer.ok()) << c.body.substr(0, 40);
    EXPECT_EQ(offer.error().substr(0, c.error.size()), c.error) << offer.error();
  }
}

TEST(UpdaterFetch, RefusesWhatIsNotHttpsOrOverTheLimits) {
  std::string big(100 * 1024, ' ');
  struct Case {
    std::string endpoint, error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(world().server.port()) + "/m.json",
       "refusing http://127.0.0.1:" + std::to_string(world().server.port()) +
           "/m.json: updates are fetched over HTTPS only"},
      {serve_with([](HttpsConnection& c) {
         c.respond(302, "", "Location: http://127.0.0.1:9/m.json\r\n");
       }),
       "refused a redirect away from HTTPS for the update manifest"},
      {serve_with([](HttpsConnection& c) { c.respond(404, "gone"); }),
       "the server answered HTTP 404 for the update manifest"},
      // Past the cap, announced and unannounced.
      {serve(big), "the update manifest is larger than the limit of 65536 bytes"},
      {serve_with([big](HttpsConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.send(big);
       }),
       "the update manifest is larger than the limit of 65536 bytes"},
      // A server that accepts and never answers.
      {serve_with([](HttpsConnection& c) { c.hang(); }), "the update manifest timed out: "},
  };
  for (const Case& c : cases) {
    auto offer = check_for_update(config_for(c.endpoint));
    ASSERT_FALSE(offer.ok()) << c.endpoint;
    EXPECT_EQ(offer.error().substr(0, c.error.size()), c.error) << offer.error();
  }
}

TEST(UpdaterFetch, RedirectToHttpsIsFollowed) {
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
  EXPECT_EQ(offer.error().substr(0, 36), "cannot download the update manifest:");
}

struct Download {
  std::vector<std::string> events;
  Result<std::string> result = Err("not run");
};

Download download(const std::string& package_url, const std::string& signature) {
  UpdateOffer offer;
  offer.version = "0.5.0";
  offer.url = package_url;
  offer.signature = signature;
  Download d;
  DownloadEvents events;
  events.started = [&](std::optional<uint64_t> n) {
    d.events.push_back("Started " + (n ? std::to_string(*n) : std::string("?")));
  };
  events.progress = [&](size_t n) {
    if (d.events.empty() || !d.events.back().starts_with("Progress")) {
      d.events.push_back("Progress 0");
    }
    auto& last = d.events.back();
    last = "Progress " + std::to_string(std::stoull(last.substr(9)) + n);
  };
  events.finished = [&] { d.events.push_back("Finished"); };
  d.result = download_update(config_for("https://unused"), offer, events);
  return d;
}

TEST(UpdaterDownload, ReportsStartedProgressAndFinished) {
  std::string package = package_bytes(300000, 1);
  std::string signature = world().key.sign(package, "timestamp:1 file:vesko-studio");
  Download d = download(serve(package), signature);
  ASSERT_TRUE(d.result.ok()) << d.result.error();
  EXPECT_EQ(d.result.value(), package);
  EXPECT_EQ(d.events, (std::vector<std::string>{"Started 300000", "Progress 300000", "Finished"}));

  // Without a length the download still starts, without one.
  Download unsized = download(serve_with([package](HttpsConnection& c) {
                                c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                                c.send(package);
                              }),
                              signature);
  ASSERT_TRUE(unsized.result.ok()) << unsized.result.error();
  EXPECT_EQ(unsized.events, (std::vector<std::string>{"Started ?", "Progress 300000", "Finished"}));
}

TEST(UpdaterDownload, SignatureChecks) {
  std::string package = package_bytes(70000, 2);
  std::string good = world().key.sign(package, "timestamp:2 file:vesko-studio");
  auto sig_file = [](const std::string& b64) {
    std::string text(b64.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), b64.data(),
                      b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    text.resize(len);
    return text;
  };
  std::string tampered_comment = sig_file(good);
  tampered_comment.replace(tampered_comment.find("timestamp:2"), 11, "timestamp:3");
  std::string flipped = package;
  flipped[flipped.size() / 2] ^= 1;

  struct Case {
    std::string name, served, signature, error;
  } cases[] = {
      {"prehashed", package, good, ""},
      {"legacy", package, world().key.sign(package, "legacy", true), ""},
      {"tampered package", flipped, good, "the update package does not match its signature"},
      {"tampered legacy package", flipped, world().key.sign(package, "legacy", true),
       "the update package does not match its signature"},
      {"wrong key id", package, world().other.sign(package, "other"),
       "the update was signed with another key (key id "},
      {"tampered trusted comment", package, base64(tampered_comment),
       "the update signature's trusted comment does not match its global signature"},
      {"truncated signature", package, base64(sig_file(good).substr(0, 150)),
       "the update signature is malformed: "},
      {"signature not base64", package, "%%%", "the update signature is malformed: not base64"},
  };
  for (const Case& c : cases) {
    Download d = download(serve(c.served), c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(d.result.ok()) << c.name << ": " << d.result.error();
    } else {
      ASSERT_FALSE(d.result.ok()) << c.name;
      EXPECT_EQ(d.result.error().substr(0, c.error.size()), c.error) << c.name;
    }
  }
}

TEST(UpdaterDownload, StallAndOverrunFail) {
  std::string package = package_bytes(5 << 20, 3);
  std::string signature = world().key.sign(package, "big");
  struct Case {
    std::string name, url, error;
  } cases[] = {
      {"stall mid-body", serve_with([](HttpsConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         c.send(std::string(1000, 'x'));
         c.hang();
       }),
       "the update package timed out: "},
      {"announced past the cap", serve(package),
       "the update package is larger than the limit of 4194304 bytes"},
      {"unannounced past the cap", serve_with([package](HttpsConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.send(package);
       }),
       "the update package is larger than the limit of 4194304 bytes"},
      {"plain HTTP package", "http://127.0.0.1:9/p",
       "refusing http://127.0.0.1:9/p: updates are fetched over HTTPS only"},
  };
  for (const Case& c : cases) {
    Download d = download(c.url, signature);
    ASSERT_FALSE(d.result.ok()) << c.name;
    EXPECT_EQ(d.result.error().substr(0, c.error.size()), c.error) << c.name;
  }
}

TEST(UpdaterDownload, WrongBuiltInKeyFailsBeforeFetching) {
  UpdaterConfig config = config_for("https://unused");
  config.pubkey = base64("untrusted comment: nothing\nAAAA\n");
  UpdateOffer offer;
  offer.url = "http://never.fetched/";
  auto r = download_update(config, offer, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the update key is not a minisign public key: the key line is not an Ed25519 key");
}

TEST(UpdaterInstall, ReplacesTheProgramWholeWithItsMode) {
  test::ScratchDir dir;
  fs::path program = dir / "vesko-studio";
  write_file(program, "old program");
  chmod(program.c_str(), 0751);
  ASSERT_TRUE(install_program(program.string(), "new program").ok());
  EXPECT_EQ(read_file(program), "new program");
  struct stat st;
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(UpdaterInstall, KilledBeforeTheRenameLeavesTheOldProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::ScratchDir dir;
  fs::path program = dir / "vesko-studio";
  std::string old_program = package_bytes(200000, 4);
  write_file(program, old_program);
  EXPECT_EXIT(
      {
        (void)install_program(program.string(), package_bytes(300000, 5), [] { raise(SIGKILL); });
      },
      testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(read_file(program), old_program);
  // The new file was whole beside it; the next install writes a fresh one.
  ASSERT_TRUE(install_program(program.string(), "newer").ok());
  EXPECT_EQ(read_file(program), "newer");
}

TEST(UpdaterInstall, UnwritableFolderOrMissingProgramFailsClearly) {
  test::ScratchDir dir;
  fs::path program = dir / "vesko-studio";
  write_file(program, "old program");
  chmod(dir.path().c_str(), 0755);
  // Tests run as root, whom modes do not stop: the install runs as nobody.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto r = install_program(program.string(), "new program");
    std::string expected =
        "cannot install the update: " + dir.path().string() + "/: Permission denied";
    _exit(!r.ok() && r.error() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong outcome, 2: could not drop root";
  EXPECT_EQ(read_file(program), "old program");

  auto missing = install_program((dir / "file-not-there").string(), "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot install the update: " + (dir / "file-not-there").string() +
                                 ": No such file or directory");
}

}  // namespace
}  // namespace vesko::update
