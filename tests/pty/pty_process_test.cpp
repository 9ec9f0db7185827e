#include "pty/pty_process.hpp"
#include "pty/input_pump.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/encoding.hpp"

#include "support/proc_view.hpp"
#include "pty/pty_fixture.hpp"

namespace tovik::pty {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::TempFolder;

PtyProcess spawn_ok(const std::string& program, const std::string& cwd = "/tmp", std::uint16_t rows = 24,
                std::uint16_t cols = 80, StartAs start_as = StartAs::Program) {
  auto pty = PtyProcess::spawn(program, cwd, rows, cols, start_as);
  if (!pty) ADD_FAILURE() << pty.error().full();
  return pty ? std::move(*pty) : PtyProcess{};
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& tid : test_support::entries("/proc/self/task")) {
    auto comm = test_support::slurp("/proc/self/task/" + tid + "/comm");
    if (comm) names.push_back(comm->substr(0, comm->find('\n')));
  }
  return names;
}

TEST(PtyProcessShell, LoginShellRunsTypedInputWithNamedThreads) {
  PtyProcess pty = spawn_ok("/bin/sh", "/tmp", 24, 80, StartAs::LoginShell);
  ASSERT_GT(pty.pid, 0u);
  EXPECT_EQ(test_support::cmdline(static_cast<int>(pty.pid)), std::vector<std::string>{"-sh"});

  ASSERT_TRUE(pty.writer.write("echo tovik-$((6*7))\n"));
  // The typed line echoes unexpanded; only running it prints 42.
  EXPECT_NE(test_support::read_until(pty.output, "tovik-42").find("tovik-42"), std::string::npos);

  const auto names = thread_names();
  const auto pid = std::to_string(pty.pid);
  EXPECT_NE(std::find(names.begin(), names.end(), "pty-wait-" + pid), names.end());
}

TEST(PtyProcessShell, SizeFollowsSpawnAndResize) {
  PtyProcess pty = spawn_ok("/bin/sh", "/tmp", 33, 101);
  ASSERT_TRUE(pty.writer.write("stty size\n"));
  EXPECT_NE(test_support::read_until(pty.output, "33 101").find("33 101"), std::string::npos);

  ASSERT_TRUE(pty.resize(40, 120));
  ASSERT_TRUE(pty.writer.write("stty size\n"));
  EXPECT_NE(test_support::read_until(pty.output, "40 120").find("40 120"), std::string::npos);
}

TEST(PtyProcessShell, ResizeOfAClosedTerminalFails) {
  OwnedFd closed;
  auto r = resize(closed, 10, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "ResizePseudoConsole: Bad file descriptor (os error 9)");
}

TEST(PtyProcessOutput, BurstArrivesInOrderInChunksOfAtMost8192AndThenCloses) {
  TempFolder tmp;
  const auto script = tmp.file("burst", "#!/bin/sh\nseq 1 30000\n");
  PtyProcess pty = spawn_ok(script);

  std::string all;
  std::size_t largest = 0;
  bool closed = false;
  ASSERT_TRUE(eventually([&] {
    for (;;) {
      auto got = pty.output.recv_for(20ms);
      if (got.status == RecvStatus::Empty) return false;
      if (got.status == RecvStatus::Closed) return closed = true;
      EXPECT_FALSE(got.chunk.empty());
      largest = std::max(largest, got.chunk.size());
      all += test_support::text_of(got.chunk);
    }
  }, 10s));
  EXPECT_TRUE(closed);
  EXPECT_LE(largest, kChunkLimit);
  EXPECT_GT(all.size(), kChunkLimit);

  std::string expected;
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_TRUE(all == expected) << "got " << all.size() << " bytes, expected " << expected.size();
}

struct ExitCase {
  const char* name;
  const char* body;
  ExitCode code;
};

class PtyProcessExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(PtyProcessExit, EveryReceiverSeesTheCodeThenTheWriterGoes) {
  TempFolder tmp;
  const auto script = tmp.file("prog", std::string("#!/bin/sh\n") + GetParam().body + "\n");
  PtyProcess pty = spawn_ok(script);
  ExitReceiver second = pty.exit;

  ASSERT_EQ(pty.exit.changed_for(5s), ExitWait::Changed);
  EXPECT_EQ(pty.exit.value(), GetParam().code);
  ASSERT_EQ(second.changed_for(5s), ExitWait::Changed);
  EXPECT_EQ(second.value(), GetParam().code);
  EXPECT_EQ(pty.exit.changed_for(5s), ExitWait::Closed);
}

