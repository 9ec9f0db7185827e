#include "phone_server/handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>

#include "broker/broker.hpp"
#include "common/log.hpp"
#include "folders/folder_service.hpp"
#include "proto/events.hpp"
#include "proto/frame.hpp"
#include "store/store.hpp"

namespace tovik::phone_server {

namespace asio = boost::asio;
namespace log = common::log;
using proto::Envelope;
using proto::ErrorCode;
using proto::Response;

namespace {

using Reply = asio::awaitable<std::optional<Response>>;

// More chunks than a connection's queue holds.
constexpr std::size_t kLongReplay = transport::kQueueSlots;

// One session's output to one connection. The replay goes first, each frame
// waiting for room: pushed all at once, a replay longer than the queue would
// give up its own start, and asking again would lose it again. Live chunks
// the drain offers meanwhile are held (up to a live subscription's room) and
// follow it the same way, since they would otherwise push the replay's tail
// out of the queue. Held chunks that do not fit give way oldest first; the
// phone is told with an "event.output.gap" just before the chunks that
// follow the hole, and can attach again for what it lacks. After that the
// drain puts each chunk straight into the queue, where a connection that
// falls behind gives up its oldest frame; a chunk that finds the queue full
// of frames that must go first is held again and followed the same way.
class OutputForwarder final : public broker::LiveTarget, public std::enable_shared_from_this<OutputForwarder> {
 public:
  OutputForwarder(std::shared_ptr<OutboundSender> sender, common::Uuid session_id, std::uint64_t generation,
                  asio::any_io_executor executor, std::shared_ptr<MemoryReturn> memory_return)
      : sender_(std::move(sender)),
        session_id_(session_id),
        generation_(generation),
        executor_(std::move(executor)),
        memory_return_(std::move(memory_return)) {}

  Offer offer(std::uint64_t seq, const pty::Chunk& bytes) override {
    std::lock_guard lock(mutex_);
    if (stopped_) return Offer::Gone;
    if (!catching_up_) {
      auto queued = sender_->try_send_binary(frame(seq, bytes));
      if (!queued) {
        stopped_ = true;
        return Offer::Gone;
      }
      if (*queued) return Offer::Taken;
      catching_up_ = true;
      asio::co_spawn(executor_, catch_up(shared_from_this(), {}), asio::detached);
    }
    if (held_.size() >= broker::kLiveCapacity) {
      held_.pop_front();
      lost_ = true;
    }
    held_.push_back(broker::NumberedChunk{seq, bytes});
    return Offer::Taken;
  }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !stopped_;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    held_.clear();
  }

  // Sends the replay, then what was held meanwhile, then lets the drain send.
  // Holds `self`: the connection and the broker may both let go meanwhile.
  static asio::awaitable<void> catch_up(std::shared_ptr<OutputForwarder> self,
                                        std::vector<broker::NumberedChunk> replay) {
    for (const auto& chunk : replay) {
      if (!self->alive()) co_return;
      if (!co_await self->sender_->send_binary_in_turn(self->frame(chunk.seq, chunk.bytes))) co_return self->stop();
    }
    if (replay.size() > kLongReplay && self->memory_return_) {
      // A copy of up to a whole ring was held for this.
      std::vector<broker::NumberedChunk>().swap(replay);
      self->memory_return_->soon();
    }
    for (;;) {
      broker::NumberedChunk next;
      bool lost = false;
      {
        std::lock_guard lock(self->mutex_);
        if (self->stopped_) co_return;
        if (self->held_.empty()) {
          self->catching_up_ = false;
          co_return;
        }
        next = std::move(self->held_.front());
        self->held_.pop_front();
        lost = std::exchange(self->lost_, false);
      }
      if (lost && !co_await self->sender_->push_control(self->gap_event(next.seq))) co_return self->stop();
      if (!co_await self->sender_->send_binary_in_turn(self->frame(next.seq, next.bytes))) co_return self->stop();
    }
  }

 private:
  std::vector<std::uint8_t> frame(std::uint64_t seq, const pty::Chunk& bytes) const {
    return proto::frame::encode_output(session_id_, generation_, seq, bytes);
  }
  std::string gap_event(std::uint64_t dropped_before) const {
    return Envelope::make(std::string(proto::event_type::kOutputGap), proto::OutputGapEvent{session_id_, dropped_before})
        .encode();
  }

