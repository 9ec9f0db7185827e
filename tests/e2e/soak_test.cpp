// About two minutes of what phones do to a busy companion: two sessions
// stream output, another phone creates and ends sessions all the time, and
// three phones attach, read at their own pace, drop their connection at
// random moments and resume from the last chunk they have. The companion
// never drops a phone on its own, no chunk is lost silently (a hole is
// mended by attaching again, with a replay or a snapshot), and what it holds
// returns to where it was once the phones have gone.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/phone.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "support/companion.hpp"
#include "support/proc_view.hpp"

namespace tovik::test_support {
namespace {

namespace asio = boost::asio;
using transport::test::IoThreads;
using Clock = std::chrono::steady_clock;

constexpr auto kSoak = std::chrono::seconds(90);


struct Tally {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  int connections = 0;
  int holes = 0;
  int replays = 0;
  int snapshots = 0;
  int gap_events = 0;
  std::string failure;  // what went wrong that the phone did not cause
};

// Runs one step of `phone` for at most `limit`; a step still running then
// is ended by dropping the connection, so the phone can be let go of safely.
template <class T>
std::optional<T> bounded(IoThreads& io, client::Phone& phone, asio::awaitable<T> step,
                         std::chrono::milliseconds limit = 20s) {
  auto pending = io.start(std::move(step));
  if (auto done = pending.get(limit)) return done;
  phone.interrupt();
  (void)pending.get(10s);
  return std::nullopt;
}

std::optional<proto::Response> request(IoThreads& io, client::Phone& phone, const std::string& type,
                                       proto::JsonValue payload) {
  auto answer = bounded(io, phone, phone.request(type, std::move(payload)), 30s);
  if (!answer || !*answer) return std::nullopt;
  return std::move(**answer);
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    companion = Companion::start();
    ASSERT_TRUE(companion);
    ASSERT_TRUE(companion->out().expect("listening for companions")) << companion->out().all();
  }
  std::optional<proto::Response> request(client::Phone& phone, const std::string& type, proto::JsonValue payload) {
    return test_support::request(io, phone, type, std::move(payload));
  }

  std::unique_ptr<Companion> companion;
  IoThreads io{3};
};

// One reading phone: connects, attaches to one of the sessions, reads at its
// pace for a while, then drops the connection and comes back.
class Reader {
 public:
  Reader(Companion& companion, IoThreads& io, Companion::PairedPhone paired,
         std::vector<proto::SessionCreateResult> sessions, std::chrono::microseconds pace, unsigned seed)
      : companion_(companion), io_(io), paired_(std::move(paired)), sessions_(std::move(sessions)),
        pace_(pace), rng_(seed), last_(sessions_.size(), 0) {}

  void run(Clock::time_point until) {
    for (std::size_t turn = 0; Clock::now() < until && tally.failure.empty(); ++turn) {
      auto phone = companion_.connect(io_);
      if (!phone) return fail("connect: " + phone.error().full());
      auto accepted = bounded(io_, *phone, phone->authenticate(paired_.device_id, paired_.key, companion_.pin()));
      if (!accepted || !*accepted) return fail("authentication failed");
      ++tally.connections;
      const std::size_t which = turn % sessions_.size();
      if (!attach(*phone, which)) return;
      const auto leave = std::min(until, Clock::now() + std::chrono::milliseconds(
                                                            std::uniform_int_distribution<int>(1500, 6000)(rng_)));
      while (Clock::now() < leave && tally.failure.empty()) {
        auto frame = bounded(io_, *phone, phone->next_binary());
        if (!frame || !*frame) return fail("the companion dropped the connection or stopped sending");
        auto decoded = proto::frame::decode(**frame);
        if (!decoded || !std::holds_alternative<proto::frame::Output>(*decoded)) return fail("not an output frame");
        const auto& out = std::get<proto::frame::Output>(*decoded);
        auto& last = last_[which];
        if (out.seq <= last) return fail("chunk " + std::to_string(out.seq) + " again after " + std::to_string(last));
        if (out.seq != last + 1) {
          // A hole: ask for what is missing, as the desktop client does.
          ++tally.holes;
          if (!attach(*phone, which)) return;
          continue;
        }
        last = out.seq;
        ++tally.frames;
        tally.bytes += out.bytes.size();
        if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
      }
      // Gone: half of the time politely, else the socket just closes.
      if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) (void)bounded(io_, *phone, phone->close());
      count_gaps(*phone);
    }
  }