INSTANTIATE_TEST_SUITE_P(Codes, PtyProcessExit,
                         ::testing::Values(ExitCase{"Three", "exit 3", 3}, ExitCase{"Zero", "true", 0},
                                           ExitCase{"Usr1", "kill -USR1 $$", 128 + 10},
                                           ExitCase{"Kill", "kill -KILL $$", 128 + 9}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PtyProcessSpawn, RefusesBadPathsBeforeOpeningAnything) {
  TempFolder tmp;
  const auto file = tmp.file("plain", "x", 0644);
  const auto blank_dir = tmp.folder("a folder");
  struct Case {
    std::string program, cwd, error;
  };
  const std::vector<Case> cases = {
      {tmp.str() + "/missing", "/tmp", "executable not found: " + tmp.str() + "/missing"},
      {blank_dir, "/tmp", "executable not found: " + blank_dir},
      {"/bin/sh", file, "working directory not found: " + file},
      {"/bin/sh", tmp.str() + "/nowhere", "working directory not found: " + tmp.str() + "/nowhere"},
  };
  const auto before = test_support::open_descriptor_count();
  for (const auto& c : cases) {
    auto r = PtyProcess::spawn(c.program, c.cwd, 24, 80);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().full(), c.error);
  }
  // Not equality: sessions of earlier tests in this process may still be closing theirs.
  EXPECT_LE(test_support::open_descriptor_count(), before);
}

TEST(PtyProcessSpawn, ProgramThatCannotStartLeavesNothingBehind) {
  TempFolder tmp;
  const auto not_executable = tmp.file("not executable", "#!/bin/sh\n", 0644);
  const auto fds = test_support::open_descriptor_count();

  auto r = PtyProcess::spawn(not_executable, tmp.str(), 24, 80);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "CreateProcessW(" + not_executable + "): Permission denied (os error 13)");
  EXPECT_TRUE(eventually([] { return test_support::children_of(::getpid()).empty(); }));
  EXPECT_LE(test_support::open_descriptor_count(), fds);
}

TEST(PtyProcessSpawn, PathWithBlanksStartsInItsFolder) {
  TempFolder tmp;
  const auto cwd = tmp.folder("work dir");
  const auto script = tmp.file("bin dir/show me", "#!/bin/sh\necho \"at:$(pwd):\"\n");
  PtyProcess pty = spawn_ok(script, cwd);
  const auto out = test_support::read_until(pty.output, ":\r\n");
  EXPECT_NE(out.find("at:" + cwd + ":"), std::string::npos) << out;
}

TEST(PtyProcessSpawn, ChildIsSessionLeaderWithTerminalEnvironmentAndOnlyItsStandardStreams) {
  // A descriptor without close-on-exec must still not reach the child.
  const int stray = ::fcntl(0, F_DUPFD, 20);
  ASSERT_GE(stray, 0);
  TempFolder tmp;
  const auto script = tmp.file("hold", "#!/bin/sh\nexec sleep " + test_support::marker(0) + "\n");
  PtyProcess pty = spawn_ok(script);
  const int pid = static_cast<int>(pty.pid);
  const std::vector<std::string> sleeping{"sleep", test_support::marker(0)};
  ASSERT_TRUE(eventually([&] { return test_support::cmdline(pid) == sleeping; })) << "never reached exec";

  // sleep opens files of its own while it starts (locale.alias); an
  // inherited descriptor would stay.
  std::vector<std::string> fds;
  eventually([&] {
    fds = test_support::entries("/proc/" + std::to_string(pid) + "/fd");
    std::sort(fds.begin(), fds.end());
    return fds == std::vector<std::string>{"0", "1", "2"};
  });
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  char target[256] = {};
  ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;

  auto st = test_support::proc_stat(pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sid, pid);
  EXPECT_NE(st->tty_nr, 0);

  // The supervisor above it keeps neither the terminal nor the stray descriptor.
  for (const auto& fd : test_support::entries("/proc/" + std::to_string(st->ppid) + "/fd")) {
    char link[256] = {};
    ::readlink(("/proc/" + std::to_string(st->ppid) + "/fd/" + fd).c_str(), link, sizeof link - 1);
    EXPECT_EQ(std::string(link).find("/dev/pts/"), std::string::npos) << fd << " -> " << link;
    EXPECT_NE(fd, std::to_string(stray));
  }

  auto env = test_support::slurp("/proc/" + std::to_string(pid) + "/environ").value_or("");
  EXPECT_NE(env.find(std::string("TERM=xterm-256color") + '\0'), std::string::npos);
  EXPECT_NE(env.find(std::string("COLORTERM=truecolor") + '\0'), std::string::npos);
  ::close(stray);
}

