// The updater plugin in the window: a page checks, downloads and installs an
// update from a local HTTPS server, and must see the Started, Progress and
// Finished events before the call resolves; the program file is replaced and the
// released handle is gone. With --managed the program is one a package installed
// (a dpkg database of the test's own says so): the page's checks are offered
// nothing, no manifest is fetched, and standard error says why once. Exit status
// 0 when everything matched.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "shell/plugins.hpp"
#include "shell/shell.hpp"
#include "support/fake_dpkg.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/scratch_dir.hpp"

namespace vesko {
const EmbeddedAssetTable& updater_test_assets();
}

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Every check appends here instead of stopping, so one run can report several mismatches. An empty
// list at the end is what counts as success.
std::vector<std::string> problems;
shell::App* the_app = nullptr;
std::string package;
// Set by check_report from the offer before it calls check_events, which compares the rid of each
// event with it; the message expected after the close contains it too.
uint64_t offered_rid = 0;

void expect(bool ok, const std::string& what) {
  if (!ok) problems.push_back(what);
}

// Renders a value as JSON text for comparisons and messages. A string keeps its quotes, so
// expected texts include them, and an absent field reads <missing> rather than null.
std::string shown(const JValue* v) {
  if (!v) return "<missing>";
  std::string out;
  JsonWriter w(out);
  write_json(w, *v);
  return out;
}

// The position alone decides which event is expected: of four items, 0 must be Started, 1 and 2
// Progress, and 3 Finished. Fewer than three can't hold one of each. The first event with a wrong
// name, no data or another rid ends the check, so the sum of the chunks is not judged then.
void check_events(const JValue* events) {
  if (!events || events->kind != JValue::Kind::Array || events->items.size() < 3) {
    problems.push_back("too few events: " + shown(events));
    return;
  }
  const auto& items = events->items;
  uint64_t received = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const JValue& e = items[i];
    const JValue* name = e.find("event");
    const JValue* data = e.find("data");
    const JValue* rid = e.find("rid");
    std::string want = i == 0 ? "Started" : i + 1 == items.size() ? "Finished" : "Progress";
    if (!name || name->s != want || !data || !rid || rid->kind != JValue::Kind::Int ||
        static_cast<uint64_t>(rid->i) != offered_rid) {
      problems.push_back("event " + std::to_string(i) + ": " + shown(&e));
      return;
    }
    if (want == "Started") {
      const JValue* length = data->find("contentLength");
      expect(length && length->kind == JValue::Kind::Int &&
                 static_cast<size_t>(length->i) == package.size(),
             "Started: " + shown(&e));
    } else if (want == "Progress") {
      const JValue* chunk = data->find("chunkLength");
      if (chunk && chunk->kind == JValue::Kind::Int) received += static_cast<uint64_t>(chunk->i);
    }
  }
  // A chunk without an integer length adds nothing, so it shows up here as a total that is too
  // small.
  expect(received == package.size(), "the chunks add up to " + std::to_string(received));
}

// Judges the results that the page gathered in one object. An error field or a missing offer ends
// the check early, since the later fields would then only repeat the same failure.
void check_report(const JValue& r, const std::string& program) {
  if (const JValue* e = r.find("error")) {
    problems.push_back("the page failed: " + shown(e));
    return;
  }
  const JValue* offer = r.find("offer");
  const JValue* rid = offer ? offer->find("rid") : nullptr;
  if (!rid || rid->kind != JValue::Kind::Int) {
    problems.push_back("no offer: " + shown(offer));
    return;
  }
  offered_rid = static_cast<uint64_t>(rid->i);
  // The comparison begins at the available field, so whatever stands before it does not matter,
  // and starts_with leaves open what follows the opening of rawJson.
  std::string tail = shown(offer).substr(shown(offer).find(",\"available\""));
  expect(tail.starts_with(R"(,"available":true,"currentVersion":"0.4.0","version":"0.5.0",)"
                          R"("date":null,"body":"One line.\nAnother.","rawJson":{"version")"),
         "offer: " + shown(offer));
  expect(
      shown(r.find("badRid")) ==
          R"("invalid args `rid` for command `plugin:updater|install`: expected a resource id, found string \"one\"")",
      "bad rid: " + shown(r.find("badRid")));
  expect(shown(r.find("notDownloaded")) == R"("the update has not been downloaded")",
         "install before download: " + shown(r.find("notDownloaded")));
  // Only the start is matched, because the message goes on after these words.
  expect(shown(r.find("timedOut"))
             .starts_with("\"the update package did not arrive within its deadline of "),
         "the drip-fed download: " + shown(r.find("timedOut")));
  expect(shown(r.find("result")) == "null", "download_and_install: " + shown(r.find("result")));
  check_events(r.find("events"));
  expect(shown(r.find("closed")) == "null", "close: " + shown(r.find("closed")));
  expect(shown(r.find("afterClose")) ==
             "\"no update with resource id " + std::to_string(offered_rid) + "\"",
         "after close: " + shown(r.find("afterClose")));
  expect(test::read_bytes(program) == package, "the program file was not replaced");
}

