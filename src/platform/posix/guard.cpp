#include "platform/guard.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_info.hpp"
#include "platform/os_error.hpp"
#include "platform/posix/guard_protocol.hpp"
#include "platform/process.hpp"

namespace tovik::platform {
namespace {

namespace gp = guard_protocol;

// A supervisor that does not report within this time is considered broken.
constexpr int kStartTimeoutMs = 10'000;

enum class ReadOutcome { Report, Ended, TimedOut };

ReadOutcome read_report(const OwnedFd& status, gp::Report& report, int timeout_ms) {
  auto* bytes = reinterpret_cast<char*>(&report);
  std::size_t got = 0;
  while (got < sizeof report) {
    if (timeout_ms >= 0) {
      pollfd p{status.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return ReadOutcome::TimedOut;
      if (ready < 0) return ReadOutcome::Ended;
    }
    ssize_t n = ::read(status.get(), bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadOutcome::Ended;
    got += static_cast<std::size_t>(n);
  }
  return ReadOutcome::Report;
}

void reap_pid(int pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string step_name(gp::Step step, const std::string& cwd) {
  switch (step) {
    case gp::Step::Signals: return "signalfd";
    case gp::Step::Subreaper: return "prctl(PR_SET_CHILD_SUBREAPER)";
    case gp::Step::Fork: return "fork";
    case gp::Step::Setsid: return "setsid";
    case gp::Step::ControllingTerminal: return "ioctl(TIOCSCTTY)";
    case gp::Step::StandardStreams: return "dup2";
    case gp::Step::Chdir: return "chdir(" + cwd + ")";
    case gp::Step::Exec:
    case gp::Step::None: break;
  }
  return {};
}

// A close-on-exec copy numbered above the descriptors the supervisor gets,
// so the spawn's dup2 actions cannot overwrite one another.
common::Res<OwnedFd> high_copy(const OwnedFd& fd) {
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
  if (copy < 0) return common::fail(last_os_error());
  return OwnedFd(copy);
}

common::Result<GuardedProcess, GuardStartError> guard_failure(common::Error error) {
  return common::fail(GuardStartError{GuardStartError::Stage::Guard, std::move(error).context("start pty guard")});
}

}  // namespace

GuardWatch::GuardWatch(GuardWatch&& other) noexcept
    : supervisor_(std::exchange(other.supervisor_, -1)), status_(std::move(other.status_)) {}

GuardWatch& GuardWatch::operator=(GuardWatch&& other) noexcept {
  if (this != &other) {
    GuardWatch old(std::move(*this));
    supervisor_ = std::exchange(other.supervisor_, -1);
    status_ = std::move(other.status_);
  }
  return *this;
}

GuardWatch::~GuardWatch() {
  if (supervisor_ > 0) {
    ::kill(supervisor_, SIGTERM);
    reap_pid(supervisor_);
  }
}

std::optional<std::uint32_t> GuardWatch::wait_exit() {
  gp::Report report{};
  while (status_.valid() && read_report(status_, report, -1) == ReadOutcome::Report) {
    if (report.kind == gp::Kind::Exited) return exit_code_from_wait_status(report.value);
  }
  return std::nullopt;
}

void GuardWatch::reap() {
  if (supervisor_ > 0) reap_pid(supervisor_);
  supervisor_ = -1;
  status_.reset();
}

common::Result<GuardedProcess, GuardStartError> start_guarded(const GuardedSpawn& spawn) {
  auto control = make_pipe();
  if (!control) return guard_failure(std::move(control).error().context("pipe2(control)"));
  auto status = make_pipe();
  if (!status) return guard_failure(std::move(status).error().context("pipe2(status)"));

  auto control_read = high_copy(control->read);
  if (!control_read) return guard_failure(std::move(control_read).error());
  auto status_write = high_copy(status->write);
  if (!status_write) return guard_failure(std::move(status_write).error());
  auto terminal = high_copy(*spawn.terminal);
  if (!terminal) return guard_failure(std::move(terminal).error());
  control->read.reset();
  status->write.reset();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, control_read->get(), gp::kControlFd);
  ::posix_spawn_file_actions_adddup2(&actions, status_write->get(), gp::kStatusFd);
  ::posix_spawn_file_actions_adddup2(&actions, terminal->get(), gp::kTerminalFd);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, gp::kTerminalFd + 1);
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: keys pressed in the companion's terminal must not reach it.
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> argv{const_cast<char*>("tovik-pty-guard"), const_cast<char*>(spawn.program.c_str()),
                          const_cast<char*>(spawn.argv0.c_str()), const_cast<char*>(spawn.cwd.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : spawn.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t supervisor = 0;
  int rc = ::posix_spawn(&supervisor, spawn.helper.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  control_read->reset();
  status_write->reset();
  terminal->reset();
  if (rc != 0) return guard_failure(os_error(rc).context("posix_spawn(" + spawn.helper + ")"));

  OwnedFd status_read = std::move(status->read);
  gp::Report report{};
  const ReadOutcome outcome = read_report(status_read, report, kStartTimeoutMs);
  if (outcome == ReadOutcome::TimedOut) ::kill(supervisor, SIGKILL);
  // From here on the watch reaps the supervisor on every return, and a
  // failure also drops the control pipe, so nothing is left behind.
  GuardedProcess started{ProcessTreeGuard(std::move(control->write)), GuardWatch(supervisor, std::move(status_read)),
                         0};
  if (outcome == ReadOutcome::TimedOut)
    return guard_failure(common::Error("no report within " + std::to_string(kStartTimeoutMs) + " ms"));
  if (outcome == ReadOutcome::Ended) return guard_failure(common::Error("the guard ended before starting the program"));
  if (report.kind == gp::Kind::Failed) {
    common::Error error = os_error(report.error);
    const std::string step = step_name(report.step, spawn.cwd);
    if (!step.empty()) error = std::move(error).context(step);
    const bool guard_step = report.step == gp::Step::Signals || report.step == gp::Step::Subreaper;
    if (guard_step) return guard_failure(std::move(error));
    return common::fail(GuardStartError{GuardStartError::Stage::Program, std::move(error)});
  }
  if (report.kind != gp::Kind::Started || report.value <= 0)
    return guard_failure(common::Error("unexpected report from the guard"));
  started.pid = static_cast<std::uint32_t>(report.value);
  return started;
}

std::optional<std::string> find_helper(const std::string& file_name, const std::vector<std::string>& relative_dirs,
                                       const std::string& fallback) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    for (const auto& relative : relative_dirs) {
      std::string candidate = dir + relative;
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += file_name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  if (!fallback.empty() && is_executable_file(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace tovik::platform
