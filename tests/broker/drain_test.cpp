// The drain of one session without a shell: chunks handed to drain_chunk,
// and drain_loop fed through a real pseudo terminal and exit cell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <numeric>

#include <boost/asio/strand.hpp>

#include "support/raw_pty.hpp"

#include "support/broker_fixture.hpp"

namespace tovik::broker {
namespace {

using namespace testing;
using common::Broadcast;

// Sessions without a shell, sharing one budget and one event channel.
class Drain : public ::testing::Test {
 protected:
  CorePtr add_core(std::size_t capacity = Broker::kRingCapacity) {
    auto core = std::make_shared<CoreCell>(Uuid::new_v4(), 7, "/tmp", std::nullopt, posix_shell("sh", "/bin/sh"), 1000,
                                           24, 80, capacity);
    totals->lock()->cores.emplace(core->lock()->id, core);
    return core;
  }
  void push(const CorePtr& core, pty::Chunk bytes, std::size_t budget = Broker::kTotalBudget) {
    const Uuid id = core->lock()->id;
    drain_chunk(core, totals, events, budget, std::move(bytes), id);
  }
  void push_text(const CorePtr& core, std::string_view text) { push(core, chunk_of(text)); }

  // Events sent so far that this test has not taken yet.
  std::vector<BrokerEvent> take_events() {
    std::vector<BrokerEvent> out;
    while (auto got = watcher.try_recv()) {
      auto* event = std::get_if<BrokerEvent>(&*got);
      if (event == nullptr) {
        ADD_FAILURE() << "event channel lagged or closed";
        break;
      }
      out.push_back(std::move(*event));
    }
    return out;
  }
  std::vector<std::pair<Uuid, std::uint64_t>> gaps() {
    std::vector<std::pair<Uuid, std::uint64_t>> out;
    for (auto& e : take_events()) {
      auto* gap = std::get_if<OutputGap>(&e);
      if (gap == nullptr) {
        ADD_FAILURE() << "unexpected event kind " << e.index();
        continue;
      }
      out.emplace_back(gap->session_id, gap->dropped_before_seq);
    }
    return out;
  }
  // What `end` does to a core: exited, ring emptied, the total lowered.
  void end_like(const CorePtr& core) {
    auto s = totals->lock();
    auto c = core->lock();
    c->exited = true;
    c->ring.clear();
    settle_bytes(*s, *c);
  }
  std::size_t ring_sum() {
    std::size_t sum = 0;
    for (auto& [id, core] : totals->lock()->cores) sum += core->lock()->ring.bytes();
    return sum;
  }

  Runtime rt;
  RingTotalsPtr totals = std::make_shared<Guarded<RingTotals>>();
  EventSender events = Broadcast<BrokerEvent>::create(rt.executor(), 1024);
  EventReceiver watcher = events.subscribe();
};

TEST_F(Drain, ChunksAreNumberedFromOneAndFedToTheScreen) {
  auto core = add_core();
  push_text(core, "one ");
  push_text(core, "two ");
  push_text(core, "three");
  auto c = core->lock();
  EXPECT_EQ(c->ring.next_seq(), 4u);
  EXPECT_EQ(c->ring.first_seq(), 1u);
  EXPECT_EQ(c->summary().output_cursor, 3u);
  auto chunks = c->ring.chunks_after(0);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].seq, 1u);
  EXPECT_EQ(chunks[2].seq, 3u);
  EXPECT_EQ(text_of(chunks), "one two three");
  EXPECT_EQ(c->tracker.snapshot().screen[0].spans.at(0).text, "one two three");
  c.unlock();
  EXPECT_EQ(totals->lock()->total_bytes, 13u);
  EXPECT_TRUE(take_events().empty());
}

struct EvictionCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::size_t> sizes;  // chunk lengths in order
  std::uint64_t first_seq;         // after the last chunk
  std::size_t bytes;
  std::vector<std::uint64_t> gaps;  // droppedBeforeSeq of each OutputGap
};

class RingEviction : public Drain, public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(RingEviction, OldestChunksGoUntilTheRingFitsWithOneGapEventPerChunkThatOverflowed) {
  const auto& c = GetParam();
  auto core = add_core(c.capacity);
  for (std::size_t n : c.sizes) push(core, pty::Chunk(n, 'x'));
  std::vector<std::pair<Uuid, std::uint64_t>> expected;
  for (auto seq : c.gaps) expected.emplace_back(core->lock()->id, seq);
  EXPECT_EQ(gaps(), expected);
  auto locked = core->lock();
  EXPECT_EQ(locked->ring.first_seq(), c.first_seq);
  EXPECT_EQ(locked->ring.next_seq(), c.sizes.size() + 1);
  EXPECT_EQ(locked->ring.bytes(), c.bytes);
  EXPECT_EQ(locked->ring.size(), c.sizes.size() + 1 - c.first_seq);
  locked.unlock();
  EXPECT_EQ(totals->lock()->total_bytes, c.bytes);
}