void check_managed_report(const JValue& r) {
  // The page checks twice and sends both answers; each must be null.
  expect(shown(r.find("offers")) == "[null,null]", "offers to a managed program: " + shown(&r));
}

std::string program_path;
bool managed = false;

// The page first asks for the mode, to know which scenario to play, and later sends its report,
// which ends the run. False means that the command is not one of these two. Both ways through a
// report answer the page before asking the application to exit.
bool handle(std::string name, ArgsSource source, std::function<void(Reply)> respond) {
  if (name == "mode") {
    respond(Reply::value(managed ? "\"managed\"" : "\"update\""));
    return true;
  }
  if (name != "report") return false;
  auto args = source();
  if (!args.ok()) {
    problems.push_back("report arguments: " + args.error());
    respond(Reply::value("null"));
    the_app->exit(1);
    return true;
  }
  if (managed) {
    check_managed_report(*args.value());
  } else {
    check_report(*args.value(), program_path);
  }
  respond(Reply::value("null"));
  the_app->exit(problems.empty() ? 0 : 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  managed = argc > 1 && std::string_view(argv[1]) == "--managed";
  test::ScratchDir dir;
  test::TestPki pki(dir.path());
  test::HttpsServer server(pki);
  test::MinisignSigner signer(dir.path(), "maker");
  // Only a program for this machine replaces the program: a real one, padded to 3 MiB.
  package = test::read_bytes("/bin/true");
  // Fills up to 3145728 bytes with a varying pattern, of which the cast keeps the low eight bits:
  // at i = 40000 the shift gives 9898750, stored as 0xFE. The padding must be done before the
  // signing below, as the signature covers the whole package.
  for (size_t i = package.size(); i < (3u << 20); ++i) package += static_cast<char>(i * 7919 >> 5);
  std::string signature = signer.sign(package, "timestamp:1 version:0.5.0");
  // In the raw string \n stays a JSON escape, so the notes hold a real line break once parsed, and
  // check_report finds it escaped again in the offer's body.
  std::string manifest = R"({"version":"0.5.0","notes":"One line.\nAnother.","platforms":)"
                         R"({"linux-x86_64":{"url":")" +
                         server.url("/vesko-studio") + R"(","signature":")" + signature + "\"}}}";
  std::atomic<int> manifest_requests{0};
  server.route("/downloads/studio-latest.json",
               [manifest, &manifest_requests](test::HttpsConnection& c) {
                 ++manifest_requests;
                 c.respond(200, manifest);
               });
  // The first request drips forever, faster than the stall rule; the next are answered.
  std::atomic<int> package_requests{0};
  server.route("/vesko-studio", [&package_requests](test::HttpsConnection& c) {
    // The post-increment lets the first request see 0 and fall through to the drip; the second
    // sees 1 and gets the package.
    if (package_requests++ > 0) return c.respond(200, package);
    // Promises the full length, then sends 1 KiB about every 20 ms. The 3072 pieces of 3 MiB would
    // take at least 61 seconds, far beyond the deadline set below. The loop ends when a send
    // fails.
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                "\r\n\r\n")) {
      return;
    }
    while (c.send(std::string(1024, 'x'))) usleep(20 * 1000);
  });
  program_path = (dir / "vesko-studio").string();
  const std::string& program = program_path;
  // These bytes differ from the package, so the final comparison can tell that the file was
  // replaced.
  test::write_bytes(program, "old program");

  shell::UpdaterPluginSeams seams;
  std::atomic<int> configs{0};
  seams.config = [&](const AppContext& context) {
    // Built afresh on each call, so the tight limits reach the third call alone and the later,
    // successful download keeps the usual ones.
    update::UpdaterConfig c = update::updater_config(context);
    // The check, the refused install and the first download: that download gets a
    // short deadline, which the dripping server can't meet however fast it runs.
    if (++configs == 3) {
      c.package_limits.deadline_base_ms = 500;
      c.package_limits.deadline_bytes_per_s = 1ull << 30;
      c.package_limits.deadline_unknown_ms = 500;
    }
    c.endpoint = server.url("/downloads/studio-latest.json");
    c.pubkey = signer.pubkey;
    c.ca_file = pki.ca_file;
    // The made-up package database lists the program only with --managed; otherwise it owns no
    // file.
    c.package_query = test::fake_dpkg(
        dir.path(), managed ? std::vector{fs::path(program)} : std::vector<fs::path>{});
    return c;
  };
  seams.program = [program]() -> Result<std::string> { return program; };

  shell::Builder builder;
  builder.plugin(shell::updater_plugin(seams));
  builder.invoke_handler(handle);
  auto app = builder.build(build_app_context(updater_test_assets()));
  if (!app.ok()) {
    std::fprintf(stderr, "updater_window_test: %s\n", app.error().c_str());
    return 1;
  }
  // Must be set before run(), because handle and the timeout below reach the application through
  // this pointer. The object itself stays owned by app.
  the_app = app.value().get();
  // What the program says on standard error, kept to be read once it has run.
  const std::string said_path = (dir / "stderr").string();
  int said = open(said_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Keeps the real standard error, so that it can be put back after the run and the problems can
  // be printed there.
  int saved_stderr = dup(2);
  if (managed) dup2(said, 2);
  // A page that never reports would otherwise keep the loop running forever. The callback captures
  // nothing, as GLib takes a plain function pointer, and so it works on the globals.
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        problems.push_back("the page never reported");
        the_app->exit(1);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  int status = the_app->run();
  // Flushed while descriptor 2 may still lead to the file; after the dup2 any buffered text would
  // go to the real standard error.
  std::fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  close(said);
  if (managed) {
    std::ifstream in(said_path);
    std::stringstream text;
    text << in.rdbuf();
    std::fputs(text.str().c_str(), stderr);  // as the program said it
    // The path is expected in its canonical form, with symbolic links resolved, which needs the
    // program file to exist still.
    const std::string line = "[update] no updates are looked for: this program (" +
                             fs::canonical(program).string() +
                             ") is managed by the system's package manager — install the new "
                             "version with the package manager\n";
    size_t first = text.str().find(line);
    // The second search starts one character past the first match, so it finds only a repetition.
    expect(first != std::string::npos && text.str().find(line, first + 1) == std::string::npos,
           "standard error does not say why exactly once");
    // Equal first and last positions mean a single tag. Both are npos when there is none, a case
    // that the check above already reports.
    expect(text.str().find("[update]") == text.str().rfind("[update]"),
           "standard error says more of the update than why");
    expect(manifest_requests == 0,
           "a manifest was fetched " + std::to_string(manifest_requests.load()) + " times");
  }
  for (const std::string& p : problems)
    std::fprintf(stderr, "updater_window_test: %s\n", p.c_str());
  if (problems.empty()) std::printf("updater_window_test: ok\n");
  // _exit runs no destructors and flushes no stdio buffers, so all output must be flushed first. A
  // recorded problem forces status 1 whatever the run returned.
  std::fflush(nullptr);
  _exit(problems.empty() ? status : 1);
}
