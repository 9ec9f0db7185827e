#pragma once
// The terminal's output: a first-in-first-out queue of byte chunks between
// the reader thread (one sender) and one receiver, which may be a blocking
// thread or an asynchronous task woken through a callback. A terminal can
// deliver faster than its consumer takes: once `limit` bytes wait, the
// sender blocks, the terminal's buffer fills and the shell's writes wait in
// turn, as with any terminal that cannot keep up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tovik::pty {

using Chunk = std::vector<std::uint8_t>;

// Bytes that may wait in a terminal's output queue.
inline constexpr std::size_t kOutputQueueLimit = 1024 * 1024;
// The largest chunk that joining waiting reads may make: the size of one
// read, so chunks stay within the bound phones have always seen.
inline constexpr std::size_t kChunkLimit = 8192;

namespace detail {
struct OutputState;
}

class OutputSender {
 public:
  OutputSender() = default;
  explicit OutputSender(std::shared_ptr<detail::OutputState> state) : state_(std::move(state)) {}
  OutputSender(OutputSender&&) noexcept = default;
  OutputSender& operator=(OutputSender&& other) noexcept;
  OutputSender(const OutputSender&) = delete;
  OutputSender& operator=(const OutputSender&) = delete;
  // The queue closes once the receiver has taken everything sent before.
  ~OutputSender();

  // Waits while `limit` bytes or more are queued. False, and the chunk is
  // dropped, when the receiver is gone (also while waiting).
  bool send(Chunk chunk);

 private:
  void close();
  std::shared_ptr<detail::OutputState> state_;
};

enum class RecvStatus { Item, Empty, Closed };

struct Received {
  RecvStatus status = RecvStatus::Empty;
  Chunk chunk;
};

class OutputReceiver {
 public:
  OutputReceiver() = default;
  explicit OutputReceiver(std::shared_ptr<detail::OutputState> state) : state_(std::move(state)) {}
  OutputReceiver(OutputReceiver&&) noexcept = default;
  OutputReceiver& operator=(OutputReceiver&& other) noexcept;
  OutputReceiver(const OutputReceiver&) = delete;
  OutputReceiver& operator=(const OutputReceiver&) = delete;
  ~OutputReceiver();

  // Blocks for the next chunk; nothing once the queue is closed and empty.
  std::optional<Chunk> recv();
  // Never blocks: Empty while the sender may still send.
  Received try_recv();
  // Empty when `timeout` passes first.
  Received recv_for(std::chrono::milliseconds timeout);

  // `waker` runs after every send and once when the queue closes, on the
  // sending thread and without any lock held; it runs at once when a chunk
  // or the close is already waiting, so no wake-up is lost. It must not block.
  void set_waker(std::function<void()> waker);

 private:
  void detach();
  std::shared_ptr<detail::OutputState> state_;
};

std::pair<OutputSender, OutputReceiver> make_output_queue(std::size_t limit = kOutputQueueLimit);

}  // namespace tovik::pty
