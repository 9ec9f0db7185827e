#include "phone_server/output_forwarder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proto/events.hpp"
#include "proto/frame.hpp"
#include "transport/conn.hpp"

namespace tovik::phone_server {

namespace asio = boost::asio;

namespace {
// More chunks than a connection's queue holds.
constexpr std::size_t kLongReplay = transport::kQueueSlots;
}  // namespace

OutputForwarder::OutputForwarder(std::shared_ptr<OutboundSender> sender, common::Uuid session_id,
                                 std::uint64_t generation, asio::any_io_executor executor,
                                 std::shared_ptr<MemoryReturn> memory_return)
    : sender_(std::move(sender)),
      session_id_(session_id),
      generation_(generation),
      executor_(std::move(executor)),
      memory_return_(std::move(memory_return)) {}

broker::LiveTarget::Offer OutputForwarder::offer(std::uint64_t seq, const pty::Chunk& bytes) {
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

bool OutputForwarder::alive() const {
  std::lock_guard lock(mutex_);
  return !stopped_;
}

void OutputForwarder::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  held_.clear();
}

asio::awaitable<void> OutputForwarder::catch_up(std::shared_ptr<OutputForwarder> self,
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

std::vector<std::uint8_t> OutputForwarder::frame(std::uint64_t seq, const pty::Chunk& bytes) const {
  return proto::frame::encode_output(session_id_, generation_, seq, bytes);
}

std::string OutputForwarder::gap_event(std::uint64_t dropped_before) const {
  return proto::Envelope::make(std::string(proto::event_type::kOutputGap), proto::OutputGapEvent{session_id_, dropped_before})
      .encode();
}

}  // namespace tovik::phone_server
