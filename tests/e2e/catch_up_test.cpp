// The real binary with phones that come back to a session holding megabytes
// of output: the catch-up must survive whatever else happens meanwhile, and
// live output must follow it.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/phone.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "support/companion.hpp"

namespace tovik::test_support {
namespace {

using transport::test::IoThreads;

class CatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    companion = Companion::start();
    ASSERT_TRUE(companion);
    ASSERT_TRUE(companion->out().expect("listening for companions")) << companion->out().all();
  }

  proto::Response request(client::Phone& phone, const std::string& type, proto::JsonValue payload = {}) {
    return must(io.run(phone.request(type, std::move(payload)), 30s));
  }
  proto::SessionCreateResult create(client::Phone& phone, const std::string& label) {
    return must(client::result_of<proto::SessionCreateResult>(request(
        phone, "session.create",
        proto::to_json(proto::SessionCreateReq{companion->roots()[0].string(), label, "bash", 24, 80}))));
  }
  void end(client::Phone& phone, const proto::SessionCreateResult& s) {
    must(client::result_of<proto::SessionEndResult>(request(
        phone, "session.end", proto::to_json(proto::SessionEndReq{s.session_id, s.generation, s.session_id}))));
  }
  proto::SessionAttachResult attach(client::Phone& phone, const proto::SessionCreateResult& s, bool lease) {
    return must(client::result_of<proto::SessionAttachResult>(request(
        phone, "session.attach",
        proto::to_json(proto::SessionAttachReq{s.session_id, s.generation, 0, true, lease, 24, 80}))));
  }
  void type(client::Phone& phone, const proto::SessionCreateResult& s, const std::string& keys) {
    must(io.run(phone.send_binary(proto::frame::encode_input(s.session_id, s.generation, common::as_bytes(keys)))));
  }
  static proto::frame::Output output_of(const common::Bytes& frame) {
    auto decoded = proto::frame::decode(frame);
    if (!decoded || !std::holds_alternative<proto::frame::Output>(*decoded)) return {};
    return std::get<proto::frame::Output>(*decoded);
  }
  // Reads output frames until `marker` was shown; false at the deadline.
  bool read_until(client::Phone& phone, const std::string& marker, std::chrono::seconds limit = 60s) {
    std::string tail;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = io.run(phone.next_binary(), 30s);
      if (!frame || !*frame) return false;
      const auto out = output_of(**frame);
      tail.append(out.bytes.begin(), out.bytes.end());
      if (tail.find(marker) != std::string::npos) return true;
      if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
    }
    return false;
  }
  // A session whose ring holds `bytes` of output, all of it printed.
  proto::SessionCreateResult with_backlog(client::Phone& owner, std::size_t bytes) {
    const auto s = create(owner, "backlog");
    attach(owner, s, true);
    type(owner, s, "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x; echo; echo backlog-$((40+2))\n");
    EXPECT_TRUE(read_until(owner, "backlog-42"));
    return s;
  }

  std::unique_ptr<Companion> companion;
  IoThreads io;
};

