// tovik-pty-guard: the supervisor of one terminal session's process tree.
//
//   tovik-pty-guard <program> <argv0> <cwd>
//   fd 3: control pipe (end of file: end the tree), fd 4: status pipe,
//   fd 5: the pseudo terminal's slave side.
//
// It makes itself a child subreaper and starts the program below itself as a
// session leader on the terminal. Orphans anywhere in the tree are
// reparented to it, so the tree cannot escape. When the control pipe closes
// (the companion released the guard or died) or SIGTERM/SIGINT/SIGHUP/SIGQUIT
// arrives, it kills every descendant, reaps them and exits. It also exits on
// its own once the program has ended and nothing is left below it.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/posix/guard_protocol.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace {

namespace gp = tovik::platform::guard_protocol;

void send_report(gp::Kind kind, std::int32_t value, gp::Step step = gp::Step::None, int error = 0) {
  gp::Report report{kind, value, step, error};
  while (::write(gp::kStatusFd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void child_failed(int error_pipe, gp::Step step) {
  gp::Report report{gp::Kind::Failed, 0, step, errno};
  while (::write(error_pipe, &report, sizeof report) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Every descriptor above 2 closes at execve, including the error pipe, whose
// end of file then tells the supervisor that execve succeeded.
void close_on_exec_from_3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void start_program(pid_t supervisor, int error_pipe, const char* program, const char* argv0,
                                const char* cwd) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Should the supervisor itself be killed, the program must not outlive it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(127);

  if (::setsid() < 0) child_failed(error_pipe, gp::Step::Setsid);
  if (::ioctl(gp::kTerminalFd, TIOCSCTTY, 0) < 0) child_failed(error_pipe, gp::Step::ControllingTerminal);
  for (int fd = 0; fd <= 2; ++fd)
    if (::dup2(gp::kTerminalFd, fd) < 0) child_failed(error_pipe, gp::Step::StandardStreams);
  if (::chdir(cwd) < 0) child_failed(error_pipe, gp::Step::Chdir);
  close_on_exec_from_3();
  char* const argv[] = {const_cast<char*>(argv0), nullptr};
  ::execve(program, argv, environ);
  child_failed(error_pipe, gp::Step::Exec);
}

bool read_ppid(pid_t pid, pid_t& ppid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The command name may contain blanks and parentheses; fields resume after the last ')'.
  const char* close = std::strrchr(buffer, ')');
  if (close == nullptr) return false;
  char state = 0;
  int parent = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return false;
  ppid = parent;
  return true;
}

// Every process below `root`, found through the parent links in /proc.
std::unordered_set<pid_t> descendants_of(pid_t root) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      pid_t ppid = 0;
      if (read_ppid(static_cast<pid_t>(pid), ppid)) children[ppid].push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  std::unordered_set<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t p = pending.back();
    pending.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second)
      if (found.insert(c).second) pending.push_back(c);
  }
  return found;
}

void kill_descendant(pid_t self, pid_t pid, const std::unordered_set<pid_t>& tree) {
  pid_t ppid = 0;
  if (!read_ppid(pid, ppid)) return;
  // Our own unreaped children cannot be replaced by another process.
  if (ppid == self) {
    ::kill(pid, SIGKILL);
    return;
  }
  // Deeper down the pid could have been reused since the scan: pin the
  // process first, then check that it still hangs below us.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ENOSYS) ::kill(pid, SIGKILL);
    return;
  }
  if (read_ppid(pid, ppid) && (ppid == self || tree.count(ppid) != 0))
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}

class Supervisor {
 public:
  Supervisor(pid_t self, int signals) : self_(self), signals_(signals) {}

  void watch(pid_t program) { program_ = program; }

  // Reaps whatever has ended; true once nothing is left below us and the program has ended.
  bool reap() {
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        if (pid == program_) report_exit(status);
        continue;
      }
      if (pid < 0 && errno == EINTR) continue;
      return pid < 0 && errno == ECHILD && program_done_;
    }
  }

  // Kills and reaps the whole tree, repeating until we have no child left:
  // then nothing can remain below us.
  void end_tree() {
    for (;;) {
      const auto tree = descendants_of(self_);
      for (pid_t pid : tree) kill_descendant(self_, pid, tree);
      for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
          if (pid == program_) report_exit(status);
          continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0 && errno == ECHILD) return;
        break;
      }
      pollfd p{signals_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) drain_signals();
    }
  }

  // Consumes pending signals; true when one of them asks us to end the tree.
  bool drain_signals() {
    bool end = false;
    signalfd_siginfo info[8];
    for (;;) {
      ssize_t n = ::read(signals_, info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof info[0]; ++i)
        if (info[i].ssi_signo != SIGCHLD) end = true;
      if (static_cast<std::size_t>(n) < sizeof info) break;
    }
    return end;
  }

 private:
  void report_exit(int status) {
    if (!program_done_) send_report(gp::Kind::Exited, status);
    program_done_ = true;
  }

  pid_t self_;
  int signals_;
  pid_t program_ = -1;
  bool program_done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* program = argv[1];
  const char* argv0 = argv[2];
  const char* cwd = argv[3];
  for (int fd : {gp::kControlFd, gp::kStatusFd, gp::kTerminalFd}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  sigset_t watched;
  ::sigemptyset(&watched);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaddset(&watched, s);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  // Non-blocking so draining stops when the queue is empty.
  int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    send_report(gp::Kind::Failed, 0, gp::Step::Signals, errno);
    return 1;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    send_report(gp::Kind::Failed, 0, gp::Step::Subreaper, errno);
    return 1;
  }

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    send_report(gp::Kind::Failed, 0, gp::Step::Fork, errno);
    return 1;
  }
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    send_report(gp::Kind::Failed, 0, gp::Step::Fork, errno);
    return 1;
  }
  if (child == 0) start_program(self, error_pipe[1], program, argv0, cwd);

  // The terminal's output ends when its last holder goes: that must be the tree, not us.
  ::close(gp::kTerminalFd);
  ::close(error_pipe[1]);
  gp::Report failure{};
  ssize_t got;
  while ((got = ::read(error_pipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(error_pipe[0]);
  if (got > 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    send_report(gp::Kind::Failed, 0, failure.step, failure.error);
    return 1;
  }
  send_report(gp::Kind::Started, child);

  Supervisor supervisor(self, signals);
  supervisor.watch(child);
  for (;;) {
    pollfd fds[2] = {{gp::kControlFd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      const bool end = supervisor.drain_signals();
      if (supervisor.reap() && !end) return 0;
      if (end) break;
    }
    if (fds[0].revents != 0) {
      char ignored[64];
      ssize_t n = ::read(gp::kControlFd, ignored, sizeof ignored);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  supervisor.end_tree();
  return 0;
}
