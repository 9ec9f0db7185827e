#include "broker/session.hpp"

#include <algorithm>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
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

void settle_bytes(RingTotals& totals, SessionCore& core) {
  totals.total_bytes -= std::min(totals.total_bytes, core.accounted);
  core.accounted = core.ring.bytes();
  totals.total_bytes += core.accounted;
}

namespace {

// A gap report and the session it is about.
struct RaisedGap {
  CorePtr core;
  OutputGap gap;
};

// Sent with the session's core locked, and only while it runs: whoever marks
// a session exited does so under that lock before sending its exit event, so
// no report about a session follows that event.
void send_gap(const EventSender& events, const RaisedGap& raised) {
  auto core = raised.core->lock();
  if (!core->exited) events.send(raised.gap);
}

// Takes the oldest chunk of the least recently active session that holds
// any, until the total fits. Called with RingTotals locked; locks one core at a time.
void evict_globally(RingTotals& totals, std::size_t budget, std::vector<RaisedGap>& events) {
  while (totals.total_bytes > budget && !totals.cores.empty()) {
    const CorePtr* victim = nullptr;
    Clock::time_point oldest{};
    for (auto& [id, cell] : totals.cores) {
      auto core = cell->lock();
      if (core->ring.bytes() == 0) continue;
      if (victim == nullptr || core->last_output < oldest) {
        victim = &cell;
        oldest = core->last_output;
      }
    }
    if (victim == nullptr) return;
    auto core = (*victim)->lock();
    const auto removed = core->ring.pop_oldest();
    if (!removed) return;
    settle_bytes(totals, *core);
    events.push_back(RaisedGap{*victim, OutputGap{core->id, core->ring.first_seq()}});
  }
}

// drain_chunk without the sending: the chunk's gap reports are appended to `queued`.
void take_chunk(const CorePtr& core, const RingTotalsPtr& totals, std::size_t budget, pty::Chunk data,
                const Uuid& session_id, std::vector<RaisedGap>& queued) {
  std::size_t grown = 0;
  std::size_t shrunk = 0;
  {
    auto c = core->lock();
    if (c->exited) return;

    const std::size_t old = c->ring.bytes();
    const std::uint64_t seq = c->ring.push(std::move(data));
    if (c->ring.evict_to_capacity()) queued.push_back(RaisedGap{core, OutputGap{session_id, c->ring.first_seq()}});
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
    // Fed after the offers, still under the lock, so nobody sees the screen
    // behind the ring, while a connection's writer can already send the chunk.
    c->tracker.feed(stored);
  }

  if (grown != 0 || shrunk != 0) {
    auto s = totals->lock();
    {
      // Settles against the ring as it is now: an end that cleared it in
      // between has already taken its bytes out.
      auto c = core->lock();
      settle_bytes(*s, *c);
    }
    evict_globally(*s, budget, queued);
  }
}

}  // namespace

void drain_chunk(const CorePtr& core, const RingTotalsPtr& totals, const EventSender& events, std::size_t budget,
                 pty::Chunk data, const Uuid& session_id) {
  std::vector<RaisedGap> queued;
  take_chunk(core, totals, budget, std::move(data), session_id, queued);
  for (const auto& raised : queued) send_gap(events, raised);
}

namespace {

using Watch = asio::posix::stream_descriptor;

// What the drain waits on, all used on the drain's strand: the terminal
// becoming readable (awaited directly while the drain reads it, so an echo
// resumes the drain without a hand-over between threads), and an alarm for
// the phases' deadlines. The wakers of the exit cell and of the terminal's
// reader thread cancel both, which ends any wait; so does the alarm, for a
// wait on the terminal.
struct Waits {
  Waits(const asio::any_io_executor& strand, platform::OwnedFd handle)
      : watch(std::make_shared<Watch>(strand)), alarm(std::make_shared<asio::steady_timer>(strand)) {
    boost::system::error_code ec;
    if (handle) watch->assign(handle.release(), ec);
    if (!watch->is_open())
      log::warn(kSessionTarget, "terminal output cannot be watched; polling it", {{"error", ec.message()}});
  }
  std::shared_ptr<Watch> watch;
  std::shared_ptr<asio::steady_timer> alarm;
  bool output_open = true;