  Tally tally;

 private:
  void fail(std::string what) {
    if (tally.failure.empty()) tally.failure = std::move(what);
  }
  void count_gaps(client::Phone& phone) {
    for (const auto& event : phone.take_events())
      if (event.type == proto::event_type::kOutputGap) ++tally.gap_events;
  }

  // Attaches from the last chunk this phone has; false after a failure.
  bool attach(client::Phone& phone, std::size_t which) {
    const auto& s = sessions_[which];
    auto& last = last_[which];
    auto answer = request(io_, phone, "session.attach",
                                proto::to_json(proto::SessionAttachReq{s.session_id, s.generation, last, last != 0,
                                                                       false, 24, 80}));
    if (!answer) {
      fail("attach: no answer");
      return false;
    }
    auto attached = client::result_of<proto::SessionAttachResult>(*answer);
    if (!attached) {
      fail("attach: " + attached.error().full());
      return false;
    }
    // What the earlier subscription had queued came before the answer.
    phone.discard_frames();
    count_gaps(phone);
    if (const auto* replay = std::get_if<proto::ReplayResume>(&attached->resume)) {
      if (replay->from_seq != last + 1) {
        fail("a replay from " + std::to_string(replay->from_seq) + " for a phone at " + std::to_string(last));
        return false;
      }
      ++tally.replays;
    } else {
      last = std::get<proto::SnapshotResume>(attached->resume).from_seq - 1;
      ++tally.snapshots;
    }
    return true;
  }

  Companion& companion_;
  IoThreads& io_;
  Companion::PairedPhone paired_;
  std::vector<proto::SessionCreateResult> sessions_;
  std::chrono::microseconds pace_;
  std::mt19937 rng_;
  std::vector<std::uint64_t> last_;  // per session: the last chunk this phone has
};

