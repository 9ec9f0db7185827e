#include "platform/process.hpp"

#include <gtest/gtest.h>

#include "support/proc_view.hpp"
#include "support/temp_folder.hpp"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunCaptured, OutputAndExitCodeOrAFailureThatLeavesNoProcess) {
  test_support::TempFolder tmp;
  const auto mark = test_support::marker(8);
  struct Case {
    const char* name;
    std::string body;
    std::string output;  // empty: the run must fail with `error`
    std::uint32_t code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"args and stdin", "echo \"$1|$2\"; cat; exit 4", "a b|c\n", 4, ""},
      {"signal", "echo x; kill -TERM $$", "x\n", 128 + 15, ""},
      {"silent", "exit 0", "", 0, "no output"},
      {"never ends output", "echo 1; sleep " + mark, "", 0, "no complete output within 300 ms"},
      {"lingers after output", "echo 1; exec >&-; sleep " + mark, "", 0, "did not exit within 300 ms"},
  };
  for (const auto& c : cases) {
    const auto exe = tmp.file("probe", "#!/bin/sh\n" + c.body + "\n");
    auto run = run_captured(exe, {"a b", "c"}, 300ms);
    if (c.output.empty()) {
      ASSERT_FALSE(run) << c.name;
      EXPECT_EQ(run.error().full(), c.error) << c.name;
    } else {
      ASSERT_TRUE(run) << c.name << ": " << run.error().full();
      EXPECT_EQ(run->output, c.output) << c.name;
      EXPECT_EQ(run->exit_code, c.code) << c.name;
    }
    EXPECT_TRUE(test_support::eventually([&] { return test_support::pids_running({"sleep", mark}).empty(); })) << c.name;
  }
  EXPECT_TRUE(test_support::children_of(::getpid()).empty());
}

TEST(RunCaptured, MissingProgramIsAnOsError) {
  auto run = run_captured("/nonexistent/tovik-probe", {}, 300ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().full(), "posix_spawn: No such file or directory (os error 2)");
}

TEST(EnvironmentWith, OverridesReplaceOrAdd) {
  ::setenv("TOVIK_TEST_KEEP", "1", 1);
  ::setenv("TERM", "dumb", 1);
  const auto env = environment_with({"TERM=xterm-256color", "TOVIK_TEST_NEW=2"});
  auto count = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
  EXPECT_EQ(count("TOVIK_TEST_KEEP=1"), 1);
  EXPECT_EQ(count("TERM=xterm-256color"), 1);
  EXPECT_EQ(count("TERM=dumb"), 0);
  EXPECT_EQ(count("TOVIK_TEST_NEW=2"), 1);
}

}  // namespace
}  // namespace tovik::platform
