#pragma once
// The terminal's output. While a session is interactive its drain reads the
// terminal itself when the event loop sees it readable, so an echo reaches
// the client without a hand-over between threads. Once output streams (a
// read fills a whole chunk) a reader thread of the terminal's own takes over
// and queues what it reads, so the terminal is emptied beside the drain
// rather than between its chunks; after a quiet spell the thread hands
// reading back. Only one of them reads at a time, so chunks keep their
// order. Once `kQueueLimit` bytes wait, the thread stops reading, the
// terminal's buffer fills and the shell's writes wait, as with any terminal
// that cannot keep up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/owned_fd.hpp"

namespace tovik::pty {

using Chunk = std::vector<std::uint8_t>;

// The largest chunk one take gives: phones have always seen chunks within it.
inline constexpr std::size_t kChunkLimit = 8192;
// Bytes the reader thread may queue before it waits.
inline constexpr std::size_t kQueueLimit = 1024 * 1024;
// Silence after which the reader thread hands reading back.
inline constexpr std::chrono::milliseconds kQuietSpell{5};

enum class RecvStatus { Item, Empty, Closed };

struct Received {
  RecvStatus status = RecvStatus::Empty;
  Chunk chunk;
  // The read that gave `chunk` emptied the terminal: the next try_recv would
  // find nothing, so wait for it to become readable first.
  bool drained = false;
};

class OutputReader {
 public:
  OutputReader() = default;  // already closed
  // `master` must be non-blocking, as platform::open_pty makes it.
  // `thread_name` names the reader thread, started when output first streams.
  explicit OutputReader(platform::OwnedFd master, std::string thread_name = "pty-read");
  OutputReader(OutputReader&&) noexcept = default;
  OutputReader& operator=(OutputReader&& other) noexcept;
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  // Stops the reader thread; it lets go of the terminal within kQuietSpell.
  ~OutputReader();

  // Never blocks: 1 to kChunkLimit bytes, Empty while nothing is there,
  // Closed once every holder of the terminal has gone and all its output
  // was taken (and from then on).
  Received try_recv();
  // Empty when `timeout` passes first.
  Received recv_for(std::chrono::milliseconds timeout);
  // Blocks for the next chunk; nothing once closed.
  std::optional<Chunk> recv();

  // True while output is read by try_recv itself: after Empty, wait for the
  // terminal to become readable. False while the reader thread reads: wait
  // for the waker.
  bool reads_directly() const;
  // `waker` runs on the reader thread after it queued output, when it hands
  // reading back and when it sees the end; without the reader's lock held.
  // It must not block. Once a later set_waker (or the reader's end) has
  // returned, the one before is not running and never runs again.
  void set_waker(std::function<void()> waker);

  // A second descriptor of the terminal for an event loop to wait on.
  common::Res<platform::OwnedFd> watch_fd() const;

  struct State;

 private:
  void stop();
  std::shared_ptr<State> state_;
};

}  // namespace tovik::pty