// A phone that reconnects replays what it missed while sessions are created
// and ended elsewhere, pausing now and then as a phone on a slow network
// does: it keeps its connection and receives every chunk once, in order.
TEST_F(CatchUp, APhoneReplayingABacklogKeepsItsConnectionWhileSessionsComeAndGo) {
  auto owner = must(companion->paired_phone(io, "owner"));
  auto paired = must(companion->paired_phone(io, "late"));
  const auto session = with_backlog(owner.phone, 7'500'000);
  // A small receive buffer, as on a slow network: the replay soon waits
  // for room in the companion's queue rather than in the kernel's buffers.
  auto options = companion->client_options();
  options.receive_buffer_bytes = 64 * 1024;
  auto late = must(io.run(client::Phone::connect(io.executor(), options)));
  must(io.run(late.authenticate(paired.device_id, paired.key, companion->pin())));

  const auto attached = attach(late, session, false);
  const auto* replay = std::get_if<proto::ReplayResume>(&attached.resume);
  ASSERT_NE(replay, nullptr) << "a replay was expected";
  ASSERT_EQ(replay->from_seq, 1u);
  std::uint64_t expected = replay->from_seq;
  std::uint64_t bytes = 0;
  int churn = 0;
  while (expected <= replay->to_seq) {
    auto frame = io.run(late.next_binary(), 30s);
    ASSERT_TRUE(frame && *frame) << "the replay stopped at chunk " << expected << " of " << replay->to_seq;
    const auto out = output_of(**frame);
    ASSERT_EQ(out.seq, expected) << "the replay lost or reordered chunks";
    bytes += out.bytes.size();
    ++expected;
    // Every 300 chunks the phone stops reading for a while; once the queue
    // is full, the other phone creates and ends a session.
    if (out.seq % 300 == 0) {
      std::this_thread::sleep_for(1500ms);
      const auto other = create(owner.phone, "churn");
      end(owner.phone, other);
      std::this_thread::sleep_for(500ms);
      ++churn;
    }
  }
  EXPECT_GE(bytes, 7'500'000u);
  EXPECT_GE(churn, 2);
  EXPECT_FALSE(late.closed());
  // The events of those sessions reached it as well, before this answer.
  EXPECT_FALSE(request(late, "health.get").error);
  int states = 0;
  for (const auto& event : late.take_events())
    if (event.type == proto::event_type::kSessionState) ++states;
  EXPECT_GE(states, 2 * churn);
  EXPECT_EQ(companion->out().all().find("stopped reading its events"), std::string::npos);
}

// Output printed while a phone is still catching up slowly follows the
// catch-up; what did not fit is reported as a gap, and the stream goes on.
TEST_F(CatchUp, LiveOutputDuringASlowCatchUpStillReachesThePhone) {
  auto owner = must(companion->paired_phone(io, "owner"));
  auto late = must(companion->paired_phone(io, "late"));
  const auto session = with_backlog(owner.phone, 7'000'000);

  const auto attached = attach(late.phone, session, false);
  const auto* replay = std::get_if<proto::ReplayResume>(&attached.resume);
  ASSERT_NE(replay, nullptr);
  // Thousands of small chunks while the phone reads nothing at all.
  type(owner.phone, session, "for i in $(seq 1 2500); do echo live-$i; sleep 0.001; done; echo live-end-$((40+2))\n");
  std::this_thread::sleep_for(3s);

  std::uint64_t last = 0;
  std::vector<std::uint64_t> resumed_at;  // the first chunk after each hole
  std::string tail;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    auto frame = io.run(late.phone.next_binary(), 30s);
    ASSERT_TRUE(frame && *frame) << "output stopped after chunk " << last;
    const auto out = output_of(**frame);
    ASSERT_GT(out.seq, last);
    if (last != 0 && out.seq != last + 1) resumed_at.push_back(out.seq);
    last = out.seq;
    tail.append(out.bytes.begin(), out.bytes.end());
    ended = tail.find("live-end-42") != std::string::npos;
    if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
  }
  ASSERT_TRUE(ended) << "the marker printed after the catch-up never arrived";
  EXPECT_FALSE(late.phone.closed());

  // Every hole after the replay was announced, naming where output resumes.
  EXPECT_FALSE(request(late.phone, "health.get").error);
  std::vector<std::uint64_t> announced;
  for (const auto& event : late.phone.take_events()) {
    if (event.type != proto::event_type::kOutputGap) continue;
    auto gap = proto::from_json<proto::OutputGapEvent>(event.payload);
    ASSERT_TRUE(gap);
    if (gap->session_id == session.session_id) announced.push_back(gap->dropped_before_seq);
  }
  for (const auto seq : resumed_at)
    EXPECT_NE(std::find(announced.begin(), announced.end(), seq), announced.end())
        << "a hole before chunk " << seq << " came without a gap event";
  std::printf("measure: slow catch-up of %llu chunks: %zu holes in the live output after it, %zu gap events\n",
              static_cast<unsigned long long>(replay->to_seq), resumed_at.size(), announced.size());
}

}  // namespace
}  // namespace tovik::test_support
