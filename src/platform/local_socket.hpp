#pragma once
// Stream sockets on this machine that only the current user can reach, with
// reads and writes bounded in size and time, and the lock that keeps one
// copy of a program per user. The control channel of the companion.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/owned_fd.hpp"

namespace tovik::platform {

using Deadline = std::chrono::steady_clock::time_point;

std::uint32_t current_user_id();
std::int64_t current_process_id();

// $XDG_RUNTIME_DIR when set to an absolute path; nothing otherwise.
std::optional<std::filesystem::path> runtime_folder();

// Creates `folder` (and missing ancestors, 0700) or checks the one there:
// a folder owned by this user; group and other access is taken away.
// Anything else is an error: someone else could reach what it holds.
common::Res<void> ensure_private_folder(const std::filesystem::path& folder);

struct PeerCredentials {
  std::uint32_t uid = 0;
  std::int64_t pid = 0;
};
// Who is at the other end of a connected local socket, as the kernel saw it at connect time.
common::Res<PeerCredentials> peer_credentials(int fd);

// A listening socket at a path; the path is removed when the listener goes.
class LocalListener {
 public:
  // Binds `path` (mode 0600) in a folder ensure_private_folder accepted; a
  // socket file left behind there by an earlier run is replaced. The caller
  // holds the InstanceLock, so no live listener is ever replaced.
  static common::Res<LocalListener> bind(const std::filesystem::path& path);
  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&&) noexcept = default;
  ~LocalListener();

  // The next connection, or nothing when none arrives within `wait`.
  common::Res<std::optional<OwnedFd>> accept(std::chrono::milliseconds wait);
  const std::filesystem::path& path() const { return path_; }

 private:
  LocalListener(OwnedFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  OwnedFd fd_;
  std::filesystem::path path_;
};

// A connection to the listener at `path`; nothing when no one listens there
// (no socket file, or a file nobody accepts on).
common::Res<std::optional<OwnedFd>> connect_local(const std::filesystem::path& path);

// Lines over a connected socket. Every wait ends at a deadline; a line longer
// than its limit is an error, never buffered whole.
class LineStream {
 public:
  explicit LineStream(OwnedFd fd) : fd_(std::move(fd)) {}

  // The next line without its "\n"; nothing at the end of the stream (a
  // last line without "\n" is dropped: it was cut off).
  common::Res<std::optional<std::string>> read_line(std::size_t max_bytes, Deadline deadline);
  // Whether a whole line, or the end of the stream, is already buffered.
  bool line_buffered() const;
  common::Res<void> write_all(std::string_view bytes, Deadline deadline);
  int fd() const { return fd_.get(); }

 private:
  OwnedFd fd_;
  std::string buffer_;
  bool ended_ = false;
};

// Which of `fds` can be read (or has ended) first; nothing at the deadline.
common::Res<std::optional<std::size_t>> wait_readable(std::span<const int> fds, Deadline deadline);

// A descriptor that turns readable when notified, from any thread; for
// waking a thread that waits in wait_readable.
class Wakeup {
 public:
  static common::Res<Wakeup> create();
  void notify() const;
  // Makes it unreadable again.
  void clear() const;
  int fd() const { return fd_.get(); }

 private:
  explicit Wakeup(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// Reads a line from standard input; nothing at its end. At most `max_bytes`
// are kept, the rest of a longer line is read and dropped.
std::optional<std::string> read_stdin_line(std::size_t max_bytes);

// An exclusive lock on a file for this process's lifetime, holding its pid as text.
class InstanceLock {
 public:
  // Nothing when another process holds it; `holder` then gets the pid it wrote, if readable.
  static common::Res<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& path,
                                                              std::optional<std::int64_t>* holder);
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// Signals that ask a command-line program to stop (SIGINT, SIGTERM, SIGHUP),
// turned into a readable descriptor while the watch lives. Single-threaded
// callers only: the signals are blocked for the calling thread.
class InterruptWatch {
 public:
  static common::Res<InterruptWatch> start();
  InterruptWatch(InterruptWatch&&) noexcept;
  InterruptWatch& operator=(InterruptWatch&&) = delete;
  ~InterruptWatch();
  int fd() const { return fd_.get(); }
  // The signal that arrived (consumed, so it is not delivered later), or 0.
  int take();

 private:
  explicit InterruptWatch(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
  bool active_ = true;
};

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// files opened later never take their place (a service manager may start
// the program with standard input closed).
void ensure_standard_streams();

}  // namespace tovik::platform