  const std::shared_ptr<OutboundSender> sender_;
  const common::Uuid session_id_;
  const std::uint64_t generation_;
  const asio::any_io_executor executor_;
  const std::shared_ptr<MemoryReturn> memory_return_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  bool catching_up_ = true;
  std::deque<broker::NumberedChunk> held_;
  bool lost_ = false;  // held chunks gave way since the last one sent
};

Reply attach(Shared& shared, const Envelope& env, ConnContext& conn) {
  auto request = parse<proto::SessionAttachReq>(env);
  if (!request) {
    co_await send(request.error(), *conn.sender);
    co_return std::nullopt;
  }
  auto forwarder = std::make_shared<OutputForwarder>(conn.sender, request->session_id, request->generation,
                                                     co_await asio::this_coro::executor, shared.memory_return);
  std::shared_ptr<broker::LiveTarget> previous;
  if (conn.forwarders) {
    if (auto it = conn.forwarders->find(request->session_id); it != conn.forwarders->end())
      previous = it->second.output();
  }
  auto attached = shared.broker->attach(*request, conn.device_id, forwarder, previous);
  if (!attached) {
    const Response refused = Response::err(env.id, env.type, attached.error());
    co_await send(refused, *conn.sender);
    co_return std::nullopt;
  }
  if (!conn.forwarders) {
    forwarder->stop();
  } else {
    abort_forwarder(*conn.forwarders, request->session_id);
    (*conn.forwarders)[request->session_id] = ForwarderHandle([forwarder] { forwarder->stop(); }, forwarder);
  }
  const Response answer = Response::ok(env.id, env.type, attached->wire());
  co_await send(answer, *conn.sender);
  if (!conn.forwarders) co_return std::nullopt;
  asio::co_spawn(co_await asio::this_coro::executor,
                 OutputForwarder::catch_up(std::move(forwarder), std::move(attached->replay)), asio::detached);
  co_return std::nullopt;
}

Reply revoke(Shared& shared, const Envelope& env, ConnContext& conn) {
  auto request = parse<proto::DeviceRevokeReq>(env);
  if (!request) co_return std::move(request).error();
  if (auto revoked = revoke_device(shared, request->device_id); !revoked)
    co_return Response::err(env.id, env.type, revoked.error());
  const Response answer = Response::ok(env.id, env.type, proto::DeviceRevokeResult{});
  co_await send(answer, *conn.sender);
  std::string event = Envelope::make(std::string(proto::event_type::kAccessRevoked), proto::EmptyEvent{}).encode();
  shared.registry.send_to_device(request->device_id, event);
  shared.registry.close_device(request->device_id);
  co_return std::nullopt;
}

}  // namespace

DispatchTable make_dispatch_table(Shared& shared) {
  Shared* s = &shared;
  DispatchTable t;
  t.add("health.get", [s](const Envelope& env, ConnContext&) -> Reply {
    co_return Response::ok(env.id, env.type, health(*s));
  });
  t.add("capabilities.get", [s](const Envelope& env, ConnContext&) -> Reply {
    co_return Response::ok(env.id, env.type, capabilities(*s));
  });
  t.add("session.list", [s](const Envelope& env, ConnContext&) -> Reply {
    co_return Response::ok(env.id, env.type, proto::SessionListResult{s->broker->list()});
  });
  t.add("session.create", [s](const Envelope& env, ConnContext&) -> Reply {
    co_return handle<proto::SessionCreateReq>(env, [s](const proto::SessionCreateReq& req) {
      auto created = s->broker->create(s->shells, req);
      if (created) s->nudge_ui();
      return created;
    });
  });
  t.add("session.attach", [s](const Envelope& env, ConnContext& conn) -> Reply { return attach(*s, env, conn); });
  t.add("session.detach", [s](const Envelope& env, ConnContext& conn) -> Reply {
    co_return handle<proto::SessionDetachReq>(env, [&](const proto::SessionDetachReq& req) {
      auto detached = s->broker->detach(req, conn.device_id);
      if (detached && conn.forwarders) abort_forwarder(*conn.forwarders, req.session_id);
      return detached;
    });
  });
  t.add("session.takeover", [s](const Envelope& env, ConnContext& conn) -> Reply {
    co_return handle<proto::TakeoverReq>(env, [&](const proto::TakeoverReq& req) {
      return s->broker->takeover(req, conn.device_id);
    });
  });
  t.add("session.interrupt", [s](const Envelope& env, ConnContext&) -> Reply {
    co_return handle<proto::InterruptReq>(env, [s](const proto::InterruptReq& req) { return s->broker->interrupt(req); });
  });
  t.add("session.end", [s](const Envelope& env, ConnContext& conn) -> Reply {
    co_return handle<proto::SessionEndReq>(env, [&](const proto::SessionEndReq& req)
                                                    -> broker::BrokerResult<proto::SessionEndResult> {
      if (req.confirm_session_id != req.session_id)
        return common::fail(proto::ProtoError{ErrorCode::Internal, "confirmSessionId must equal sessionId"});
      auto ended = s->broker->end(req.session_id, req.generation);
      if (ended) {
        s->nudge_ui();
        if (conn.forwarders) abort_forwarder(*conn.forwarders, req.session_id);
      }
      return ended;
    });
  });
  t.add("terminal.resize", [s](const Envelope& env, ConnContext&) -> Reply {
    co_return handle<proto::ResizeReq>(env, [s](const proto::ResizeReq& req) { return s->broker->resize(req); });
  });
  t.add("folders.list", [s](const Envelope& env, ConnContext&) -> Reply {
    co_return handle<proto::FoldersListReq>(env, [s](const proto::FoldersListReq& req) {
      return s->folders()->list(req.parent_path, req.cursor, req.show_hidden);
    });
  });
  t.add("folders.create", [s](const Envelope& env, ConnContext&) -> Reply {
    co_return handle<proto::FoldersCreateReq>(env, [&](const proto::FoldersCreateReq& req) {
      return s->folders()->create(env.id, req.parent_path, req.name);
    });
  });
  t.add("device.revoke", [s](const Envelope& env, ConnContext& conn) -> Reply { return revoke(*s, env, conn); });
  return t;
}