  // Returns once the terminal is readable (when `terminal`), on a wake-up,
  // or at `deadline`. Callers look again at what they wait for, so an early
  // return costs nothing.
  asio::awaitable<void> output_or(bool terminal, std::optional<Clock::time_point> deadline) {
    boost::system::error_code ec;
    if (terminal && watch->is_open()) {
      if (deadline) {
        alarm->expires_at(*deadline);
        alarm->async_wait([watch = watch](boost::system::error_code e) {
          boost::system::error_code ignored;
          if (!e) watch->cancel(ignored);
        });
      }
      co_await watch->async_wait(Watch::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (deadline) alarm->cancel();
      co_return;
    }
    auto until = deadline.value_or(Clock::time_point::max());
    if (terminal && output_open) until = std::min(until, Clock::now() + kPollWithoutWatch);
    alarm->expires_at(until);
    co_await alarm->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  static constexpr std::chrono::milliseconds kPollWithoutWatch{50};
};

// Chunks drained in a row before the task lets other tasks of its thread run.
constexpr int kBurst = 16;

// The gap events of the drain's own session, held back while one was sent
// less than kGapSpell ago; a later one replaces a held one. Gaps of other
// sessions (the global budget's) go out at once, as their own drains may
// report them too.
class HeldGap {
 public:
  HeldGap(const EventSender& events, CorePtr core, const Uuid& id)
      : events_(events), core_(std::move(core)), id_(id) {}

  // Takes the reports of one chunk; sends what is due.
  void add(std::vector<RaisedGap>& raised) {
    for (const auto& r : raised) {
      if (r.gap.session_id == id_)
        held_ = std::max(held_.value_or(0), r.gap.dropped_before_seq);
      else
        send_gap(events_, r);
    }
    raised.clear();
    flush_if_due();
  }
  // When the held event is due; nothing when none is held.
  std::optional<Clock::time_point> due() const {
    if (!held_) return std::nullopt;
    return next_;
  }
  void flush_if_due() {
    if (held_ && Clock::now() >= next_) flush();
  }
  void flush() {
    if (!held_) return;
    send_gap(events_, RaisedGap{core_, OutputGap{id_, *held_}});
    held_.reset();
    next_ = Clock::now() + kGapSpell;
  }

 private:
  const EventSender& events_;
  CorePtr core_;
  Uuid id_;
  std::optional<std::uint64_t> held_;
  Clock::time_point next_{};
};

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The phases before finalisation; gives the exit code, if one became known.
asio::awaitable<std::optional<std::uint32_t>> run_drain(const CorePtr& core, const RingTotalsPtr& totals,
                                                        std::size_t budget, pty::OutputReader& output,
                                                        pty::ExitReceiver& exit, Waits& waits, HeldGap& gaps,
                                                        const Uuid& id) {
  std::vector<RaisedGap> raised;
  const auto drain = [&](pty::Chunk chunk) {
    take_chunk(core, totals, budget, std::move(chunk), id, raised);
    gaps.add(raised);
  };
  const auto executor = co_await asio::this_coro::executor;
  // The terminal's end closes the watch, so later waits are on the alarm only.
  const auto take = [&] {
    auto got = output.try_recv();
    if (got.status == pty::RecvStatus::Closed && waits.output_open) {
      waits.output_open = false;
      boost::system::error_code ignored;
      waits.watch->close(ignored);
    }
    return got;
  };

  // Main phase: output until the exit is known or the output ends. When a
  // chunk and the exit are ready together both are taken, the chunk first.
  int burst = 0;
  for (;;) {
    auto got = take();
    if (got.status == pty::RecvStatus::Item) drain(std::move(got.chunk));
    if (exit.has_changed() || exit.writer_gone()) {
      if (exit.value()) break;
      co_return std::nullopt;  // the cell's writer went without a code
    }
    if (got.status == pty::RecvStatus::Closed) break;
    if (got.status == pty::RecvStatus::Empty || got.drained) {
      burst = 0;
      gaps.flush_if_due();
      co_await waits.output_or(output.reads_directly(), gaps.due());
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
      auto got = take();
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
      gaps.flush_if_due();
      co_await waits.output_or(output.reads_directly(), earliest(idle, gaps.due()));
    }
    co_return code;
  }

  // The output ended first: the code may still follow.
  gaps.flush();
  const auto deadline = Clock::now() + kExitWait;
  for (;;) {
    if (exit.has_changed()) co_return exit.value();
    if (exit.writer_gone() || Clock::now() >= deadline) co_return std::nullopt;
    co_await waits.output_or(false, deadline);
  }
}

}  // namespace

asio::awaitable<void> drain_loop(CorePtr core, RingTotalsPtr totals, EventSender events, std::size_t budget,
                                 pty::OutputReader output, pty::ExitReceiver exit) {
  const Uuid id = core->lock()->id;
  const auto strand = co_await asio::this_coro::executor;
  auto handle = output.watch_fd();
  Waits waits(strand, handle ? std::move(*handle) : platform::OwnedFd());
  // The exit cell and the terminal's reader thread wake the drain by
  // ending whatever it waits on.
  auto wake = [strand, watch = waits.watch, alarm = waits.alarm] {
    asio::post(strand, [watch, alarm] {
      boost::system::error_code ignored;
      watch->cancel(ignored);
      alarm->cancel();
    });
  };
  exit.set_waker(wake);
  output.set_waker(wake);

  HeldGap gaps(events, core, id);
  const auto exit_code = co_await run_drain(core, totals, budget, output, exit, waits, gaps, id);
  gaps.flush();
  exit.set_waker(nullptr);
  output.set_waker(nullptr);
  boost::system::error_code ignored;
  waits.watch->close(ignored);

  std::optional<proto::SessionSummary> summary;
  std::vector<LivePtr> dropped;
  std::shared_ptr<pty::InputPump> input;
  {
    auto s = totals->lock();
    auto c = core->lock();
    if (!c->exit_code) c->exit_code = exit_code;
    input = std::move(c->input);
    const bool was_exited = std::exchange(c->exited, true);
    c->ring.clear();
    c->tracker.release();
    settle_bytes(*s, *c);
    s->cores.erase(id);  // holds no output from now on
    dropped.swap(c->subscribers);
    if (!was_exited) summary = c->summary();
  }
  dropped.clear();  // ends the subscribers' streams
  if (input) input->stop();
  if (summary) events.send(SessionChanged{std::move(*summary)});
}

}  // namespace tovik::broker
