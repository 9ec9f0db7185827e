// Attachment with real shells: the replay or snapshot decision, the hand-over
// from catch-up to live output, terminal size, input leases and takeover.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "support/broker_fixture.hpp"

namespace tovik::broker {
namespace {

using namespace testing;
using proto::ErrorCode;
using test_support::eventually;
using test_support::TempFolder;

constexpr std::uint64_t kEpoch = 3;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct PlanCase {
  const char* name;
  std::uint64_t last_ack;
  bool state_valid;
  std::uint64_t first_seq;
  std::uint64_t next_seq;
  ResumePlan plan;
};

class PlanResume : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanResume, PicksReplayOnlyWhenEverythingMissingIsHeld) {
  const auto& c = GetParam();
  EXPECT_EQ(plan_resume(c.last_ack, c.state_valid, c.first_seq, c.next_seq), c.plan);
}

constexpr ResumePlan replay(std::uint64_t from, std::uint64_t to) { return {false, from, to, std::nullopt}; }
constexpr ResumePlan snapshot(std::uint64_t from, std::uint64_t to, std::optional<std::uint64_t> gap = std::nullopt) {
  return {true, from, to, gap};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanResume,
    ::testing::Values(PlanCase{"NothingProducedYet", 0, true, 1, 1, replay(1, 0)},
                      PlanCase{"EverythingFromOne", 0, true, 1, 5, replay(1, 4)},
                      PlanCase{"UpToDate", 4, true, 1, 5, replay(5, 4)},
                      PlanCase{"OldestHeldIsTheFirstMissing", 3, true, 4, 10, replay(4, 9)},
                      PlanCase{"FirstMissingWasDropped", 2, true, 4, 10, snapshot(10, 2, 4)},
                      PlanCase{"AllDroppedAfterExitOrEviction", 0, true, 7, 7, snapshot(7, 0, 7)},
                      PlanCase{"InvalidStateButAllHeld", 5, false, 1, 10, snapshot(10, 5)},
                      PlanCase{"InvalidStateAndDropped", 1, false, 4, 10, snapshot(10, 1, 4)},
                      PlanCase{"ClaimsTheNextChunk", 10, true, 1, 10, snapshot(10, 10)},
                      PlanCase{"ClaimsFarAhead", 500, true, 1, 10, snapshot(10, 500)},
                      PlanCase{"LargestAckDoesNotWrap", kMax, true, 1, 10, snapshot(10, kMax)},
                      PlanCase{"LargestAckWithInvalidState", kMax, false, 4, 10, snapshot(10, kMax)},
                      PlanCase{"OneBelowLargestAck", kMax - 1, true, 1, 10, snapshot(10, kMax - 1)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class AttachTest : public ::testing::Test {
 protected:
  proto::ShellInfo script_shell(const std::string& id, const std::string& body) {
    return posix_shell(id, tmp.file(id, "#!/bin/sh\n" + body + "\n"));
  }
  Uuid create_ok(const proto::ShellInfo& shell) {
    auto created = broker->create({shell}, create_request(shell.id, tmp.str()));
    if (!created) ADD_FAILURE() << created.error().display();
    return created ? created->session_id : Uuid{};
  }
  AttachResult attach_ok(const Uuid& id, std::uint64_t last_ack, bool state_valid, bool want_lease, const Uuid& device,
                         std::uint16_t rows = 24, std::uint16_t cols = 80) {
    auto attached = broker->attach(attach_request(id, kEpoch, last_ack, state_valid, want_lease, rows, cols), device);
    if (!attached) {
      ADD_FAILURE() << attached.error().display();
      std::abort();  // every caller needs the result
    }
    return std::move(*attached);
  }
  proto::SessionSummary summary_of(const Uuid& id) {
    for (auto& s : broker->list())
      if (s.session_id == id) return s;
    ADD_FAILURE() << "not listed";
    return {};
  }
  std::string live_until(LiveReceiver& live, const std::string& needle) {
    auto seen = rt.run(read_until(live, needle), 10s);
    EXPECT_TRUE(seen && seen->find(needle) != std::string::npos) << needle << " not seen in " << seen.value_or("");
    return seen.value_or("");
  }
  // The events sent so far, lag reports left out.
  static std::vector<BrokerEvent> sent(EventReceiver& events) {
    std::vector<BrokerEvent> out;
    while (auto got = events.try_recv())
      if (auto* e = std::get_if<BrokerEvent>(&*got)) out.push_back(*e);
    return out;
  }

  Runtime rt;
  TempFolder tmp;
  std::shared_ptr<Broker> broker = Broker::create(rt.executor(), kEpoch, 8);
};

std::vector<std::uint64_t> seqs(const std::vector<NumberedChunk>& chunks) {
  std::vector<std::uint64_t> out;
  for (auto& c : chunks) out.push_back(c.seq);
  return out;
}

std::vector<NumberedChunk> joined(std::vector<NumberedChunk> a, const std::vector<NumberedChunk>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(AttachTest, AnAttachmentThatReplacesAnotherTakesOverWithoutOverlap) {
  const auto id = create_ok(script_shell("flows", R"(stty -echo
i=1
while [ $i -le 2000 ]; do
  echo "line-$i"
  [ $((i % 5)) -eq 0 ] && sleep 0.002
  i=$((i+1))
done
read go)"));
  const Uuid device = Uuid::new_v4();
  const auto request = [&](std::uint64_t generation) {
    return attach_request(id, generation, 0, true, false, 24, 80);
  };
  // Channels with room for the whole run, so neither is dropped for falling behind.
  auto [first_tx, first_rx] = LiveChannel::create(rt.executor(), 4096);
  const LivePtr first_target = channel_target(std::move(first_tx));
  auto first = broker->attach(request(kEpoch), device, first_target);
  ASSERT_TRUE(first);
  auto core = broker->session_core(id);
  ASSERT_TRUE(eventually([&] { return core->lock()->ring.next_seq() > 20; }));

  // A refused attachment leaves the one it would replace in place.
  auto [refused_tx, refused_rx] = LiveChannel::create(rt.executor(), 4096);
  EXPECT_FALSE(broker->attach(request(kEpoch + 1), device, channel_target(std::move(refused_tx)), first_target));
  EXPECT_EQ(core->lock()->subscribers, std::vector<LivePtr>{first_target});

  // Output keeps coming while the second one takes over.
  auto [second_tx, second_rx] = LiveChannel::create(rt.executor(), 4096);
  auto second = broker->attach(request(kEpoch), device, channel_target(std::move(second_tx)), first_target);
  ASSERT_TRUE(second);
  const std::uint64_t handover = second->next_seq;
  ASSERT_TRUE(eventually([&] { return core->lock()->ring.next_seq() > handover + 20; }));
  EXPECT_EQ(core->lock()->subscribers.size(), 1u);

  std::vector<std::uint64_t> before;
  while (auto item = first_rx.try_recv()) before.push_back(item->seq);
  std::vector<std::uint64_t> expected(handover - first->next_seq);
  std::iota(expected.begin(), expected.end(), first->next_seq);
  EXPECT_EQ(before, expected) << "the replaced subscriber got a chunk after the handover, or missed one before it";
  auto after = second_rx.try_recv();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->seq, handover);
}

TEST_F(AttachTest, ReplayThenLiveLosesAndRepeatsNothing) {
  // Bursts shorter than a live subscription, so a reader never falls far behind.
  const auto id = create_ok(script_shell("counts", R"(stty -echo
i=1
while [ $i -le 1000 ]; do
  echo "line-$i"
  [ $((i % 10)) -eq 0 ] && sleep 0.02
  i=$((i+1))
done
read go)"));
  const Uuid device = Uuid::new_v4();
  auto first = attach_ok(id, 0, true, true, device);
  ASSERT_TRUE(std::holds_alternative<proto::ReplayResume>(first.resume));
  EXPECT_EQ(std::get<proto::ReplayResume>(first.resume).from_seq, 1u);
  EXPECT_EQ(std::get<proto::ReplayResume>(first.resume).to_seq, first.next_seq - 1);
  EXPECT_EQ(first.replay.size(), first.next_seq - 1);
  auto first_live = rt.spawn(collect(*first.live));

  // A second client joins mid-stream, having kept half of what exists.
  auto core = broker->session_core(id);
  ASSERT_TRUE(eventually([&] { return core->lock()->ring.next_seq() > 40; }));
  const std::uint64_t kept = (core->lock()->ring.next_seq() - 1) / 2;
  auto second = attach_ok(id, kept, true, false, Uuid::new_v4());
  ASSERT_TRUE(std::holds_alternative<proto::ReplayResume>(second.resume));
  const auto resume = std::get<proto::ReplayResume>(second.resume);
  EXPECT_EQ(resume.from_seq, kept + 1);
  EXPECT_EQ(resume.to_seq, second.next_seq - 1);
  EXPECT_FALSE(second.gap);
  auto second_live = rt.spawn(collect(*second.live));

  ASSERT_TRUE(broker->input(id, kEpoch, device, common::as_bytes("\n")));
  ASSERT_EQ(first_live.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second_live.wait_for(20s), std::future_status::ready);

  const auto all = joined(first.replay, first_live.get());
  std::vector<std::uint64_t> expected_seqs(all.size());
  std::iota(expected_seqs.begin(), expected_seqs.end(), 1);
  EXPECT_EQ(seqs(all), expected_seqs);
  std::string expected;
  for (int i = 1; i <= 1000; ++i) expected += "line-" + std::to_string(i) + "\r\n";
  EXPECT_TRUE(text_of(all) == expected) << "got " << text_of(all).size() << " bytes, expected " << expected.size();

  const auto later = joined(second.replay, second_live.get());
  EXPECT_EQ(later, std::vector<NumberedChunk>(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end()));
  EXPECT_EQ(summary_of(id).output_cursor, all.size());
}

TEST_F(AttachTest, SnapshotWhenTheClientsStateIsLostOrItsOutputWasEvicted) {
  auto events = broker->subscribe();
  const auto id = create_ok(script_shell(
      "floods",
      "yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789 | head -c 9000000\necho DONE\nexec sleep 60"));
  auto core = broker->session_core(id);
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& line : core->lock()->tracker.snapshot().screen)
          for (auto& span : line.spans)
            if (span.text.find("DONE") != std::string::npos) return true;
        return false;
      },
      30s));
  std::uint64_t first = 0, next = 0;
  {
    auto c = core->lock();
    first = c->ring.first_seq();
    next = c->ring.next_seq();
    EXPECT_LE(c->ring.bytes(), Broker::kRingCapacity);
    EXPECT_GT(c->ring.bytes(), Broker::kRingCapacity - pty::kChunkLimit);
  }
  ASSERT_GT(first, 1u);
  // One lock at a time: the drain takes the broker's before a session's.
  const std::size_t held = core->lock()->ring.bytes();
  EXPECT_EQ(broker->total_bytes(), held);

  // Gap events name ever later chunks, the last one the oldest still held.
  // The drain sends them just after the output it has taken shows.
  std::vector<std::uint64_t> gaps;
  while (gaps.empty() || gaps.back() != first) {
    auto got = rt.run(events.recv(), 10s);
    if (!got) break;
    if (auto* e = std::get_if<BrokerEvent>(&*got))
      if (auto* gap = std::get_if<OutputGap>(e)) {
        EXPECT_EQ(gap->session_id, id);
        gaps.push_back(gap->dropped_before_seq);
      }
  }
  ASSERT_FALSE(gaps.empty());
  EXPECT_EQ(gaps.back(), first);
  EXPECT_TRUE(std::is_sorted(gaps.begin(), gaps.end()));
  EXPECT_TRUE(sent(events).empty());

  const Uuid device = Uuid::new_v4();
  struct Case {
    const char* name;
    std::uint64_t last_ack;
    bool state_valid;
    bool snapshot;
    std::optional<std::uint64_t> gap;
    std::uint64_t from_seq, to_seq;
    std::size_t replayed;
  };
  const std::vector<Case> cases = {
      {"from scratch after eviction", 0, true, true, first, next, 0, 0},
      {"state lost", next - 1, false, true, std::nullopt, next, next - 1, 0},
      {"state lost and evicted", 0, false, true, first, next, 0, 0},
      {"up to date", next - 1, true, false, std::nullopt, next, next - 1, 0},
      {"from the oldest held", first - 1, true, false, std::nullopt, first, next - 1, next - first},
      {"largest ack", kMax, true, true, std::nullopt, next, kMax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attached = attach_ok(id, c.last_ack, c.state_valid, false, device);
    EXPECT_EQ(attached.gap, c.gap);
    EXPECT_EQ(attached.replay.size(), c.replayed);
    EXPECT_EQ(attached.next_seq, next);
    EXPECT_EQ(attached.last_ack, c.last_ack);
    if (c.snapshot) {
      ASSERT_TRUE(std::holds_alternative<proto::SnapshotResume>(attached.resume));
      const auto& snap = std::get<proto::SnapshotResume>(attached.resume);
      EXPECT_EQ(snap.from_seq, c.from_seq);
      EXPECT_EQ(snap.to_seq, c.to_seq);
      EXPECT_EQ(snap.snapshot.rows, 24);
      EXPECT_EQ(snap.snapshot, core->lock()->tracker.snapshot());
    } else {
      ASSERT_TRUE(std::holds_alternative<proto::ReplayResume>(attached.resume));
      EXPECT_EQ(std::get<proto::ReplayResume>(attached.resume).from_seq, c.from_seq);
      EXPECT_EQ(std::get<proto::ReplayResume>(attached.resume).to_seq, c.to_seq);
      if (!attached.replay.empty()) {
        EXPECT_EQ(attached.replay.front().seq, first);
        EXPECT_EQ(attached.replay.back().seq, next - 1);
      }
    }
    const auto wire = attached.wire();
    EXPECT_EQ(wire.gap ? std::optional(wire.gap->dropped_before_seq) : std::nullopt, c.gap);
  }
}

TEST_F(AttachTest, SizeFollowsAttachAndResize) {
  const auto id = create_ok(script_shell("sizes", "stty -echo\nwhile read line; do stty size; done"));
  const Uuid device = Uuid::new_v4();
  auto core = broker->session_core(id);

  struct Step {
    const char* name;
    bool by_attach;
    std::uint16_t rows, cols;
    std::string shown;  // by `stty size`
    std::uint16_t model_rows, model_cols;
  };
  const std::vector<Step> steps = {
      {"attach", true, 30, 100, "30 100", 30, 100},
      {"resize", false, 40, 120, "40 120", 40, 120},
      {"resize to zero", false, 0, 0, "1 1", 2, 2},
      {"attach with one zero", true, 50, 0, "50 1", 50, 2},
      // A screen of 8000 x 8000 would cost gigabytes: sides stop at 500.
      {"resize past the limit", false, 8000, 65535, "500 500", 500, 500},
      {"attach past the limit", true, 501, 80, "500 80", 500, 80},
  };
  auto watch = attach_ok(id, 0, true, true, device);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.by_attach) {
      watch = attach_ok(id, 0, true, true, device, s.rows, s.cols);
    } else {
      auto resized = broker->resize({id, kEpoch, s.rows, s.cols});
      ASSERT_TRUE(resized) << resized.error().display();
    }
    ASSERT_TRUE(broker->input(id, kEpoch, device, common::as_bytes("\n")));
    live_until(*watch.live, s.shown + "\r\n");
    const auto snap = core->lock()->tracker.snapshot();
    EXPECT_EQ(snap.rows, s.model_rows);
    EXPECT_EQ(snap.cols, s.model_cols);
  }

  ASSERT_TRUE(broker->end(id, kEpoch));
  auto refused = broker->resize({id, kEpoch, 10, 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::SessionEnded);
  EXPECT_EQ(refused.error().message, "session " + id.to_string() + " has exited");
}

TEST_F(AttachTest, TwoDevicesShareASessionThroughLeaseAndTakeover) {
  const auto id = create_ok(script_shell("echoes", R"(stty -echo
trap 'echo interrupted' INT
while :; do read line && echo "got:$line"; done)"));
  auto events = broker->subscribe();
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4();
  const auto held_by = [&](const Uuid& holder) {
    return "input lease for session " + id.to_string() + " is held by device " + holder.to_string();
  };
  const auto refused_input = [&](const Uuid& device) -> std::string {
    auto r = broker->input(id, kEpoch, device, common::as_bytes("sneaky\n"));
    if (r) return "accepted";
    EXPECT_EQ(r.error().code, ErrorCode::AccessDenied);
    return r.error().message;
  };

  auto a_view = attach_ok(id, 0, true, true, a);
  EXPECT_TRUE(a_view.input_lease_granted);
  EXPECT_EQ(a_view.input_lease_owner, a);
  auto b_view = attach_ok(id, 0, true, true, b);
  EXPECT_FALSE(b_view.input_lease_granted);
  EXPECT_EQ(b_view.input_lease_owner, a);
  auto b_plain = attach_ok(id, 0, true, false, b);
  EXPECT_FALSE(b_plain.input_lease_granted);
  EXPECT_EQ(b_plain.input_lease_owner, a);
  auto a_again = attach_ok(id, 0, true, true, a);
  EXPECT_TRUE(a_again.input_lease_granted);
  EXPECT_TRUE(summary_of(id).attached);
  EXPECT_EQ(summary_of(id).input_lease_owner, a);

  ASSERT_TRUE(broker->input(id, kEpoch, a, common::as_bytes("one\n")));
  live_until(*b_view.live, "got:one\r\n");
  EXPECT_EQ(refused_input(b), held_by(a));

  // Ctrl+C needs no lease.
  ASSERT_TRUE(broker->interrupt({id, kEpoch}));
  live_until(*b_view.live, "interrupted\r\n");

  ASSERT_TRUE(broker->takeover({id, kEpoch}, b));
  const auto revoked = sent(events);
  ASSERT_EQ(revoked.size(), 1u);
  const auto* lost = std::get_if<LeaseRevoked>(&revoked[0]);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->session_id, id);
  EXPECT_EQ(lost->device_id, a);

  EXPECT_EQ(refused_input(a), held_by(b));
  ASSERT_TRUE(broker->input(id, kEpoch, b, common::as_bytes("two\n")));
  live_until(*b_view.live, "got:two\r\n");

  // Taking over one's own lease says nothing: the next event is about b.
  ASSERT_TRUE(broker->takeover({id, kEpoch}, b));
  ASSERT_TRUE(broker->takeover({id, kEpoch}, c));
  const auto after = sent(events);
  ASSERT_EQ(after.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<LeaseRevoked>(after[0]));
  EXPECT_EQ(std::get<LeaseRevoked>(after[0]).device_id, b);

  {
    CapturedLog log(spdlog::level::debug);
    broker->release_device_leases(a);  // holds none
    EXPECT_EQ(summary_of(id).input_lease_owner, c);
    broker->release_device_leases(c);
    EXPECT_EQ(log.matching("broker: input lease released"),
              std::vector<std::string>{"broker: input lease released (device revoked) session=" + id.to_string() +
                                       " device_id=" + c.to_string() + "\n"});
  }
  EXPECT_FALSE(summary_of(id).input_lease_owner);
  EXPECT_EQ(refused_input(c),
            "no input lease held for session " + id.to_string() + "; attach with wantInputLease or take over");
  EXPECT_TRUE(sent(events).empty());

  // Leases of exited sessions are released too, and detaching from them is fine.
  const auto other = create_ok(script_shell("sleeps", "exec sleep 60"));
  attach_ok(other, 0, true, true, a);
  ASSERT_TRUE(broker->end(other, kEpoch));
  EXPECT_EQ(summary_of(other).input_lease_owner, a);
  broker->release_device_leases(a);
  EXPECT_FALSE(summary_of(other).input_lease_owner);
  EXPECT_TRUE(broker->detach({other, kEpoch, 0, proto::DetachReason::Network}, a));
}

}  // namespace
}  // namespace tovik::broker
