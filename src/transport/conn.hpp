#pragma once
// One upgraded connection: WsConn reads it on the connection's own task; every
// producer writes through the bounded OutQueue (or a WsSender on it), which a
// single writer task drains onto the socket.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "proto/envelope.hpp"

namespace tovik::transport {

namespace asio = boost::asio;

inline constexpr std::string_view kConnTarget = "transport::conn";
inline constexpr std::size_t kQueueSlots = 64;
inline constexpr std::size_t kMaxControlBytes = 65536;
inline constexpr std::size_t kMaxMessageBytes = 262144;
inline constexpr std::string_view kConnectionClosed = "connection is closed";

struct OutMsg {
  struct Control {                          // one text message
    std::string text;
    // Not empty: a later message with the same key takes this one's place
    // while it is still queued (a newer state supersedes the older one).
    std::string key;
  };
  struct Binary {                           // one binary message
    common::Bytes bytes;
    // Part of a burst that must arrive whole (a replay): never given up
    // for a newer frame.
    bool in_turn = false;
  };
  struct Close {};                          // a Close frame without code or reason; the writer stops after it
  std::variant<Control, Binary, Close> item;
};

// Control messages and binary frames each have kQueueSlots slots; Close
// takes none. Control messages are never dropped: their producers wait for
// a slot (try_ forms give up), and a queue holding kQueueSlots unsent ones
// belongs to a peer that has stopped reading. Frames never keep control
// messages out. A live frame that finds no free slot takes the slot of the
// oldest queued frame that is not part of a burst in turn; a frame in turn
// waits in line for a slot. After shutdown everything, waiting producers
// included, fails with "connection is closed".
//
//   producer                 | a slot of its kind free | none free
//   -------------------------+-------------------------+------------------------------------
//   push_control             | queued                  | waits in line
//   try_push_control         | queued (or replaces its | refused: the peer holds the limit
//                            | key's unsent message)   | of unsent control messages
//   try_send_binary          | queued                  | oldest droppable frame gives way;
//                            |                         | refused when all are in turn
//   send_binary              | queued                  | as try_, else waits in line
//   send_binary_in_turn      | queued                  | waits in line (never drops)
//
// A waiting producer or writer resumes only through a slot, an item or
// shutdown; cancelling its coroutine does not take it out of line.
class OutQueue : public std::enable_shared_from_this<OutQueue> {
 public:
  // `executor` keeps the runtime busy while producers wait.
  static std::shared_ptr<OutQueue> create(asio::any_io_executor executor);
  ~OutQueue();

  asio::awaitable<common::Res<void>> push_control(std::string text);
  // Never waits: false (and the text dropped) when push_control would wait.
  // With a key, replaces a queued message of the same key instead.
  common::Res<bool> try_push_control(std::string text, std::string key = {});
  asio::awaitable<common::Res<void>> send_binary(common::Bytes bytes);
  // Never waits: false (and the bytes dropped) when every frame slot holds a
  // frame in turn. Called on a runtime thread, an idle writer may take the
  // frame (and start writing it) before this returns.
  common::Res<bool> try_send_binary(common::Bytes bytes);
  // Waits for a free frame slot and never takes an older frame's: for a
  // burst that must arrive whole, such as a replay.
  asio::awaitable<common::Res<void>> send_binary_in_turn(common::Bytes bytes);
  // Never waits, never fails; does nothing after shutdown.
  void push_close();
  void shutdown();
  // Shuts the queue down and drops the connection without sending what is
  // queued: for a peer that has stopped taking data.
  void abort();
  // Set once by the connection before any sender exists.
  void set_abort_hook(std::function<void()> hook) { abort_hook_ = std::move(hook); }
  bool alive() const { return alive_.load(std::memory_order_acquire); }

  // The writer's side: the head item, waiting while the queue is empty;
  // nothing once the queue is shut down and empty. One writer at a time.
  asio::awaitable<std::optional<OutMsg>> take();
  // Queued items, Close included.
  std::size_t len() const;

  class Waiter;  // a suspended producer or writer