std::vector<std::size_t> times(std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RingEviction,
    ::testing::Values(
        // 1024 full chunks fill 8 MiB exactly; the 1025th pushes the first out.
        EvictionCase{"FullSizeRing", Broker::kRingCapacity, times(1025, 8192), 2, Broker::kRingCapacity, {2}},
        EvictionCase{"ExactFitKeepsAll", 100, {40, 60}, 1, 100, {}},
        EvictionCase{"OneChunkTakesThreeOut", 100, {30, 30, 30, 80}, 4, 80, {4}},
        EvictionCase{"EachOverflowReportsOnce", 100, {60, 60, 60}, 3, 60, {2, 3}},
        EvictionCase{"NewestStaysEvenWhenTooLarge", 100, {10, 500}, 2, 500, {2}},
        EvictionCase{"SingleHugeChunkIsKept", 100, {500}, 1, 500, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Drain, BudgetTakesFromTheLeastRecentlyActiveSessionOneEventPerChunk) {
  const std::size_t budget = 100;
  auto a = add_core(1000);
  auto b = add_core(1000);
  auto c = add_core(1000);
  for (int i = 0; i < 4; ++i) push(a, pty::Chunk(10, 'a'), budget);
  for (int i = 0; i < 3; ++i) push(b, pty::Chunk(10, 'b'), budget);
  for (int i = 0; i < 3; ++i) push(c, pty::Chunk(10, 'c'), budget);
  // Fixed activity order, oldest first: a, b, then c.
  const auto now = Clock::now();
  a->lock()->last_output = now - 20s;
  b->lock()->last_output = now - 10s;
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(totals->lock()->total_bytes, 100u);

  const Uuid ida = a->lock()->id, idb = b->lock()->id, idc = c->lock()->id;
  push(c, pty::Chunk(10, 'c'), budget);
  EXPECT_EQ(gaps(), (std::vector<std::pair<Uuid, std::uint64_t>>{{ida, 2}}));

  // One chunk of 30 empties a: one event per chunk removed, the last one
  // pointing past a's newest chunk.
  push(c, pty::Chunk(30, 'c'), budget);
  EXPECT_EQ(gaps(), (std::vector<std::pair<Uuid, std::uint64_t>>{{ida, 3}, {ida, 4}, {ida, 5}}));
  EXPECT_TRUE(a->lock()->ring.empty());
  EXPECT_EQ(a->lock()->ring.first_seq(), 5u);

  // An empty ring is never the victim: b is next, and c, still writing, last.
  push(c, pty::Chunk(20, 'c'), budget);
  EXPECT_EQ(gaps(), (std::vector<std::pair<Uuid, std::uint64_t>>{{idb, 2}, {idb, 3}}));
  push(c, pty::Chunk(20, 'c'), budget);
  EXPECT_EQ(gaps(), (std::vector<std::pair<Uuid, std::uint64_t>>{{idb, 4}, {idc, 2}}));
  EXPECT_EQ(c->lock()->ring.first_seq(), 2u);

  // The sum first: it takes the totals' lock, which must not be held already.
  const auto in_rings = ring_sum();
  EXPECT_EQ(totals->lock()->total_bytes, in_rings);
  EXPECT_LE(totals->lock()->total_bytes, budget);
}

TEST_F(Drain, ExitedSessionDropsChunksWithoutTrace) {
  auto core = add_core();
  push_text(core, "kept");
  end_like(core);
  const auto before = core->lock()->tracker.snapshot();
  push_text(core, "\x1b[2Jlate");
  auto c = core->lock();
  EXPECT_EQ(c->ring.next_seq(), 2u);
  EXPECT_TRUE(c->ring.empty());
  EXPECT_EQ(c->tracker.snapshot(), before);
  c.unlock();
  EXPECT_EQ(totals->lock()->total_bytes, 0u);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Drain, StalledSubscriberIsDroppedAtItem129WhileOthersKeepReceiving) {
  CapturedLog log;
  auto core = add_core();
  const auto id = core->lock()->id;
  auto [reader_tx, reader] = LiveChannel::create(rt.executor(), kLiveCapacity);
  auto [stalled_tx, stalled] = LiveChannel::create(rt.executor(), kLiveCapacity);
  auto [gone_tx, gone] = LiveChannel::create(rt.executor(), kLiveCapacity);
  {
    auto c = core->lock();
    c->subscribers.push_back(channel_target(std::move(reader_tx)));
    c->subscribers.push_back(channel_target(std::move(stalled_tx)));
    c->subscribers.push_back(channel_target(std::move(gone_tx)));
  }
  { auto dropped = std::move(gone); }
  EXPECT_TRUE(core->lock()->summary().attached);

  std::vector<std::uint64_t> read;
  for (int i = 1; i <= 200; ++i) {
    push_text(core, "chunk " + std::to_string(i) + "\r\n");
    while (auto item = reader.try_recv()) read.push_back(item->seq);
    const std::size_t left = core->lock()->subscribers.size();
    EXPECT_EQ(left, i <= 128 ? 2u : 1u) << "after chunk " << i;  // the dropped receiver went silently
  }
  std::vector<std::uint64_t> all(200);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(read, all);

  // The stalled one keeps what was queued, then its stream ends.
  std::vector<std::uint64_t> stalled_got;
  while (auto item = stalled.try_recv()) stalled_got.push_back(item->seq);
  EXPECT_EQ(stalled_got, std::vector<std::uint64_t>(all.begin(), all.begin() + 128));
  EXPECT_TRUE(stalled.finished());

  EXPECT_EQ(log.matching("broker::session: live output channel full; dropping subscription"),
            std::vector<std::string>{
                "broker::session: live output channel full; dropping subscription session=" + id.to_string() + "\n"});
}

TEST_F(Drain, AttachedFollowsLiveReceivers) {
  auto core = add_core();
  EXPECT_FALSE(core->lock()->summary().attached);
  auto [tx, rx] = LiveChannel::create(rt.executor(), kLiveCapacity);
  core->lock()->subscribers.push_back(channel_target(std::move(tx)));
  EXPECT_TRUE(core->lock()->summary().attached);
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(core->lock()->summary().attached);
}

// ---- drain_loop through a real terminal and exit cell ----

class DrainLoop : public Drain {
 protected:
  // The program's side: what it writes is the session's output; closing
  // the slave ends that output.
  struct Child {
    platform::OwnedFd slave;
    pty::ExitSender exit;

    bool print(std::string_view text) const {
      return slave && ::write(slave.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
  };
  Child start(const CorePtr& core) {
    auto terminal = test_support::open_raw_pty();
    auto [exit_tx, exit_rx] = pty::make_exit_cell();
    done = asio::co_spawn(asio::make_strand(rt.executor()),
                          drain_loop(core, totals, events, Broker::kTotalBudget,
                                     pty::OutputReader(std::move(terminal.master)), std::move(exit_rx)),
                          asio::use_future);
    return Child{std::move(terminal.slave), std::move(exit_tx)};
  }
  // Waits for the task's end; the time it took since `since`.
  std::chrono::milliseconds finished(Clock::time_point since, std::chrono::milliseconds limit = 10s) {
    EXPECT_EQ(done.wait_for(limit), std::future_status::ready);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  }
  // The one SessionChanged the task sent.
  proto::SessionSummary exit_summary() {
    auto sent = take_events();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty() || !std::holds_alternative<SessionChanged>(sent[0])) return {};
    return std::get<SessionChanged>(sent[0]).summary;
  }

  std::future<void> done;
};

TEST_F(DrainLoop, ExitWithOutputStillOpenDrainsTheTailUntilIdle) {
  auto core = add_core();
  auto child = start(core);
  ASSERT_TRUE(child.print("before "));
  ASSERT_TRUE(test_support::eventually([&] { return core->lock()->ring.next_seq() == 2; }));
  ASSERT_TRUE(child.exit.send(5));
  const auto exited = Clock::now();
  // Chunks 100 ms apart keep the tail going; after them it ends once idle.
  for (const char* text : {"tail-1 ", "tail-2"}) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(child.print(text));
  }
  const auto took = finished(exited);
  EXPECT_GE(took, 200ms + kTailIdle);
  EXPECT_FALSE(child.print("after"));  // the task has let go of the terminal

  const auto summary = exit_summary();
  EXPECT_EQ(summary.state, proto::SessionState::Exited);
  EXPECT_EQ(summary.exit_status, 5);
  EXPECT_EQ(summary.output_cursor, 3u);
  auto c = core->lock();
  EXPECT_TRUE(c->ring.empty());
  EXPECT_EQ(c->tracker.snapshot().rows, 2) << "the screen of an exited session is given back";
  c.unlock();
  EXPECT_EQ(totals->lock()->total_bytes, 0u);
}

TEST_F(DrainLoop, TailEndsAtTheDeadlineWhileOutputKeepsComing) {
  auto core = add_core();
  auto child = start(core);
  ASSERT_TRUE(child.exit.send(0));
  const auto exited = Clock::now();
  int sent = 0;
  while (done.wait_for(200ms) != std::future_status::ready && Clock::now() - exited < 10s)
    if (child.print(".")) ++sent;
  const auto took = finished(exited);
  EXPECT_GE(took, kTailDeadline);
  EXPECT_LT(took, kTailDeadline + 5s);
  EXPECT_EQ(exit_summary().exit_status, 0);
  EXPECT_LE(core->lock()->ring.next_seq() - 1, static_cast<std::uint64_t>(sent));
}

TEST_F(DrainLoop, OutputEndingFirstWaitsForTheCode) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> code;  // sent after the output closed
    bool writer_stays;                  // the cell's writer neither sends nor goes
    std::optional<std::int32_t> status;
    std::chrono::milliseconds at_least;
  };
  const std::vector<Case> cases = {
      {"code follows", 130, false, 130, 100ms},
      {"writer goes without a code", std::nullopt, false, std::nullopt, 0ms},
      {"nothing comes", std::nullopt, true, std::nullopt, kExitWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = add_core();
    auto child = start(core);
    ASSERT_TRUE(child.print("last words"));
    const auto closed = Clock::now();
    child.slave.reset();
    if (c.code) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(child.exit.send(*c.code));
    }
    if (!c.writer_stays) child.exit = pty::ExitSender();
    const auto took = finished(closed);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, kExitWait + 5s);
    const auto summary = exit_summary();
    EXPECT_EQ(summary.state, proto::SessionState::Exited);
    EXPECT_EQ(summary.exit_status, c.status);
    EXPECT_EQ(summary.output_cursor, 1u);
  }
}

