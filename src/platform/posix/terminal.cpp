#include "platform/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/os_error.hpp"

namespace tovik::platform {

struct RawMode::Saved {
  termios settings{};
  bool active = false;
};

namespace {

std::optional<TerminalSize> size_of(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return std::nullopt;
  return TerminalSize{size.ws_row, size.ws_col};
}

common::Res<void> write_fd(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone sharing the terminal made it non-blocking: wait for room.
      pollfd wait{fd, POLLOUT, 0};
      ::poll(&wait, 1, -1);
      continue;
    }
    return common::fail(last_os_error());
  }
  return {};
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<TerminalSize> terminal_size() {
  if (auto size = size_of(STDOUT_FILENO)) return size;
  return size_of(STDIN_FILENO);
}

common::Res<RawMode> RawMode::enter() {
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(STDIN_FILENO, &saved->settings) != 0)
    return common::fail(last_os_error().context("read terminal settings"));
  termios raw = saved->settings;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSANOW, not TCSAFLUSH: keys typed ahead while connecting are kept.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
    return common::fail(last_os_error().context("set raw terminal mode"));
  saved->active = true;
  return RawMode(std::move(saved));
}

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
RawMode::RawMode(RawMode&&) noexcept = default;
RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    restore();
    saved_ = std::move(other.saved_);
  }
  return *this;
}
RawMode::~RawMode() { restore(); }

void RawMode::restore() {
  if (!saved_ || !saved_->active) return;
  saved_->active = false;
  ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_->settings);
}

common::Res<std::size_t> read_stdin(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait{STDIN_FILENO, POLLIN, 0};
      ::poll(&wait, 1, -1);
      continue;
    }
    if (errno == EIO) return std::size_t{0};  // the terminal went away
    return common::fail(last_os_error());
  }
}

common::Res<OwnedFd> stdin_watch_fd() {
  // Opened anew rather than duplicated: a duplicate shares the file status
  // flags, and an event loop makes what it waits on non-blocking.
  std::array<char, 256> name{};
  if (const int failed = ::ttyname_r(STDIN_FILENO, name.data(), name.size()); failed != 0)
    return common::fail(os_error(failed));
  const int fd = ::open(name.data(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return common::fail(last_os_error());
  return OwnedFd(fd);
}

common::Res<std::optional<std::size_t>> read_stdin_now(std::span<std::uint8_t> buffer) {
  pollfd ready{STDIN_FILENO, POLLIN, 0};
  int polled = 0;
  while ((polled = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  if (polled < 0) return common::fail(last_os_error());
  if (polled == 0) return std::optional<std::size_t>();
  // Readable (or hung up): the read returns at once.
  auto got = read_stdin(buffer);
  if (!got) return common::fail(std::move(got).error());
  return std::optional<std::size_t>(*got);
}

common::Res<void> write_stdout(std::span<const std::uint8_t> bytes) { return write_fd(STDOUT_FILENO, bytes); }
common::Res<void> write_stderr(std::span<const std::uint8_t> bytes) { return write_fd(STDERR_FILENO, bytes); }

}  // namespace tovik::platform
