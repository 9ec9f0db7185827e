#include "phone_server/event_fanout.hpp"

#include "broker/broker.hpp"
#include "common/log.hpp"
#include "proto/events.hpp"

namespace tovik::phone_server {

namespace asio = boost::asio;
namespace log = common::log;
using proto::Envelope;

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
