#include "broker/session.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace tovik::broker {

namespace log = common::log;

SessionCore::SessionCore(Uuid session_id, std::uint64_t session_generation, std::string path,
                         std::optional<std::string> session_label, proto::ShellInfo session_shell,
                         std::int64_t started_at, std::uint16_t rows, std::uint16_t cols, std::size_t ring_capacity)
    : project_path(std::move(path)),
      shell(std::move(session_shell)),
      label(std::move(session_label)),
      id(session_id),
      generation(session_generation),
      started_at_ms(started_at),
      tracker(rows, cols),
      ring(ring_capacity),
      last_output(Clock::now()) {}

proto::SessionSummary SessionCore::summary() const {
  proto::SessionSummary s;
  s.session_id = id;
  s.generation = generation;
  s.project_path = project_path;
  s.label = label;
  s.shell = shell;
  s.state = exited ? proto::SessionState::Exited : proto::SessionState::Running;
  s.attached = std::any_of(subscribers.begin(), subscribers.end(), [](const LivePtr& l) { return l->alive(); });
  s.input_lease_owner = lease;
  s.output_cursor = ring.next_seq() - 1;
  s.started_at = started_at_ms;
  if (exit_code) s.exit_status = static_cast<std::int32_t>(*exit_code);
  return s;
}

void SessionCore::prune_subscribers() {
  std::erase_if(subscribers, [](const LivePtr& l) { return !l->alive(); });
}

namespace {

class ChannelTarget final : public LiveTarget {
 public:
  explicit ChannelTarget(LiveSender sender) : sender_(std::move(sender)) {}

  Offer offer(std::uint64_t seq, const pty::Chunk& bytes) override {
    switch (sender_.try_send(NumberedChunk{seq, bytes})) {
      case LiveChannel::TrySend::Sent:
        return Offer::Taken;
      case LiveChannel::TrySend::Full:
        return Offer::Full;
      case LiveChannel::TrySend::Closed:
        break;
    }
    return Offer::Gone;
  }
  bool alive() const override { return sender_.receiver_alive(); }

 private:
  LiveSender sender_;
};

}  // namespace

LivePtr channel_target(LiveSender sender) { return std::make_shared<ChannelTarget>(std::move(sender)); }

void settle_bytes(Shared& shared, SessionCore& core) {
  shared.total_bytes -= std::min(shared.total_bytes, core.accounted);
  core.accounted = core.ring.bytes();
  shared.total_bytes += core.accounted;
}

namespace {

// Takes the oldest chunk of the least recently active session that holds
// any, until the total fits. Called with Shared locked; locks one core at a time.
void evict_globally(Shared& shared, std::size_t budget, std::vector<BrokerEvent>& events) {
  while (shared.total_bytes > budget && !shared.cores.empty()) {
    CoreCell* victim = nullptr;
    Clock::time_point oldest{};
    for (auto& [id, cell] : shared.cores) {
      auto core = cell->lock();
      if (core->ring.bytes() == 0) continue;
      if (victim == nullptr || core->last_output < oldest) {
        victim = cell.get();
        oldest = core->last_output;
      }
    }
    if (victim == nullptr) return;
    auto core = victim->lock();
    const auto removed = core->ring.pop_oldest();
    if (!removed) return;
    settle_bytes(shared, *core);
    events.push_back(OutputGap{core->id, core->ring.first_seq()});
  }
}

}  // namespace

void drain_chunk(const CorePtr& core, const SharedPtr& shared, const EventSender& events, std::size_t budget,
                 pty::Chunk data, const Uuid& session_id) {
  std::vector<BrokerEvent> queued;
  std::size_t grown = 0;
  std::size_t shrunk = 0;
  {
    auto c = core->lock();
    if (c->exited) return;
    c->tracker.feed(data);

    const std::size_t old = c->ring.bytes();
    const std::uint64_t seq = c->ring.push(std::move(data));
    if (c->ring.evict_to_capacity()) queued.push_back(OutputGap{session_id, c->ring.first_seq()});
    const std::size_t now_held = c->ring.bytes();
    grown = now_held > old ? now_held - old : 0;
    shrunk = old > now_held ? old - now_held : 0;
    c->last_output = Clock::now();

    c->prune_subscribers();
    const pty::Chunk& stored = c->ring.newest().bytes;
    std::erase_if(c->subscribers, [&](const LivePtr& live) {
      switch (live->offer(seq, stored)) {
        case LiveTarget::Offer::Taken:
          return false;
        case LiveTarget::Offer::Gone:
          return true;
        case LiveTarget::Offer::Full:
          log::warn(kSessionTarget, "live output channel full; dropping subscription",
                    {{"session", session_id.to_string()}});
          return true;
      }
      return true;
    });
  }

  if (grown != 0 || shrunk != 0) {
    auto s = shared->lock();
    {
      // Settles against the ring as it is now: an end that cleared it in
      // between has already taken its bytes out.
      auto c = core->lock();
      settle_bytes(*s, *c);
    }
    evict_globally(*s, budget, queued);
  }
  for (auto& event : queued) events.send(std::move(event));
}