void handle_binary(Shared& shared, const common::Uuid& device, std::span<const std::uint8_t> bytes) {
  auto decoded = proto::frame::decode(bytes);
  if (!decoded) {
    log::debug(kServerTarget, "malformed binary frame",
               {{"device", device.to_string()}, {"error", decoded.error().display()}});
    return;
  }
  if (std::holds_alternative<proto::frame::Output>(*decoded)) {
    log::debug(kServerTarget, "client sent an output frame; ignored", {{"device", device.to_string()}});
    return;
  }
  const auto& input = std::get<proto::frame::Input>(*decoded);
  if (auto written = shared.broker->input(input.session_id, input.generation, device, input.bytes); !written)
    log::debug(kServerTarget, "input frame rejected",
               {{"session", input.session_id.to_string()}, {"error", written.error().display()}});
}

namespace {

constexpr std::size_t kFanoutBatch = 64;

bool superseded(const std::vector<broker::BrokerEvent>& batch, std::size_t index) {
  const auto* gap = std::get_if<broker::OutputGap>(&batch[index]);
  if (gap == nullptr) return false;
  for (std::size_t later = index + 1; later < batch.size(); ++later)
    if (const auto* newer = std::get_if<broker::OutputGap>(&batch[later]); newer && newer->session_id == gap->session_id)
      return true;
  return false;
}

void deliver(Shared& shared, const broker::BrokerEvent& event) {
  if (const auto* changed = std::get_if<broker::SessionChanged>(&event)) {
    shared.nudge_ui();
    const auto& s = changed->summary;
    shared.registry.broadcast_text(Envelope::make(std::string(proto::event_type::kSessionState),
                                                  proto::SessionStateEvent{s.session_id, s.state, s.exit_status})
                                       .encode());
  } else if (const auto* gap = std::get_if<broker::OutputGap>(&event)) {
    shared.registry.broadcast_text(Envelope::make(std::string(proto::event_type::kOutputGap),
                                                  proto::OutputGapEvent{gap->session_id, gap->dropped_before_seq})
                                       .encode(),
                                   std::string(proto::event_type::kOutputGap) + ":" + gap->session_id.to_string());
  } else if (const auto* revoked = std::get_if<broker::LeaseRevoked>(&event)) {
    shared.registry.send_to_device(
        revoked->device_id,
        Envelope::make(std::string(proto::event_type::kLeaseRevoked), proto::LeaseRevokedEvent{revoked->session_id})
            .encode());
  }
}

}  // namespace

// Under heavy output every evicted chunk raises a gap event, thousands a
// second, and only the newest of a session tells anything: the events waiting
// together are sent as one batch without the gaps a later one supersedes, and
// a connection's queue holds at most one gap per session (see broadcast_text).
asio::awaitable<void> broker_event_fanout(std::shared_ptr<Shared> shared) {
  using Events = common::Broadcast<broker::BrokerEvent>;
  auto events = shared->broker->subscribe();
  std::vector<broker::BrokerEvent> batch;
  for (bool closed = false; !closed;) {
    std::optional<Events::Received> received = co_await events.recv();
    batch.clear();
    while (received) {
      if (std::holds_alternative<Events::Closed>(*received)) {
        closed = true;
        break;
      }
      if (const auto* lag = std::get_if<Events::Lagged>(&*received))
        log::warn(kServerTarget, "broker event lag; clients may need session.list", {{"missed", lag->missed}});
      else
        batch.push_back(std::get<broker::BrokerEvent>(std::move(*received)));
      received = batch.size() < kFanoutBatch ? events.try_recv() : std::nullopt;
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (!superseded(batch, i)) deliver(*shared, batch[i]);
  }
}

}  // namespace tovik::phone_server
