#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/proc_view.hpp"
#include "pty/pty_process.hpp"
#include "pty/pty_fixture.hpp"
#include "pty/tree_commands.hpp"

extern char** environ;

namespace tovik::pty {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::ProcStat;

// Waits for the three escaping processes and checks that each really escaped
// in its own way; their /proc records.
std::vector<ProcStat> escaped_tree(int shell, const std::vector<std::string>& markers) {
  std::vector<ProcStat> found;
  const bool all_there = eventually([&] {
    found.clear();
    for (const auto& m : markers) {
      auto pids = test_support::pids_running({"sleep", m});
      if (pids.size() != 1) return false;
      if (auto st = test_support::proc_stat(pids[0])) found.push_back(*st);
    }
    return found.size() == markers.size();
  });
  if (!all_there) {
    ADD_FAILURE() << "the escaping processes never all appeared";
    return {};
  }
  auto shell_stat = test_support::proc_stat(shell);
  EXPECT_TRUE(shell_stat);
  if (!shell_stat) return found;
  EXPECT_NE(found[0].sid, shell_stat->sid) << "setsid did not give a new session";
  EXPECT_NE(test_support::ignored_signals(found[1].pid) & (1u << (SIGHUP - 1)), 0u) << "SIGHUP not ignored";
  // Orphans land on the supervisor, the shell's parent, not on init; the
  // orphan is found while its subshell may still be on its way out.
  eventually([&] {
    auto orphan = test_support::proc_stat(found[2].pid);
    if (orphan) found[2] = *orphan;
    return orphan && orphan->ppid == shell_stat->ppid;
  });
  EXPECT_EQ(found[2].ppid, shell_stat->ppid) << "orphan not reparented to the supervisor";
  found.push_back(*shell_stat);
  if (auto supervisor = test_support::proc_stat(shell_stat->ppid)) found.push_back(*supervisor);
  return found;
}

std::string survivors(const std::vector<ProcStat>& tree) {
  std::string out;
  for (const auto& p : tree)
    if (test_support::running(p)) out += std::to_string(p.pid) + " ";
  return out;
}

TEST(ProcessTreeGuard, ReleasingTheJobEndsTheWholeTreeAndThenTheOutput) {
  const std::vector<std::string> markers{test_support::marker(1), test_support::marker(2), test_support::marker(3)};
  auto spawned = PtyProcess::spawn("/bin/sh", "/tmp", 24, 80);
  ASSERT_TRUE(spawned) << spawned.error().full();
  PtyProcess pty = std::move(*spawned);
  ASSERT_TRUE(pty.writer.write(test_support::escaping_tree_commands(markers[0], markers[1], markers[2])));
  const auto tree = escaped_tree(static_cast<int>(pty.pid), markers);
  ASSERT_EQ(tree.size(), 5u);

  pty.tree.release();
  EXPECT_TRUE(eventually([&] { return survivors(tree).empty(); })) << "still running: " << survivors(tree);
  ASSERT_EQ(pty.exit.changed_for(5s), ExitWait::Changed);
  EXPECT_EQ(pty.exit.value(), 128u + SIGKILL);
  // With every holder of the terminal gone the output stream ends, although
  // the master side is still open.
  EXPECT_TRUE(eventually([&] { return pty.output.recv_for(10ms).status == RecvStatus::Closed; }));
}

TEST(ProcessTreeGuard, CompanionKilledBySigkillLeavesNoSurvivor) {
  const std::vector<std::string> markers{test_support::marker(4), test_support::marker(5), test_support::marker(6)};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv{const_cast<char*>(TOVIK_SESSION_HOLDER), const_cast<char*>(markers[0].c_str()),
                          const_cast<char*>(markers[1].c_str()), const_cast<char*>(markers[2].c_str()), nullptr};
  pid_t holder = 0;
  ASSERT_EQ(::posix_spawn(&holder, TOVIK_SESSION_HOLDER, &actions, nullptr, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  ASSERT_TRUE(eventually([&] {
    pollfd p{out[0], POLLIN, 0};
    char buffer[64];
    if (::poll(&p, 1, 0) <= 0) return false;
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) return true;
    line.append(buffer, static_cast<std::size_t>(n));
    return line.find('\n') != std::string::npos;
  }));
  ::close(out[0]);
  const int shell = std::atoi(line.c_str());
  ASSERT_GT(shell, 0) << "holder printed: " << line;
  const auto tree = escaped_tree(shell, markers);
  ASSERT_EQ(tree.size(), 5u);

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(eventually([&] { return survivors(tree).empty(); })) << "still running: " << survivors(tree);
}

}  // namespace
}  // namespace tovik::pty