namespace {

// Returns on a wake-up or at `deadline`, whichever is first; callers look
// again at what they wait for, so an early or lost wake-up costs nothing.
asio::awaitable<void> wake_or(std::shared_ptr<common::AsyncSignal> wake, Clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  // The timer wakes the signal instead of cancelling the wait: Boost 1.81's
  // channels are left broken by a cancelled receive.
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  timer->async_wait([wake, timer](boost::system::error_code ec) {
    if (!ec) wake->notify();
  });
  co_await wake->wait();
  timer->cancel();
}

// Chunks drained in a row before the task lets other tasks of its thread run.
constexpr int kBurst = 16;

// The phases before finalisation; gives the exit code, if one became known.
asio::awaitable<std::optional<std::uint32_t>> run_drain(const CorePtr& core, const SharedPtr& shared,
                                                        const EventSender& events, std::size_t budget,
                                                        pty::OutputReceiver& output, pty::ExitReceiver& exit,
                                                        const std::shared_ptr<common::AsyncSignal>& wake,
                                                        const Uuid& id) {
  const auto drain = [&](pty::Chunk chunk) { drain_chunk(core, shared, events, budget, std::move(chunk), id); };
  const auto executor = co_await asio::this_coro::executor;

  // Main phase: output until the exit is known or the output ends. When a
  // chunk and the exit are ready together both are taken, the chunk first.
  int burst = 0;
  for (;;) {
    auto got = output.try_recv();
    if (got.status == pty::RecvStatus::Item) drain(std::move(got.chunk));
    if (exit.has_changed() || exit.writer_gone()) {
      if (exit.value()) break;
      co_return std::nullopt;  // the cell's writer went without a code
    }
    if (got.status == pty::RecvStatus::Closed) break;
    if (got.status == pty::RecvStatus::Empty) {
      burst = 0;
      co_await wake->wait();
    } else if (++burst == kBurst) {
      burst = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }

  if (auto code = exit.value()) {
    // Tail: the shell has gone but output may still be on its way.
    const auto deadline = Clock::now() + kTailDeadline;
    auto idle = std::min(deadline, Clock::now() + kTailIdle);
    for (;;) {
      auto got = output.try_recv();
      if (got.status == pty::RecvStatus::Closed) break;
      if (got.status == pty::RecvStatus::Item) {
        drain(std::move(got.chunk));
        idle = std::min(deadline, Clock::now() + kTailIdle);
        if (++burst == kBurst) {
          burst = 0;
          co_await asio::post(executor, asio::use_awaitable);
        }
        continue;
      }
      if (Clock::now() >= idle) break;
      co_await wake_or(wake, idle);
    }
    co_return code;
  }

  // The output ended first: the code may still follow.
  const auto deadline = Clock::now() + kExitWait;
  for (;;) {
    if (exit.has_changed()) co_return exit.value();
    if (exit.writer_gone() || Clock::now() >= deadline) co_return std::nullopt;
    co_await wake_or(wake, deadline);
  }
}

}  // namespace

asio::awaitable<void> drain_loop(CorePtr core, SharedPtr shared, EventSender events, std::size_t budget,
                                 pty::OutputReceiver output, pty::ExitReceiver exit) {
  const Uuid id = core->lock()->id;
  const auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<common::AsyncSignal>(executor);
  output.set_waker([wake] { wake->notify(); });
  exit.set_waker([wake] { wake->notify(); });

  const auto exit_code = co_await run_drain(core, shared, events, budget, output, exit, wake, id);
  output.set_waker(nullptr);
  exit.set_waker(nullptr);

  std::optional<proto::SessionSummary> summary;
  std::vector<LivePtr> dropped;
  std::shared_ptr<pty::InputPump> input;
  {
    auto s = shared->lock();
    auto c = core->lock();
    if (!c->exit_code) c->exit_code = exit_code;
    input = std::move(c->input);
    const bool was_exited = std::exchange(c->exited, true);
    c->ring.clear();
    settle_bytes(*s, *c);
    dropped.swap(c->subscribers);
    if (!was_exited) summary = c->summary();
  }
  dropped.clear();  // ends the subscribers' streams
  if (input) input->stop();
  if (summary) events.send(SessionChanged{std::move(*summary)});
}

}  // namespace tovik::broker