TEST_F(Soak, PhonesThatComeAndGoOnABusyCompanion) {
  auto owner = must(companion->paired_phone(io, "owner"));
  std::vector<Companion::PairedPhone> readers;
  for (const char* name : {"fast", "steady", "slow"}) {
    readers.push_back(must(companion->paired_phone(io, name)));
    must(io.run(readers.back().phone.close()));
  }

  // Two sessions that stream about 1.6 MB/s each until the end.
  std::vector<proto::SessionCreateResult> streams;
  for (const char* label : {"stream-a", "stream-b"}) {
    auto created = request(owner.phone, "session.create",
                           proto::to_json(proto::SessionCreateReq{companion->roots()[0].string(), label, "bash", 24, 80}));
    ASSERT_TRUE(created);
    const auto s = must(client::result_of<proto::SessionCreateResult>(*created));
    ASSERT_TRUE(request(owner.phone, "session.attach",
                        proto::to_json(proto::SessionAttachReq{s.session_id, s.generation, 0, true, true, 24, 80})));
    must(io.run(owner.phone.send_binary(proto::frame::encode_input(
        s.session_id, s.generation,
        common::as_bytes("while :; do head -c 24000 /dev/urandom | base64 -w 100; sleep 0.02; done\n")))));
    ASSERT_TRUE(request(owner.phone, "session.detach",
                        proto::to_json(proto::SessionDetachReq{s.session_id, s.generation, 0, proto::DetachReason::User})));
    streams.push_back(s);
  }
  // Once both replay rings are full, what the companion holds is steady: a
  // ring has dropped output when a phone that has nothing gets a gap.
  const auto full = [&](const proto::SessionCreateResult& s) {
    auto answer = request(owner.phone, "session.attach",
                          proto::to_json(proto::SessionAttachReq{s.session_id, s.generation, 0, true, false, 24, 80}));
    auto attached = answer ? client::result_of<proto::SessionAttachResult>(*answer)
                           : common::Res<proto::SessionAttachResult>(common::fail(common::Error("no answer")));
    (void)request(owner.phone, "session.detach",
                  proto::to_json(proto::SessionDetachReq{s.session_id, s.generation, 0, proto::DetachReason::User}));
    owner.phone.discard_frames();
    return attached && attached->gap.has_value();
  };
  bool filled = false;
  for (int i = 0; i < 20 && !filled; ++i) {  // 40 requests at most, within the rate limit
    std::this_thread::sleep_for(3s);
    filled = full(streams[0]) && full(streams[1]);
  }
  ASSERT_TRUE(filled) << "the sessions' output never filled their rings";
  // A connection may send 60 requests a minute: a fresh one now and then.
  const auto reconnect_owner = [&] {
    auto fresh = companion->connect(io);
    auto accepted = fresh ? io.run(fresh->authenticate(owner.device_id, owner.key, companion->pin()))
                          : std::nullopt;
    if (!accepted || !*accepted) return false;
    owner.phone = std::move(*fresh);
    return true;
  };
  ASSERT_TRUE(reconnect_owner());
  const pid_t pid = companion->pid();
  const long rss_before = rss_kib(pid);
  const std::size_t fds_before = open_fds(pid);

  // Sessions created and ended all the time by the owner.
  std::atomic<bool> stop{false};
  int churned = 0;
  std::string churn_failure;
  std::thread churn([&] {
    while (!stop) {
      auto created = request(owner.phone, "session.create",
                             proto::to_json(proto::SessionCreateReq{companion->roots()[0].string(), "churn", "bash",
                                                                    24, 80}));
      auto s = created ? client::result_of<proto::SessionCreateResult>(*created)
                       : common::Res<proto::SessionCreateResult>(common::fail(common::Error("no answer")));
      if (!s) {
        churn_failure = "create: " + s.error().full();
        return;
      }
      std::this_thread::sleep_for(150ms);
      if (!request(owner.phone, "session.end",
                   proto::to_json(proto::SessionEndReq{s->session_id, s->generation, s->session_id}))) {
        churn_failure = "end: no answer";
        return;
      }
      (void)owner.phone.take_events();
      owner.phone.discard_frames();
      ++churned;
      if (churned % 25 == 0 && !reconnect_owner()) {
        churn_failure = "reconnect failed";
        return;
      }
      std::this_thread::sleep_for(150ms);
    }
  });

  const auto until = Clock::now() + kSoak;
  std::vector<std::unique_ptr<Reader>> phones;
  const std::chrono::microseconds paces[] = {0us, 1000us, 8000us};
  for (std::size_t i = 0; i < readers.size(); ++i)
    phones.push_back(std::make_unique<Reader>(*companion, io, std::move(readers[i]), streams, paces[i],
                                              static_cast<unsigned>(20261216 + i)));
  std::vector<std::thread> threads;
  for (auto& phone : phones) threads.emplace_back([&phone, until] { phone->run(until); });
  for (auto& t : threads) t.join();
  stop = true;
  churn.join();

  EXPECT_EQ(churn_failure, "");
  EXPECT_GT(churned, 100);
  for (std::size_t i = 0; i < phones.size(); ++i) {
    const auto& t = phones[i]->tally;
    EXPECT_EQ(t.failure, "") << "phone " << i;
    EXPECT_GT(t.frames, 0u) << "phone " << i;
    EXPECT_GE(t.connections, 10) << "phone " << i;
    std::printf("measure: soak phone %zu (pace %lld us): %llu frames, %llu MiB, %d connections, %d holes, "
                "%d replays, %d snapshots, %d gap events\n",
                i, static_cast<long long>(paces[i].count()), static_cast<unsigned long long>(t.frames),
                static_cast<unsigned long long>(t.bytes >> 20), t.connections, t.holes, t.replays, t.snapshots,
                t.gap_events);
  }
  const auto log = companion->out().all();
  for (const char* dropped : {"stopped reading its events", "peer takes no data", "dropping subscription"})
    EXPECT_EQ(log.find(dropped), std::string::npos) << dropped;

  // The phones have gone: descriptors and memory are back where they were.
  EXPECT_TRUE(eventually([&] { return open_fds(pid) <= fds_before; }, 10s))
      << open_fds(pid) << " descriptors open, " << fds_before << " before";
  std::this_thread::sleep_for(2s);
  const long rss_after = rss_kib(pid);
  std::printf("measure: soak of %lld s, %d sessions created and ended: companion %zu -> %zu descriptors, "
              "RSS %ld -> %ld KiB\n",
              static_cast<long long>(kSoak.count()), churned, fds_before, open_fds(pid), rss_before, rss_after);
  if (kMemoryBoundsHold) {
    EXPECT_LT(rss_after - rss_before, 12 * 1024) << "resident memory grew";
  }
  EXPECT_EQ(companion->wait_exit(0ms), std::nullopt);
}

}  // namespace
}  // namespace tovik::test_support