TEST_F(DrainLoop, StreamingOutputReportsItsGapsAtMostOncePerSpell) {
  auto core = add_core(1);  // every chunk pushes the one before out
  auto child = start(core);
  const auto began = Clock::now();
  constexpr int kLines = 60;
  for (int i = 1; i <= kLines; ++i) {
    ASSERT_TRUE(child.print("line " + std::to_string(i) + "\r\n"));
    std::this_thread::sleep_for(5ms);
  }
  std::vector<std::uint64_t> reported;
  std::uint64_t first_held = 0, chunks = 0;
  const auto settled = [&] {
    for (auto& [id, seq] : gaps()) reported.push_back(seq);
    auto c = core->lock();
    first_held = c->ring.first_seq();
    chunks = c->ring.next_seq() - 1;
    const auto screen = c->tracker.snapshot().screen;
    const bool all_shown = std::any_of(screen.begin(), screen.end(), [](const auto& row) {
      return !row.spans.empty() && row.spans[0].text == "line " + std::to_string(kLines);
    });
    return all_shown && !reported.empty() && reported.back() == first_held;
  };
  ASSERT_TRUE(test_support::eventually(settled, 10s));
  const auto spells = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began) / kGapSpell;

  // The first goes out at once; the rest collapse, the last naming the oldest chunk held.
  EXPECT_EQ(reported.front(), 2u);
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end());
  EXPECT_LE(reported.size(), static_cast<std::size_t>(spells) + 2) << chunks << " chunks";
  EXPECT_EQ(first_held, chunks);

  child = Child{};
  finished(Clock::now());
}

