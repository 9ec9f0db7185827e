#pragma once
// One session's output to one connection: the catch-up after an attach (the
// replay, then what came meanwhile), then live output as the drain offers it.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "broker/session.hpp"
#include "common/uuid.hpp"
#include "phone_server/memory_return.hpp"
#include "phone_server/router.hpp"

namespace tovik::phone_server {

// The replay goes first, each frame waiting for room: pushed all at once, a
// replay longer than the queue would give up its own start, and asking again
// would lose it again. Live chunks the drain offers meanwhile are held (up to
// a live subscription's room) and follow it the same way, since they would
// otherwise push the replay's tail out of the queue. Held chunks that do not
// fit give way oldest first; the phone is told with an "event.output.gap"
// just before the chunks that follow the hole, and can attach again for what
// it lacks. After that the drain puts each chunk straight into the queue,
// where a connection that falls behind gives up its oldest frame; a chunk
// that finds the queue full of frames that must go first is held again and
// followed the same way.
class OutputForwarder final : public broker::LiveTarget, public std::enable_shared_from_this<OutputForwarder> {
 public:
  OutputForwarder(std::shared_ptr<OutboundSender> sender, common::Uuid session_id, std::uint64_t generation,
                  boost::asio::any_io_executor executor, std::shared_ptr<MemoryReturn> memory_return);

  // Called by the drain with the session's core locked; never waits.
  Offer offer(std::uint64_t seq, const pty::Chunk& bytes) override;
  bool alive() const override;
  // No more output to this connection.
  void stop();

  // Sends the replay, then what was held meanwhile, then lets the drain send.
  // Holds `self`: the connection and the broker may both let go meanwhile.
  static boost::asio::awaitable<void> catch_up(std::shared_ptr<OutputForwarder> self,
                                               std::vector<broker::NumberedChunk> replay);

 private:
  std::vector<std::uint8_t> frame(std::uint64_t seq, const pty::Chunk& bytes) const;
  std::string gap_event(std::uint64_t dropped_before) const;

  const std::shared_ptr<OutboundSender> sender_;
  const common::Uuid session_id_;
  const std::uint64_t generation_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<MemoryReturn> memory_return_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  bool catching_up_ = true;
  std::deque<broker::NumberedChunk> held_;
  bool lost_ = false;  // held chunks gave way since the last one sent
};

}  // namespace tovik::phone_server
