#pragma once
// A session's mutable state (its core), the records the drain tasks share,
// the broker's events, and the drain task that moves a shell's output into
// the screen model, the replay ring and the live subscriptions.
//
// Lock order everywhere: the broker lock, then RingTotals, then one core at a
// time. A core lock is never held while RingTotals is taken, and no lock is held
// across an await or while an event is sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "broker/ring.hpp"
#include "vt/vt_tracker.hpp"
#include "common/channels.hpp"
#include "common/uuid.hpp"
#include "proto/messages.hpp"
#include "pty/exit_cell.hpp"
#include "pty/input_pump.hpp"
#include "pty/output_reader.hpp"

namespace tovik::broker {

namespace asio = boost::asio;
using common::Uuid;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = "broker";
inline constexpr std::string_view kSessionTarget = "broker::session";

// Room of each live subscription; a subscriber this far behind is dropped.
inline constexpr std::size_t kLiveCapacity = 128;
// Room of the event broadcast; receivers further behind are told what they missed.
inline constexpr std::size_t kEventCapacity = 64;

// After the shell's exit is known, output is still taken for up to
// kTailDeadline while chunks keep coming at most kTailIdle apart.
inline constexpr std::chrono::milliseconds kTailDeadline{3000};
inline constexpr std::chrono::milliseconds kTailIdle{750};
// How long the exit code may lag behind the end of the output.
inline constexpr std::chrono::milliseconds kExitWait{2000};
// While output streams, the drain reports a session's evicted output at
// most once per kGapSpell: each report names the oldest chunk still held, so
// the latest says all that those before it said.
inline constexpr std::chrono::milliseconds kGapSpell{100};

// A value reachable only through its lock.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class Guarded;
    Lock(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Lock lock() { return Lock(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

using LiveChannel = common::BoundedChannel<NumberedChunk>;
using LiveSender = LiveChannel::Sender;
using LiveReceiver = LiveChannel::Receiver;

// Where one subscriber's live output goes. The drain offers every chunk
// once, in order, as it takes it, with the session's core locked: an offer
// neither blocks nor takes a broker lock. A target that puts the chunk
// straight into a client's outbound queue spares a task between the drain
// and the connection's writer.
class LiveTarget {
 public:
  enum class Offer { Taken, Full, Gone };
  virtual ~LiveTarget() = default;
  virtual Offer offer(std::uint64_t seq, const pty::Chunk& bytes) = 0;
  // False once the subscriber has gone; it is then dropped.
  virtual bool alive() const = 0;
};
using LivePtr = std::shared_ptr<LiveTarget>;

// A target that queues up to the channel's capacity for a task that awaits
// the chunks; dropping the target ends the receiver's stream.
LivePtr channel_target(LiveSender sender);

// ---- events ----

struct SessionChanged {
  proto::SessionSummary summary;
};
struct OutputGap {
  Uuid session_id;
  std::uint64_t dropped_before_seq = 0;  // the oldest chunk still held
};
struct LeaseRevoked {
  Uuid session_id;
  Uuid device_id;  // the device that lost the lease
};
using BrokerEvent = std::variant<SessionChanged, OutputGap, LeaseRevoked>;
using EventSender = common::Broadcast<BrokerEvent>::Sender;
using EventReceiver = common::Broadcast<BrokerEvent>::Receiver;

// ---- session state ----

struct SessionCore {
  SessionCore(Uuid session_id, std::uint64_t session_generation, std::string path,
              std::optional<std::string> session_label, proto::ShellInfo session_shell, std::int64_t started_at,
              std::uint16_t rows, std::uint16_t cols, std::size_t ring_capacity);

  std::string project_path;
  proto::ShellInfo shell;
  std::optional<std::string> label;
  Uuid id;
  std::uint64_t generation = 0;
  std::int64_t started_at_ms = 0;
  vt::VtTracker tracker;
  ReplayRing ring;
  std::vector<LivePtr> subscribers;
  std::optional<std::uint32_t> exit_code;
  Clock::time_point last_output;
  std::optional<Uuid> lease;
  // Taken out and stopped when the session ends or its shell exits.
  std::shared_ptr<pty::InputPump> input;
  // Set once the session ended or its shell exited; never reset. From then
  // on the ring and the subscribers stay empty.
  bool exited = false;
  // The ring bytes counted in RingTotals::total_bytes; changed only with RingTotals
  // locked, so accounting never runs ahead of or behind the ring.
  std::size_t accounted = 0;

  // Call with the core locked.
  proto::SessionSummary summary() const;
  // Drops the subscribers whose receiving end has gone.
  void prune_subscribers();
};

using CoreCell = Guarded<SessionCore>;
using CorePtr = std::shared_ptr<CoreCell>;

// What the drain tasks share for the budget over all sessions.
struct RingTotals {
  std::unordered_map<Uuid, CorePtr> cores;  // sessions still running
  std::size_t total_bytes = 0;  // replay bytes held by all rings
};
using RingTotalsPtr = std::shared_ptr<Guarded<RingTotals>>;

// ---- the drain ----

// Numbers one chunk, feeds the screen model, keeps it in the ring (evicting
// to the session's capacity and to `budget` over all sessions), offers it to
// each live subscriber and then sends the resulting events. A chunk of an
// exited session is dropped.
void drain_chunk(const CorePtr& core, const RingTotalsPtr& totals, const EventSender& events, std::size_t budget,
                 pty::Chunk data, const Uuid& session_id);

// Lowers the total by what a cleared ring held.
// Brings RingTotals::total_bytes in line with the core's ring; both must be locked.
void settle_bytes(RingTotals& totals, SessionCore& core);

// The session's drain task: runs until the shell's output and exit are
// settled, then marks the session exited (one SessionChanged unless `end`
// did it first) and records the exit code. Reads the terminal when the
// runtime sees it readable, or takes what the terminal's reader thread
// queued while output streams; woken by that thread and the exit cell;
// never blocks a thread. Gap events go out as drain_chunk sends them, except
// that the session's own within kGapSpell of the last one sent wait and
// collapse into one. Run it on a strand of its own.
asio::awaitable<void> drain_loop(CorePtr core, RingTotalsPtr totals, EventSender events, std::size_t budget,
                                 pty::OutputReader output, pty::ExitReceiver exit);

}  // namespace tovik::broker