// Nothing about a session may follow its exit event: a gap report the drain
// still holds when the session is ended is dropped, not sent late.
TEST_F(DrainLoop, AGapReportHeldWhenTheSessionEndsIsNeverSent) {
  auto core = add_core(1);  // every chunk pushes the one before out
  auto child = start(core);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(child.print("chunk " + std::to_string(seq)));
    ASSERT_TRUE(test_support::eventually([&] { return core->lock()->ring.next_seq() == seq + 1; }));
  }
  // The first report went out at once; the next, within the spell, is held.
  const auto sent = gaps();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, 2u);
  end_like(core);
  std::this_thread::sleep_for(2 * kGapSpell);  // past the moment it was due
  ASSERT_TRUE(child.exit.send(0));
  child = Child{};
  finished(Clock::now());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(DrainLoop, EndedSessionOnlyGetsItsCodeRecorded) {
  auto core = add_core();
  auto child = start(core);
  ASSERT_TRUE(child.print("x"));
  ASSERT_TRUE(test_support::eventually([&] { return core->lock()->ring.next_seq() == 2; }));
  end_like(core);
  ASSERT_TRUE(child.print("dying"));
  ASSERT_TRUE(child.exit.send(137));
  child = Child{};
  finished(Clock::now());
  EXPECT_TRUE(take_events().empty());
  auto c = core->lock();
  EXPECT_EQ(c->exit_code, 137u);
  EXPECT_EQ(c->ring.next_seq(), 2u);
}

}  // namespace
}  // namespace tovik::broker