 private:
  // The slots of one kind of item and the producers waiting for one.
  struct Line {
    std::size_t free = kQueueSlots;
    std::deque<std::unique_ptr<Waiter>> waiters;  // first come, first served
  };

  explicit OutQueue(asio::any_io_executor executor);

  // Under mu_: the live frame goes in if a slot is free or a droppable frame
  // can give up its slot; `wake` receives the writer to wake.
  bool try_binary_locked(common::Bytes& bytes, std::unique_ptr<Waiter>& wake);
  // Under mu_: frees the slot of the oldest queued frame not in turn, if any.
  bool drop_oldest_binary_locked();
  asio::awaitable<bool> acquire_slot(Line& line);
  std::unique_ptr<Waiter> release_slot_locked(Line& line);
  Line& line_of(const OutMsg& msg);
  asio::awaitable<void> wait_for_item();
  // Appends an item whose slot is already held; gives the slot back when shut down.
  common::Res<void> append_with_slot(OutMsg msg);

  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  std::deque<OutMsg> items_;
  Line control_;
  Line binary_;
  bool slots_closed_ = false;
  bool close_queued_ = false;
  std::unique_ptr<Waiter> writer_waiter_;
  std::atomic<bool> alive_{true};
  std::function<void()> abort_hook_;
};

// A cheap, copyable handle on a connection's queue. It does not keep the
// connection open: once the writer stops, every operation fails.
class WsSender {
 public:
  explicit WsSender(std::shared_ptr<OutQueue> queue) : queue_(std::move(queue)) {}

  asio::awaitable<common::Res<void>> push_control(std::string text) const;
  common::Res<bool> try_push_control(std::string text, std::string key = {}) const {
    return queue_->try_push_control(std::move(text), std::move(key));
  }
  asio::awaitable<common::Res<void>> send_binary(common::Bytes bytes) const;
  common::Res<bool> try_send_binary(common::Bytes bytes) const { return queue_->try_send_binary(std::move(bytes)); }
  asio::awaitable<common::Res<void>> send_binary_in_turn(common::Bytes bytes) const;
  void close() const { queue_->push_close(); }
  void abort() const { queue_->abort(); }
  bool alive() const { return queue_->alive(); }

 private:
  std::shared_ptr<OutQueue> queue_;
};

struct Inbound {
  struct Closed {};                            // the connection is over; stop reading
  struct Control { proto::Envelope envelope; };
  struct Binary { common::Bytes bytes; };      // at most kMaxMessageBytes
  std::variant<Closed, Control, Binary> item;
};

class WsConn {
 public:
  struct Core;  // the stream, its strand, the queue and the writer's state

  // Starts the writer task on the connection's strand.
  static WsConn create(std::shared_ptr<Core> core);

  WsConn(WsConn&& other) noexcept;
  WsConn& operator=(WsConn&& other) noexcept;
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;
  // Without close(): aborts the writer (queued items are lost) and shuts the queue down.
  ~WsConn();

  const asio::ip::tcp::endpoint& peer() const;
  const std::string& peer_text() const;
  WsSender sender() const;
  // The connection's strand. A task that reads the connection from it reads
  // without changing threads; from elsewhere every read hops there and back.
  asio::any_io_executor executor() const;

  // The next control envelope or binary message; answers malformed control
  // messages itself. Closed once the connection is over, and from then on.
  asio::awaitable<Inbound> next();
  // Queues a close unless one was queued, then waits up to 5 s for the writer
  // to send it; aborts the writer after that.
  asio::awaitable<void> close();
  // Marks the connection closed and queues a close.
  Inbound enter_closed();

 private:
  explicit WsConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::shared_ptr<Core> core_;
  bool closed_ = false;
  bool writer_taken_ = false;
};

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// The id and type of an undecodable control message when it is a JSON object
// holding them as strings, "unknown" otherwise.
std::pair<std::string, std::string> extract_id_type(std::string_view text);

// Answers an undecodable control message with an error response; the
// connection stays open.
asio::awaitable<void> report_bad_message(OutQueue& queue, std::string_view peer, std::string_view text,
                                         const proto::ProtoError& error);

}  // namespace tovik::transport
