// The test harness program: set-up on a data directory and the JSON line protocol.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
  char tmpl[] = "/tmp/vesko-harness-XXXXXX";
  char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? fs::path(d) : fs::path("/tmp");
}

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

HarnessRun run_harness(const std::string& flags, const std::string& input, const fs::path& work) {
  fs::path in = work / "in.txt", out = work / "out.txt", err = work / "err.txt";
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = std::string(VESKO_HARNESS_PATH) + " " + flags + " <" + in.string() + " >" +
                    out.string() + " 2>" + err.string();
  int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

TEST(ProtocolHarness, AnswersEveryLineAndExitsWhenInputCloses) {
  fs::path work = temp_dir();
  fs::path data = work / "data";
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
  ASSERT_EQ(got.size(), 8u) << r.out;
  EXPECT_EQ(got[0], R"({"id":1,"err":"Command Load_Track not found"})");
  EXPECT_EQ(got[1], R"({"id":"two","err":"Command LOAD_TRACK not found"})");
  EXPECT_EQ(got[2], R"({"id":[3,{"k":1.0}],"err":"Command nope not found"})");
  EXPECT_EQ(got[3].rfind(R"({"id":null,"err":"request is not JSON: )", 0), 0u) << got[3];
  EXPECT_EQ(got[4], R"({"id":null,"err":"request is not a JSON object"})");
  EXPECT_EQ(got[5], R"({"id":7,"err":"request `args` is not a JSON object"})");
  EXPECT_EQ(got[6], R"({"id":8,"err":"request has no string `cmd`"})");
  EXPECT_EQ(got[7], R"({"id":null,"err":"Command x not found"})");
  fs::remove_all(work);
}

TEST(ProtocolHarness, StartupFailuresExitWith101) {
  fs::path work = temp_dir();
  std::ofstream(work / "plain-file") << "x";
  HarnessRun r = run_harness("--data-dir " + (work / "plain-file" / "data").string(), "", work);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err.rfind("could not create app data dir", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");

  HarnessRun usage = run_harness("--volumes", "", work);
  EXPECT_EQ(usage.status, 2);
  fs::remove_all(work);
}

}  // namespace