TEST(PtyProcessSpawn, ManySpawnsLeakNoDescriptorThreadOrProcess) {
  TempFolder tmp;
  const auto script = tmp.file("quick", "#!/bin/sh\nexit 0\n");
  const auto fds = test_support::open_descriptor_count();
  const auto threads = test_support::entries("/proc/self/task").size();
  for (int i = 0; i < 25; ++i) {
    PtyProcess pty = spawn_ok(script);
    ASSERT_EQ(pty.exit.changed_for(5s), ExitWait::Changed);
  }
  EXPECT_TRUE(eventually([&] { return test_support::open_descriptor_count() <= fds; }))
      << test_support::open_descriptor_count() << " open, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return test_support::entries("/proc/self/task").size() <= threads; }));
  EXPECT_TRUE(eventually([&] { return test_support::children_of(::getpid()).empty(); }));
}

TEST(PtyWriter, EmptyInputNeedsNoTerminalAndFailuresCarryTheOsError) {
  PtyWriter detached;
  EXPECT_TRUE(detached.write(""));
  auto r = detached.write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "conpty stdin write: Bad file descriptor (os error 9)");
}

TEST(InputPump, KeepsTheOrderOfInputAndRefusesItOnceStopped) {
  PtyProcess pty = spawn_ok("/bin/sh", "/tmp", 24, 80, StartAs::LoginShell);
  auto pump = InputPump::start(pty.writer, input_thread_name(pty.pid));
  ASSERT_TRUE(pump) << pump.error().full();
  for (int i = 1; i <= 20; ++i)
    ASSERT_TRUE((*pump)->push(common::as_bytes("echo in-$((" + std::to_string(i) + "*1000))\n")));
  const auto text = test_support::read_until(pty.output, "in-20000\r\n");
  std::size_t at = 0;
  for (int i = 1; i <= 20; ++i) {
    const auto found = text.find("in-" + std::to_string(i * 1000) + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << i << text;
    at = found;
  }
  (*pump)->stop();
  auto refused = (*pump)->push(common::as_bytes("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "input closed");
}

TEST(InputPump, AWriteThatFailsIsReportedThenAndForEveryLaterPush) {
  auto pump = InputPump::start(PtyWriter{}, "pty-in-test");
  ASSERT_TRUE(pump) << pump.error().full();
  for (int i = 0; i < 2; ++i) {
    auto pushed = (*pump)->push(common::as_bytes("\x03"));
    ASSERT_FALSE(pushed) << "push " << i << " answered OK for input that went nowhere";
    EXPECT_EQ(pushed.error().full(), "conpty stdin write: Bad file descriptor (os error 9)");
  }
  EXPECT_EQ((*pump)->backlog(), 0u);
}

TEST(InputPump, AProgramThatStopsReadingNeverBlocksTheSenderAndStopFreesTheWrite) {
  TempFolder tmp;
  // A raw terminal takes only a few KiB that nobody reads before writes block.
  const auto script = tmp.file("stuck.sh", "#!/bin/sh\nstty raw -echo\necho ready\nexec sleep 60\n");
  PtyProcess pty = spawn_ok(script);
  ASSERT_NE(test_support::read_until(pty.output, "ready").find("ready"), std::string::npos);
  auto pump = InputPump::start(pty.writer, input_thread_name(pty.pid));
  ASSERT_TRUE(pump) << pump.error().full();

  const std::vector<std::uint8_t> block(InputPump::kBacklogLimit / 4, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*pump)->push(block)) << i;
  // The terminal took a few KiB at once; the backlog holds the rest.
  auto refused = (*pump)->push(block);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "input backlog full: the program is not reading its input");
  EXPECT_GT((*pump)->backlog(), InputPump::kBacklogLimit / 2);

  (*pump)->stop();
  EXPECT_EQ((*pump)->backlog(), 0u);
  const auto name = input_thread_name(pty.pid);
  EXPECT_TRUE(eventually([&] {
    const auto names = thread_names();
    return std::find(names.begin(), names.end(), name) == names.end();
  })) << "the input thread is still blocked";
}

TEST(ThreadNames, KeepThePidWithinFifteenCharacters) {
  EXPECT_EQ(reader_thread_name(123), "pty-read-123");
  EXPECT_EQ(waiter_thread_name(123), "pty-wait-123");
  EXPECT_EQ(waiter_thread_name(999999), "pty-wait-999999");
  EXPECT_EQ(reader_thread_name(4194303), "pty-r-4194303");
  EXPECT_EQ(waiter_thread_name(4194303), "pty-w-4194303");
  EXPECT_EQ(input_thread_name(4194303), "pty-in-4194303");
}

}  // namespace
}  // namespace tovik::pty
