// Working with an existing session: attachment, input, size, leases.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "broker/broker.hpp"
#include "common/log.hpp"

namespace tovik::broker {

namespace log = common::log;
using proto::ErrorCode;

namespace {

BrokerError error(ErrorCode code, std::string message) { return BrokerError{code, std::move(message)}; }

BrokerError has_exited(const Uuid& id) {
  return error(ErrorCode::SessionEnded, fmt::format("session {} has exited", id.to_string()));
}

BrokerError resize_failed(const common::Error& cause) {
  return error(ErrorCode::Internal, "resize failed: " + cause.full());
}

}  // namespace

ResumePlan plan_resume(std::uint64_t last_ack, bool client_state_valid, std::uint64_t first_seq,
                       std::uint64_t next_seq) {
  // The first chunk the client lacks; the largest value cannot grow further.
  const std::uint64_t wanted = last_ack == std::numeric_limits<std::uint64_t>::max() ? last_ack : last_ack + 1;
  if (!client_state_valid || wanted < first_seq || wanted > next_seq) {
    ResumePlan plan{true, next_seq, last_ack, std::nullopt};
    if (first_seq > wanted) plan.gap = first_seq;
    return plan;
  }
  return ResumePlan{false, wanted, next_seq - 1, std::nullopt};
}

proto::SessionAttachResult AttachResult::wire() const {
  proto::SessionAttachResult out;
  out.session_id = session_id;
  out.generation = generation;
  out.input_lease_granted = input_lease_granted;
  out.input_lease_owner = input_lease_owner;
  out.resume = resume;
  if (gap) out.gap = proto::OutputGapInfo{*gap};
  return out;
}

BrokerResult<AttachResult> Broker::attach(const proto::SessionAttachReq& request, const Uuid& device,
                                          LivePtr target, const LivePtr& replaced) {
  std::lock_guard broker_lock(mutex_);
  auto found = lookup(sessions_, epoch_, request.session_id, request.generation);
  if (!found) return common::fail(std::move(found).error());
  Session& session = **found;

  // The core stays locked to the end, so no chunk is numbered between the
  // catch-up and the live stream.
  auto core = session.core->lock();
  if (core->exited) return common::fail(has_exited(request.session_id));

  const auto rows = terminal_side(request.rows);
  const auto cols = terminal_side(request.cols);
  if (rows != session.rows || cols != session.cols) {
    core->tracker.resize(rows, cols);
    if (auto resized = pty::resize(session.pty, rows, cols); !resized)
      return common::fail(resize_failed(resized.error()));
    session.rows = rows;
    session.cols = cols;
  }

  bool granted = false;
  if (request.want_input_lease) {
    if (!core->lease) core->lease = device;
    granted = *core->lease == device;
  }

  const auto plan =
      plan_resume(request.last_ack_seq, request.client_state_valid, core->ring.first_seq(), core->ring.next_seq());
  proto::ResumeMode resume;
  std::vector<NumberedChunk> replay;
  if (plan.snapshot) {
    resume = proto::SnapshotResume{core->tracker.snapshot(), plan.from_seq, plan.to_seq};
  } else {
    replay = core->ring.chunks_after(request.last_ack_seq);
    resume = proto::ReplayResume{plan.from_seq, plan.to_seq};
  }

  std::optional<LiveReceiver> live;
  if (!target) {
    auto [live_sender, live_receiver] = LiveChannel::create(executor_, kLiveCapacity);
    target = channel_target(std::move(live_sender));
    live.emplace(std::move(live_receiver));
  }
  core->prune_subscribers();
  // In the same locked stretch as the catch-up, so no chunk reaches both.
  if (replaced) std::erase(core->subscribers, replaced);
  core->subscribers.push_back(std::move(target));

  return AttachResult{request.session_id,
                      epoch_,
                      granted,
                      core->lease,
                      std::move(resume),
                      plan.gap,
                      std::move(replay),
                      std::move(live),
                      core->ring.next_seq(),
                      request.last_ack_seq};
}

BrokerResult<proto::SessionDetachResult> Broker::detach(const proto::SessionDetachReq& request, const Uuid& device) {
  std::lock_guard broker_lock(mutex_);
  auto found = lookup(sessions_, epoch_, request.session_id, request.generation);
  if (!found) return common::fail(std::move(found).error());
  log::debug(kTarget, "client detached",
             {{"session", request.session_id.to_string()},
              {"device_id", device.to_string()},
              {"last_ack", request.last_ack_seq}});
  return proto::SessionDetachResult{};
}

BrokerResult<void> Broker::input(const Uuid& id, std::uint64_t generation, const Uuid& device,
                                 std::span<const std::uint8_t> bytes) {
  return write_input(id, generation, &device, bytes);
}

BrokerResult<proto::InterruptResult> Broker::interrupt(const proto::InterruptReq& request) {
  static constexpr std::uint8_t kEtx[] = {0x03};
  auto written = write_input(request.session_id, request.generation, nullptr, kEtx);
  if (!written) return common::fail(std::move(written).error());
  return proto::InterruptResult{};
}

BrokerResult<void> Broker::write_input(const Uuid& id, std::uint64_t generation, const Uuid* device,
                                       std::span<const std::uint8_t> bytes) {
  std::shared_ptr<pty::InputPump> input;
  {
    std::lock_guard broker_lock(mutex_);
    auto found = lookup(sessions_, epoch_, id, generation);
    if (!found) return common::fail(std::move(found).error());
    Session& session = **found;
    auto core = session.core->lock();
    if (core->exited) return common::fail(has_exited(id));
    if (device != nullptr) {
      if (!core->lease)
        return common::fail(
            error(ErrorCode::AccessDenied,
                  fmt::format("no input lease held for session {}; attach with wantInputLease or take over",
                              id.to_string())));
      if (*core->lease != *device)
        return common::fail(error(
            ErrorCode::AccessDenied,
            fmt::format("input lease for session {} is held by device {}", id.to_string(), core->lease->to_string())));
    }
    input = core->input;
  }
  // Written here only as far as the terminal takes it at once; the rest
  // queues, so a program that stops reading its input never holds this thread.
  if (auto queued = input->push(bytes); !queued)
    return common::fail(error(ErrorCode::Internal, "failed to write to pty: " + queued.error().full()));
  return {};
}

BrokerResult<proto::ResizeResult> Broker::resize(const proto::ResizeReq& request) {
  std::lock_guard broker_lock(mutex_);
  auto found = lookup(sessions_, epoch_, request.session_id, request.generation);
  if (!found) return common::fail(std::move(found).error());
  Session& session = **found;
  auto core = session.core->lock();
  if (core->exited) return common::fail(has_exited(request.session_id));

  const auto rows = terminal_side(request.rows);
  const auto cols = terminal_side(request.cols);
  core->tracker.resize(rows, cols);
  if (auto resized = pty::resize(session.pty, rows, cols); !resized)
    return common::fail(resize_failed(resized.error()));
  session.rows = rows;
  session.cols = cols;
  return proto::ResizeResult{};
}

BrokerResult<proto::TakeoverResult> Broker::takeover(const proto::TakeoverReq& request, const Uuid& device) {
  std::lock_guard broker_lock(mutex_);
  auto found = lookup(sessions_, epoch_, request.session_id, request.generation);
  if (!found) return common::fail(std::move(found).error());
  std::optional<Uuid> previous;
  {
    auto core = (*found)->core->lock();
    if (core->exited) return common::fail(has_exited(request.session_id));
    previous = std::exchange(core->lease, device);
  }
  if (previous && *previous != device) events_.send(LeaseRevoked{request.session_id, *previous});
  return proto::TakeoverResult{true};
}

void Broker::release_device_leases(const Uuid& device) {
  std::lock_guard broker_lock(mutex_);
  for (auto& [id, session] : sessions_) {
    auto core = session.core->lock();
    if (core->lease != device) continue;
    core->lease.reset();
    log::debug(kTarget, "input lease released (device revoked)",
               {{"session", id.to_string()}, {"device_id", device.to_string()}});
  }
}

}  // namespace tovik::broker
