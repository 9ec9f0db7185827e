#pragma once
// The session broker: the table of terminal sessions, their creation,
// listing and ending, attachment with replay or snapshot, input leases, and
// the broadcast of broker events.
//
// Locking: the Broker is synchronised inside. Each call takes the broker
// lock (a mutex of the Broker) for the whole call, so callers need no lock
// of their own and may call from any thread or task. Below it the order is
// RingTotals, then one session core at a time (session.hpp); drain tasks never
// take the broker lock, and no lock is held across an await. The one
// exception is writing input: `input` and `interrupt` check the lease under
// the locks, then release them before the write, which may block while the
// terminal's input is full; writes to one session are serialised by a
// mutex of that session alone, so a stuck shell holds up neither the other
// sessions nor `end`, whose killing of the tree makes the write fail.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "broker/session.hpp"
#include "common/result.hpp"
#include "platform/guard.hpp"
#include "platform/owned_fd.hpp"
#include "proto/envelope.hpp"
#include "proto/messages.hpp"
#include "pty/pty_process.hpp"

namespace tovik::broker {

// A code and a message, answered to the phone unchanged.
using BrokerError = proto::ProtoError;

template <class T>
using BrokerResult = common::Result<T, BrokerError>;

// One entry of the session table.
struct Session {
  CorePtr core;
  // The terminal's master side: closing it hangs up the terminal.
  platform::OwnedFd pty;
  struct Exit {
    pty::ExitReceiver receiver;
    platform::ProcessTreeGuard tree;  // releasing it ends the whole tree
    std::uint32_t pid = 0;
  };
  // Taken out and released by `end`; otherwise released with the Session.
  std::optional<Exit> exit;
  // The terminal's size, each at least 1.
  std::uint16_t rows = 1;
  std::uint16_t cols = 1;
};

using SessionMap = std::unordered_map<Uuid, Session>;

// A terminal side as phones may ask for it: at least 1, at most
// kMaxTerminalSide (wider than a 4K monitor in a small font). The screen
// model keeps two grids of 12-byte cells: 500 x 500 costs 6 MB, where
// 65535 x 65535 would cost gigabytes.
inline constexpr std::uint16_t kMaxTerminalSide = 500;
constexpr std::uint16_t terminal_side(std::uint16_t asked) {
  return asked < 1 ? 1 : asked > kMaxTerminalSide ? kMaxTerminalSide : asked;
}

// The session of `id`, if `generation` is the broker's epoch.
BrokerResult<Session*> lookup(SessionMap& sessions, std::uint64_t epoch, const Uuid& id, std::uint64_t generation);

// How a client that has kept chunks up to `last_ack` catches up with a ring
// holding first_seq .. next_seq - 1: by replaying the chunks it lacks when
// all of them are held and its own state is still valid, else by a snapshot.
struct ResumePlan {
  bool snapshot = false;
  std::uint64_t from_seq = 0;
  std::uint64_t to_seq = 0;
  std::optional<std::uint64_t> gap;  // snapshot only: chunks it lacked were dropped
  friend bool operator==(const ResumePlan&, const ResumePlan&) = default;
};
ResumePlan plan_resume(std::uint64_t last_ack, bool client_state_valid, std::uint64_t first_seq,
                       std::uint64_t next_seq);

// What an attaching client gets: how to catch up, the chunks to replay and
// its live output from the next chunk on.
struct AttachResult {
  Uuid session_id;
  std::uint64_t generation = 0;
  bool input_lease_granted = false;
  std::optional<Uuid> input_lease_owner;
  proto::ResumeMode resume;
  std::optional<std::uint64_t> gap;   // droppedBeforeSeq, snapshot mode only
  std::vector<NumberedChunk> replay;  // empty in snapshot mode
  // Without a target of the caller's: live output from chunk next_seq on.
  std::optional<LiveReceiver> live;
  std::uint64_t next_seq = 0;
  std::uint64_t last_ack = 0;

  proto::SessionAttachResult wire() const;
};

class Broker {
  struct Key {};

 public:
  // Ring capacity of each session and replay budget over all sessions.
  static constexpr std::size_t kRingCapacity = proto::kReplayBytesPerSession;
  static constexpr std::size_t kTotalBudget = proto::kTotalBufferBytes;

  // Drain tasks run on `executor`; every session gets `epoch` as its generation.
  static std::shared_ptr<Broker> create(asio::any_io_executor executor, std::uint64_t epoch, std::size_t max_sessions);
  Broker(Key, asio::any_io_executor executor, std::uint64_t epoch, std::size_t max_sessions);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  // Ends every tree still held; drain tasks finish by themselves.
  ~Broker();

  // Starts a shell from `shells` in the request's folder.
  BrokerResult<proto::SessionCreateResult> create(const std::vector<proto::ShellInfo>& shells,
                                                  const proto::SessionCreateReq& request);
  // Every session since start, exited ones included, in no set order.
  std::vector<proto::SessionSummary> list();
  // Ends the session's process tree; already exited sessions answer the same.
  BrokerResult<proto::SessionEndResult> end(const Uuid& id, std::uint64_t generation);
  // Events from now on.
  EventReceiver subscribe();

  // Live output goes to `target`, or to a channel the result holds. On
  // success `replaced` (a subscriber of the same client) gets no further chunk.
  BrokerResult<AttachResult> attach(const proto::SessionAttachReq& request, const Uuid& device,
                                    LivePtr target = nullptr, const LivePtr& replaced = nullptr);
  // Only logged: the client's forwarder drops its live output itself.
  BrokerResult<proto::SessionDetachResult> detach(const proto::SessionDetachReq& request, const Uuid& device);
  // Keystrokes of the lease holder.
  BrokerResult<void> input(const Uuid& id, std::uint64_t generation, const Uuid& device,
                           std::span<const std::uint8_t> bytes);
  BrokerResult<proto::ResizeResult> resize(const proto::ResizeReq& request);
  // Moves the input lease to `device`; the previous holder is told.
  BrokerResult<proto::TakeoverResult> takeover(const proto::TakeoverReq& request, const Uuid& device);
  // Ctrl+C, from any device.
  BrokerResult<proto::InterruptResult> interrupt(const proto::InterruptReq& request);
  // Frees every lease `device` holds, exited sessions included.
  void release_device_leases(const Uuid& device);

  std::uint64_t epoch() const { return epoch_; }
  // The session's core, for inspection; nothing for an unknown id.
  CorePtr session_core(const Uuid& id);
  // Replay bytes held by all rings.
  std::size_t total_bytes() const;

 private:
  BrokerResult<void> write_input(const Uuid& id, std::uint64_t generation, const Uuid* device,
                                 std::span<const std::uint8_t> bytes);

  asio::any_io_executor executor_;
  std::mutex mutex_;  // the broker lock
  SessionMap sessions_;
  EventSender events_;
  RingTotalsPtr totals_;
  std::uint64_t epoch_;
  std::size_t max_sessions_;
  std::size_t ring_capacity_ = kRingCapacity;
  std::size_t total_budget_ = kTotalBudget;
};

}  // namespace tovik::broker
