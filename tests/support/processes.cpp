#include "support/processes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace tovik::test_support {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::optional<int> wait_for(pid_t pid, std::optional<int>& cached, std::chrono::milliseconds limit) {
  if (cached) return cached;
  if (pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      cached = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return cached;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

std::vector<std::string> environment_with_home(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("TERM=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("TERM=xterm");
  return env;
}

std::optional<std::filesystem::path> find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string pair_client_by_code(Companion& companion, const std::filesystem::path& tovik, std::uint16_t port,
                                const std::vector<std::string>& env, const std::vector<std::string>& extra,
                                std::string* said) {
  companion.send_line("pair");
  if (!companion.out().expect("Pairing code: ")) return "no pairing code: " + companion.out().all();
  auto line = companion.out().expect("\n");
  if (!line) return "no end of the pairing code line";
  const std::string code = line->substr(0, line->size() - 1);
  std::vector<std::string> args{"pair", "127.0.0.1:" + std::to_string(port), code, "--name", "laptop"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = Child::start(tovik, args, env);
  if (!child) return "tovik pair did not start";
  if (!child->out().expect("Verification phrase: ")) return "no phrase from tovik: " + child->err().all();
  auto phrase = child->out().expect("\n");
  if (!phrase) return "no end of the phrase line";
  if (!companion.out().expect(phrase->substr(0, phrase->size() - 1)))
    return "the companion shows another phrase: " + companion.out().all();
  if (!companion.out().expect("[y/N] ")) return "no approval question";
  companion.send_line("y");
  if (child->wait_exit() != std::optional<int>(0)) return "tovik pair failed: " + child->err().all();
  if (!child->out().expect("Paired with PC '")) return "tovik pair said: " + child->out().all();
  if (said) *said = child->out().all();
  return {};
}

// ---- Child ----

std::unique_ptr<Child> Child::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, const std::optional<std::string>& input) {
  std::unique_ptr<Child> child(new Child());
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  int in[2] = {-1, -1};
  if (input) {
    // The whole input fits the pipe's buffer, so it is written before the child starts.
    if (input->size() > 65536 || ::pipe2(in, O_CLOEXEC) != 0 ||
        ::write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size())) {
      ADD_FAILURE() << "could not prepare standard input";
      return nullptr;
    }
    ::close(in[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv = env;
  auto argp = pointers(argv);
  auto envp = pointers(envv);
  const int spawned = ::posix_spawn(&child->pid_, program.c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (input) ::close(in[0]);
  child->out_.start(out[0]);
  child->err_.start(err[0]);
  if (spawned != 0) {
    child->pid_ = -1;
    ADD_FAILURE() << "could not start " << program << ": " << std::strerror(spawned);
    return nullptr;
  }
  return child;
}

Child::~Child() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  out_.join();
  err_.join();
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) { return wait_for(pid_, exit_code_, limit); }

Ran run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, std::chrono::milliseconds limit,
                const std::optional<std::string>& input) {
  auto child = Child::start(program, args, env, input);
  if (!child) return {};
  Ran ran;
  ran.code = child->wait_exit(limit);
  if (!ran.code) {
    child.reset();  // killed; the pipes end
    return ran;
  }
  child->out().join();
  child->err().join();
  ran.out = child->out().all();
  ran.err = child->err().all();
  return ran;
}

// ---- TerminalProcess ----

std::unique_ptr<TerminalProcess> TerminalProcess::start(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>& env, std::uint16_t rows,
                                                        std::uint16_t cols) {
  std::unique_ptr<TerminalProcess> p(new TerminalProcess());
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    return nullptr;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv = env;
  auto argp = pointers(argv);
  auto envp = pointers(envv);
  // Only async-signal-safe calls between fork and exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  if (pid < 0) {
    ::close(master);
    ADD_FAILURE() << "fork failed";
    return nullptr;
  }
  p->pid_ = pid;
  p->master_ = ::dup(master);
  p->screen_.start(master);
  return p;
}

TerminalProcess::~TerminalProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  screen_.join();
}

void TerminalProcess::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TerminalProcess::resize(std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  ::ioctl(master_, TIOCSWINSZ, &size);
}

bool TerminalProcess::cooked() const {
  termios settings{};
  if (::tcgetattr(master_, &settings) != 0) return false;
  return (settings.c_lflag & ICANON) != 0 && (settings.c_lflag & ECHO) != 0;
}

std::optional<int> TerminalProcess::wait_exit(std::chrono::milliseconds limit) {
  return wait_for(pid_, exit_code_, limit);
}

// ---- TcpProxy ----

TcpProxy::TcpProxy(std::uint16_t target) : target_(target) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "proxy set-up failed: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { loop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (auto& pair : pairs_) {
    ::close(pair.client);
    ::close(pair.upstream);
  }
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void TcpProxy::set_target(std::uint16_t target) {
  std::lock_guard lock(mutex_);
  target_ = target;
}

void TcpProxy::cut(bool hold) {
  {
    std::lock_guard lock(mutex_);
    cut_requested_ = true;
    holding_ = hold;
  }
  (void)::write(wake_[1], "x", 1);
}

void TcpProxy::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
}

int TcpProxy::forwarded() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

void TcpProxy::loop() {
  const auto reset = [](int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  };
  for (;;) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& pair : pairs_) {
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.upstream, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    bool cut = false, hold = false;
    std::uint16_t target = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      cut = cut_requested_;
      cut_requested_ = false;
      hold = holding_;
      target = target_;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (cut) {
      for (auto& pair : pairs_) {
        reset(pair.client);
        ::close(pair.upstream);
      }
      pairs_.clear();
      continue;
    }
    // Forward what arrived; a side that ended ends its pair.
    std::vector<Pair> kept;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      const auto& from_client = fds[2 + 2 * i];
      const auto& from_upstream = fds[3 + 2 * i];
      bool alive = true;
      for (const auto& [ready, in, out] : {std::tuple{from_client.revents, pairs_[i].client, pairs_[i].upstream},
                                           std::tuple{from_upstream.revents, pairs_[i].upstream, pairs_[i].client}}) {
        if (!alive || !(ready & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[16384];
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0) {
          alive = false;
          break;
        }
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
          if (w <= 0) {
            alive = false;
            break;
          }
          done += w;
        }
      }
      if (alive) {
        kept.push_back(pairs_[i]);
      } else {
        ::close(pairs_[i].client);
        ::close(pairs_[i].upstream);
      }
    }
    pairs_ = std::move(kept);
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (hold) {
        reset(client);
        continue;
      }
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        reset(client);
        ::close(upstream);
        continue;
      }
      pairs_.push_back({client, upstream});
      std::lock_guard lock(mutex_);
      ++forwarded_;
    }
  }
}

}  // namespace tovik::test_support
