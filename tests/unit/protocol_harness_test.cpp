// The test harness program: set-up on a data directory and the JSON line protocol.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/json.hpp"
#include "support/harness_session.hpp"

namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X characters in place, so the template has to be a writable local array and
// not a pointer to a literal.
fs::path temp_dir() {
  char tmpl[] = "/tmp/vesko-harness-XXXXXX";
  char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? fs::path(d) : fs::path("/tmp");
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct HarnessRun {
  int status;
  std::string out, err;
};

// Runs the harness once through the shell, with its three streams redirected to files in `work`.
// The shell splits `flags` at spaces, so one string can carry several arguments.
HarnessRun run_harness(const std::string& flags, const std::string& input, const fs::path& work) {
  fs::path in = work / "in.txt", out = work / "out.txt", err = work / "err.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it for reading.
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = std::string(VESKO_HARNESS_PATH) + " " + flags + " <" + in.string() + " >" +
                    out.string() + " 2>" + err.string();
  int raw = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code, so the code has to be unpacked. -1 can't
  // be mistaken for a real exit code, as those run from 0 to 255.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

TEST(ProtocolHarness, AnswersEveryLineAndExitsWhenInputCloses) {
  fs::path work = temp_dir();
  fs::path data = work / "data";
  // Nine lines go in and eight replies are expected, because the blank third line gets none.
  std::string input = R"({"id":1,"cmd":"Load_Track","args":{"deck":1}})"
                      "\n"
                      R"({"id":"two","cmd":"LOAD_TRACK"})"
                      "\n"
                      "\n"
                      R"({"id":[3,{"k":1.0}],"cmd":"nope","args":{}})"
                      "\n"
                      "not json\n"
                      "[1,2]\n"
                      R"({"id":7,"cmd":"deck_status","args":[0]})"
                      "\n"
                      R"({"id":8})"
                      "\n"
                      R"({"cmd":"x"})"
                      "\n";
  HarnessRun r = run_harness("--data-dir " + data.string(), input, work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(data / "library.db"));

  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // This has to be an ASSERT, since the checks below index up to got[7].
  ASSERT_EQ(got.size(), 8u) << r.out;
  EXPECT_EQ(got[0], R"({"id":1,"err":"Command Load_Track not found"})");
  EXPECT_EQ(got[1], R"({"id":"two","err":"Command LOAD_TRACK not found"})");
  // The id comes back as it was sent, even when it is a nested value: 1.0 must not turn into 1.
  EXPECT_EQ(got[2], R"({"id":[3,{"k":1.0}],"err":"Command nope not found"})");
  // Only the start is compared, as the rest is the parser's own wording. rfind with position 0 can
  // match only at the beginning of the string.
  EXPECT_EQ(got[3].rfind(R"({"id":null,"err":"request is not JSON: )", 0), 0u) << got[3];
  EXPECT_EQ(got[4], R"({"id":null,"err":"request is not a JSON object"})");
  EXPECT_EQ(got[5], R"({"id":7,"err":"request `args` is not a JSON object"})");
  EXPECT_EQ(got[6], R"({"id":8,"err":"request has no string `cmd`"})");
  EXPECT_EQ(got[7], R"({"id":null,"err":"Command x not found"})");
  fs::remove_all(work);
}

// The reading thread looks only at a request's id and name: a synchronous
// call right behind a 60 MB import is answered while the import's arguments
// are still being parsed on its worker. The bound is relative to what one
// parse of that request costs on this machine, measured here.
TEST(ProtocolHarness, SyncCallsAnswerWhileALargeRequestIsParsed) {
  fs::path work = temp_dir();
  // Each piece is 100,003 characters, so the loop stops after 600 of them, just past 60 million.
  // Every piece ends in a comma, and the closing 0 gives the last one a value to precede.
  std::string line =
      R"({"id":100,"cmd":"import_collection","args":{"payload":{"source":"x","tracks":[],)"
      R"("playlists":[]},"pad":[)";
  const std::string piece = "\"" + std::string(100'000, 'p') + "\",";
  while (line.size() < 60'000'000) line += piece;
  line += "0]}}\n";
  // The reference parse is timed before the harness starts, so the two don't compete for the
  // processor.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(vesko::parse_json(line).ok());
  const auto parse_time = std::chrono::steady_clock::now() - t0;

  vesko::test::HarnessSession h(work / "data", {}, work / "err.txt");
  ASSERT_TRUE(h.call("deck_status", R"({"deck":0})").ok);  // set up and answering
  h.send(line);
  // The clock starts once the large line has been handed over, so the time spent sending it isn't
  // counted.
  const auto sent = std::chrono::steady_clock::now();
  h.send(R"({"id":101,"cmd":"deck_status","args":{"deck":0}})"
         "\n");
  // Replies may come out of request order, so a caller must match them by id: 101 is expected
  // ahead of 100 here.
  const std::string first = h.next_line();
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(first.rfind(R"({"id":101,"ok":)", 0), 0u) << first.substr(0, 200);
  // If one parse takes 400 ms, the reply has to arrive in under 100 ms, which it couldn't if it
  // had to wait for the import to be parsed.
  EXPECT_LT(answered - sent, parse_time / 4)
      << std::chrono::duration<double, std::milli>(answered - sent).count() << " ms vs a parse of "
      << std::chrono::duration<double, std::milli>(parse_time).count() << " ms";
  const std::string second = h.next_line();
  EXPECT_EQ(second.rfind(R"({"id":100,"ok":)", 0), 0u) << second.substr(0, 200);
  EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  fs::remove_all(work);
}

TEST(ProtocolHarness, StartupFailuresExitWith101) {
  fs::path work = temp_dir();
  std::ofstream(work / "plain-file") << "x";
  // A path below a regular file can't be created as a directory, whatever the user's permissions,
  // so set-up has to fail.
  HarnessRun r = run_harness("--data-dir " + (work / "plain-file" / "data").string(), "", work);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err.rfind("could not create app data dir", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");

  // A bad command line exits with 2, which keeps it apart from the 101 of a failed set-up.
  HarnessRun usage = run_harness("--volumes", "", work);
  EXPECT_EQ(usage.status, 2);
  fs::remove_all(work);
}

}  // namespace
