#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/os_error.hpp"

namespace tovik::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `events` can proceed on the master, without a limit when no
// deadline is given; false when the deadline passed first. Interrupted
// waits resume.
common::Res<bool> wait_until(const OwnedFd& master, short events, std::optional<Clock::time_point> deadline) {
  pollfd entry{master.get(), events, 0};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    const int rc = ::poll(&entry, 1, timeout);
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return common::fail(last_os_error().context("poll"));
  }
}

common::Res<OwnedFd> open_slave(const OwnedFd& master) {
#ifdef TIOCGPTPEER
  // Opening through the master avoids a path look-up that another process could race.
  int fd = ::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return OwnedFd(fd);
  if (errno != EINVAL && errno != ENOTTY) return common::fail(last_os_error().context("open pty slave"));
#endif
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
    return common::fail(os_error(rc).context("ptsname_r"));
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return common::fail(last_os_error().context("open pty slave"));
  return OwnedFd(slave);
}

}  // namespace

common::Res<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return common::fail(last_os_error().context("posix_openpt"));
  if (::grantpt(master.get()) != 0) return common::fail(last_os_error().context("grantpt"));
  if (::unlockpt(master.get()) != 0) return common::fail(last_os_error().context("unlockpt"));
  // Non-blocking: output is read by an event loop, and a keystroke can be
  // written from a thread that must never wait; write_pty waits with poll.
  if (const int flags = ::fcntl(master.get(), F_GETFL); flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return common::fail(last_os_error().context("fcntl(O_NONBLOCK)"));
  auto slave = open_slave(master);
  if (!slave) return common::fail(std::move(slave).error());

  // Line editing must treat UTF-8 sequences as single characters, as a local terminal would.
  termios mode {};
  if (::tcgetattr(slave->get(), &mode) == 0) {
    mode.c_iflag |= IUTF8;
    ::tcsetattr(slave->get(), TCSANOW, &mode);
  }
  if (auto sized = set_pty_size(master, rows, cols); !sized)
    return common::fail(std::move(sized).error().context("ioctl(TIOCSWINSZ)"));
  return PtyPair{std::move(master), std::move(*slave)};
}

common::Res<void> set_pty_size(const OwnedFd& master, std::uint16_t rows, std::uint16_t cols) {
  winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return common::fail(last_os_error());
  return {};
}

common::Res<PtyRead> try_read_pty(const OwnedFd& master, std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
    if (n > 0) return PtyRead{static_cast<std::size_t>(n), false};
    if (n == 0 || errno == EIO) return PtyRead{0, true};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PtyRead{};
    return common::fail(last_os_error());
  }
}

common::Res<bool> wait_pty_readable(const OwnedFd& master, std::chrono::milliseconds timeout) {
  return wait_until(master, POLLIN, Clock::now() + timeout);
}

common::Res<std::size_t> try_write_pty(const OwnedFd& master, std::span<const std::uint8_t> bytes) {
  for (;;) {
    ssize_t n = ::write(master.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return common::fail(last_os_error());
  }
}

common::Res<std::size_t> write_pty(const OwnedFd& master, std::span<const std::uint8_t> bytes) {
  for (;;) {
    auto n = try_write_pty(master, bytes);
    if (!n || *n != 0 || bytes.empty()) return n;
    if (auto waited = wait_until(master, POLLOUT, std::nullopt); !waited) return common::fail(std::move(waited).error());
  }
}

common::Res<void> discard_pty_input(const OwnedFd& master) {
  auto slave = open_slave(master);
  if (!slave) return common::fail(std::move(slave).error());
  if (::tcflush(slave->get(), TCIFLUSH) != 0) return common::fail(last_os_error().context("tcflush"));
  return {};
}

}  // namespace tovik::platform
