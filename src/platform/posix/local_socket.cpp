#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace tovik::platform {

namespace fs = std::filesystem;

namespace {

common::Res<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path || path.native().find('\0') != std::string::npos)
    return common::fail(common::Error("socket path too long: " + path.string()));
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

int poll_timeout(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
}

// Waits until `fd` is ready for `events`; false at the deadline.
common::Res<bool> wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int timeout = poll_timeout(deadline);
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return common::fail(last_os_error());
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }
std::int64_t current_process_id() { return static_cast<std::int64_t>(::getpid()); }

std::optional<fs::path> runtime_folder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

common::Res<void> ensure_private_folder(const fs::path& folder) {
  if (auto made = create_private_folders(folder); !made) return made;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return common::fail(last_os_error().context(folder.string()));
  if (!S_ISDIR(info.st_mode)) return common::fail(common::Error(folder.string() + " is not a folder"));
  if (info.st_uid != ::getuid()) return common::fail(common::Error(folder.string() + " belongs to another user"));
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return common::fail(last_os_error().context("chmod " + folder.string()));
  return {};
}

common::Res<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return common::fail(last_os_error());
  return PeerCredentials{static_cast<std::uint32_t>(cred.uid), static_cast<std::int64_t>(cred.pid)};
}

common::Res<LocalListener> LocalListener::bind(const fs::path& path) {
  auto address = address_of(path);
  if (!address) return common::fail(std::move(address).error());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return common::fail(last_os_error().context("socket"));
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return common::fail(common::Error(path.string() + " exists and is not a socket"));
    ::unlink(path.c_str());
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return common::fail(last_os_error().context("bind " + path.string()));
  LocalListener listener(std::move(fd), path);
  // The folder is what keeps others out; the mode is a second fence.
  if (::chmod(path.c_str(), 0600) != 0) return common::fail(last_os_error().context("chmod " + path.string()));
  if (::listen(listener.fd_.get(), 16) != 0) return common::fail(last_os_error().context("listen"));
  return listener;
}

LocalListener::~LocalListener() {
  if (fd_) ::unlink(path_.c_str());
}

common::Res<std::optional<OwnedFd>> LocalListener::accept(std::chrono::milliseconds wait) {
  auto ready = wait_for(fd_.get(), POLLIN, std::chrono::steady_clock::now() + wait);
  if (!ready) return common::fail(std::move(ready).error());
  if (!*ready) return std::optional<OwnedFd>();
  const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return std::optional<OwnedFd>();
    return common::fail(last_os_error().context("accept"));
  }
  return std::optional<OwnedFd>(OwnedFd(fd));
}

common::Res<std::optional<OwnedFd>> connect_local(const fs::path& path) {
  auto address = address_of(path);
  if (!address) return common::fail(std::move(address).error());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return common::fail(last_os_error().context("socket"));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0)
      return std::optional<OwnedFd>(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return std::optional<OwnedFd>();
    return common::fail(last_os_error().context("connect " + path.string()));
  }
}

bool LineStream::line_buffered() const { return ended_ || buffer_.find('\n') != std::string::npos; }

common::Res<std::optional<std::string>> LineStream::read_line(std::size_t max_bytes, Deadline deadline) {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      if (end > max_bytes) return common::fail(common::Error("line too long"));
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return std::optional<std::string>(std::move(line));
    }
    if (buffer_.size() > max_bytes) return common::fail(common::Error("line too long"));
    if (ended_) return std::optional<std::string>();
    auto ready = wait_for(fd_.get(), POLLIN, deadline);
    if (!ready) return common::fail(std::move(ready).error());
    if (!*ready) return common::fail(common::Error("timed out"));
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, std::min(sizeof chunk, max_bytes + 2 - buffer_.size()), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) {
        ended_ = true;
        continue;
      }
      return common::fail(last_os_error());
    }
    if (n == 0) ended_ = true;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

common::Res<void> LineStream::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    auto ready = wait_for(fd_.get(), POLLOUT, deadline);
    if (!ready) return common::fail(std::move(ready).error());
    if (!*ready) return common::fail(common::Error("timed out"));
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return common::fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

common::Res<std::optional<std::size_t>> wait_readable(std::span<const int> fds, Deadline deadline) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    const int n = ::poll(polled.data(), polled.size(), poll_timeout(deadline));
    if (n < 0 && errno != EINTR) return common::fail(last_os_error());
    for (std::size_t i = 0; n > 0 && i < polled.size(); ++i)
      if (polled[i].revents != 0) return std::optional<std::size_t>(i);
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return std::optional<std::size_t>();
  }
}

common::Res<Wakeup> Wakeup::create() {
  OwnedFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return common::fail(last_os_error().context("eventfd"));
  return Wakeup(std::move(fd));
}

void Wakeup::notify() const {
  const std::uint64_t one = 1;
  (void)::write(fd_.get(), &one, sizeof one);  // only fails when the counter is full: still readable
}

void Wakeup::clear() const {
  std::uint64_t count = 0;
  (void)::read(fd_.get(), &count, sizeof count);
}

std::optional<std::string> read_stdin_line(std::size_t max_bytes) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    if (line.size() < max_bytes) line += c;
  }
}

common::Res<std::optional<InstanceLock>> InstanceLock::try_acquire(const fs::path& path,
                                                                   std::optional<std::int64_t>* holder) {
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return common::fail(last_os_error().context("open " + path.string()));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return common::fail(last_os_error().context("lock " + path.string()));
    char text[32] = {};
    const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    if (holder && n > 0) {
      char* end = nullptr;
      const long long pid = std::strtoll(text, &end, 10);
      if (pid > 0 && end != text) *holder = pid;
    }
    return std::optional<InstanceLock>();
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0)
    return common::fail(last_os_error().context("write " + path.string()));
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

namespace {
sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}
}  // namespace

common::Res<InterruptWatch> InterruptWatch::start() {
  const sigset_t set = interrupt_signals();
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return common::fail(last_os_error());
  OwnedFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd) {
    auto error = last_os_error();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    return common::fail(std::move(error));
  }
  return InterruptWatch(std::move(fd));
}

InterruptWatch::InterruptWatch(InterruptWatch&& other) noexcept : fd_(std::move(other.fd_)), active_(other.active_) {
  other.active_ = false;
}

int InterruptWatch::take() {
  signalfd_siginfo info{};
  const ssize_t n = ::read(fd_.get(), &info, sizeof info);
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

InterruptWatch::~InterruptWatch() {
  if (!active_) return;
  const sigset_t set = interrupt_signals();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace tovik::platform
