// The connection service end to end inside one process: a real store,
// broker, folder service and pairing manager behind a TLS listener on
// 127.0.0.1, driven by the client library the way a phone drives it.
#include "phone_server/server.hpp"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sqlite3.h>

#include "support/broker_fixture.hpp"
#include "support/temp_folder.hpp"
#include "support/tls_loopback.hpp"
#include "phone_server/event_fanout.hpp"
#include "phone_server/rate_limiter.hpp"
#include "phone_server/requests.hpp"
#include "phone_server/store_idempotency.hpp"
#include "broker/broker.hpp"
#include "client/phone.hpp"
#include "folders/folder_service.hpp"
#include "pairing/pairing_manager.hpp"
#include "proto/frame.hpp"
#include "proto/phrase.hpp"
#include "common/time.hpp"
#include "store/store.hpp"

namespace tovik::phone_server {
namespace {

namespace asio = boost::asio;
using client::DeviceKey;
using client::Phone;
using proto::ErrorCode;
using transport::test::IoThreads;

template <class T>
T must(common::Res<T> r) {
  if (!r) ADD_FAILURE() << r.error().full();
  return std::move(r).value();
}

class ServerTest : public ::testing::Test {
 public:
  ServerTest() {
    root = tmp / "projects";
    std::filesystem::create_directories(root);
    auto store = must(store::Store::open_at({tmp / "companion.db", tmp / "keys"}));
    const auto identity = must(store->load_or_create_identity());
    auto server_identity = must(transport::ServerIdentity::from_der(identity.cert_der, identity.pkcs8_der));
    auto tls = must(transport::TlsServer::create(server_identity));

    shared = std::make_shared<Shared>();
    shared->shells = {{"sh", "sh", "/bin/sh", "", true, proto::ShellKind::Posix}};
    shared->os_version = "test";
    shared->computer_name = "test-pc";
    shared->account_context = "test-pc\\me";
    shared->pc_spki = server_identity.spki_der;
    std::copy(server_identity.spki_sha256.begin(), server_identity.spki_sha256.end(), shared->pc_pin.begin());
    shared->max_sessions = 4;
    shared->store = store;
    shared->pairing = pairing::PairingManager::create();
    shared->broker = broker::Broker::create(io.executor(), 1, 4);
    shared->install_folders(std::make_shared<folders::FolderService>(std::vector<std::string>{root.string()}, store));
    shared->requests = std::make_unique<RequestTable>(make_request_table(*shared));
    shared->records = std::make_shared<StoreIdempotency>(store);
    auto [prompt_tx, prompt_rx] = common::UnboundedQueue<PairingPrompt>::create(io.executor());
    shared->pairing_prompts.emplace(std::move(prompt_tx));
    prompts.emplace(std::move(prompt_rx));

    asio::ip::tcp::acceptor acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io.context(), run_listener(std::move(acceptor), std::move(tls), shared), asio::detached);
    asio::co_spawn(io.context(), broker_event_fanout(shared), asio::detached);
  }

  ~ServerTest() override {
    // End the sessions while the runtime still runs, so every drain and
    // forwarder finishes before the services go away.
    for (const auto& s : shared->broker->list())
      if (s.state == proto::SessionState::Running) (void)shared->broker->end(s.session_id, s.generation);
    // A drain still waiting when the runtime goes would be woken on a freed
    // io_context (seen under AddressSanitizer, where ending takes longer).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      bool running = false;
      for (const auto& s : shared->broker->list()) running = running || s.state == proto::SessionState::Running;
      if (!running) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "sessions still running at the end of the test";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io.stop();
    shared.reset();
  }

  Phone connect() {
    client::ClientOptions options;
    options.port = port;
    options.pin = shared->pc_pin;
    return must(*io.run(Phone::connect(io.executor(), options)));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto r = io.run(std::move(task));
    if (!r) ADD_FAILURE() << "timed out";
    return std::move(*r);
  }

  // Pairs a new phone through the code, approving as the local user; returns its device id.
  common::Uuid pair(Phone& phone, const DeviceKey& device_key) {
    const auto offer = shared->pairing->open_offer(shared->pc_id(), "test-pc", "127.0.0.1", port);
    auto pending = must(run(phone.request_pairing(offer.code, "Pixel", device_key)));
    auto prompt = run(prompts->recv());
    EXPECT_EQ(prompt->phrase, pending.verification_phrase);
    shared->pairing->resolve(prompt->pending_id, true);
    auto event = must(run(phone.next_event()));
    EXPECT_EQ(event.type, "event.pair.approved");
    auto approved = proto::from_json<proto::PairApproved>(event.payload);
    EXPECT_TRUE(approved);
    EXPECT_EQ(approved->approved_roots, std::vector<std::string>{root.string()});
    EXPECT_EQ(approved->account_context, "test-pc\\me");
    EXPECT_EQ(approved->shells.size(), 1u);
    return approved->enrolled_device_id;
  }

  Phone paired_and_authenticated(common::Uuid* device_out = nullptr) {
    Phone phone = connect();
    const common::Uuid device = pair(phone, key);
    must(run(phone.authenticate(device, key, shared->pc_pin)));
    if (device_out) *device_out = device;
    return phone;
  }

  proto::Response request(Phone& phone, const std::string& type, proto::JsonValue payload = {}) {
    return must(run(phone.request(type, std::move(payload))));
  }

  proto::Response request_for(Phone& phone, const std::string& type, proto::JsonValue payload) {
    return request(phone, type, std::move(payload));
  }
  template <class T>
  T run_for(asio::awaitable<T> task) {
    return run(std::move(task));
  }

  static std::string error_of(const proto::Response& r) {
    return r.error ? std::string(proto::wire_name(r.error->code)) + " " + r.error->message : "<ok>";
  }

  // Output frames of the session until `marker` shows up; returns the text and the last sequence number.
  std::pair<std::string, std::uint64_t> output_until(Phone& phone, std::string_view marker) {
    std::string text;
    std::uint64_t last = 0;
    for (int i = 0; i < 200 && text.find(marker) == std::string::npos; ++i) {
      auto frame = run(phone.next_binary());
      if (!frame) break;
      auto decoded = proto::frame::decode(*frame);
      if (!decoded) break;
      const auto& out = std::get<proto::frame::Output>(*decoded);
      EXPECT_GT(out.seq, last);
      last = out.seq;
      text.append(out.bytes.begin(), out.bytes.end());
    }
    return {text, last};
  }

  test_support::TempFolder tmp;
  std::filesystem::path root;
  IoThreads io;
  std::shared_ptr<Shared> shared;
  std::optional<common::UnboundedQueue<PairingPrompt>::Receiver> prompts;
  std::uint16_t port = 0;
  DeviceKey key = must(DeviceKey::generate());
};

TEST_F(ServerTest, BeforeAuthenticationOnlyPairingAndAuthAreServed) {
  Phone phone = connect();
  EXPECT_EQ(error_of(request(phone, "session.list")),
            "ACCESS_REVOKED device authentication required (send auth.hello first)");
  EXPECT_EQ(error_of(request(phone, "pair.cancel")), "PAIRING_EXPIRED unknown pairing message");
  EXPECT_EQ(error_of(request(phone, "pair.request", proto::to_json(proto::PairRequest{"x", "P", "%%"}))),
            "INTERNAL devicePublicKeySpki is not valid base64");
  EXPECT_EQ(error_of(request(phone, "pair.request",
                             proto::to_json(proto::PairRequest{"x", "P", common::base64_encode(key.spki())}))),
            "PAIRING_EXPIRED no active pairing offer (expired or never opened)");
  // A response without a challenge is refused and the connection closed.
  EXPECT_EQ(error_of(request(phone, "auth.response", proto::to_json(proto::AuthResponse{"AAAA"}))),
            "ACCESS_REVOKED auth.response without a preceding auth.hello");
  EXPECT_FALSE(run(phone.next_event()));
  EXPECT_TRUE(phone.closed());
}

TEST_F(ServerTest, PairApproveAuthenticateAndSeeTheGrant) {
  Phone phone = connect();
  const common::Uuid device = pair(phone, key);
  auto grant = must(shared->store->grant_by_spki(key.spki()));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->device_id, device);
  EXPECT_EQ(grant->name, "Pixel");
  auto accepted = must(run(phone.authenticate(device, key, shared->pc_pin)));
  EXPECT_EQ(accepted.pc_id, shared->pc_id());
  EXPECT_EQ(shared->registry.snapshot().size(), 1u);
  // Requests reach the router now.
  auto health = must(client::result_of<proto::HealthResult>(request(phone, "health.get")));
  EXPECT_EQ(health.version, "0.1.8");
  EXPECT_EQ(error_of(request(phone, "auth.hello")), "INTERNAL unknown message type 'auth.hello'");
}

TEST_F(ServerTest, RejectedPairingLeavesNoGrant) {
  Phone phone = connect();
  const auto offer = shared->pairing->open_offer(shared->pc_id(), "test-pc", "127.0.0.1", port);
  must(run(phone.request_pairing(" " + offer.token + " ", "Pixel", key)));
  shared->pairing->resolve(run(prompts->recv())->pending_id, false);
  auto event = must(run(phone.next_event()));
  EXPECT_EQ(event.type, "event.pair.rejected");
  EXPECT_TRUE(event.payload.isObject() && event.payload.empty());
  EXPECT_FALSE(must(shared->store->grant_by_spki(key.spki())));
}

TEST_F(ServerTest, SessionOutputLiveAndReplayedAfterReconnect) {
  common::Uuid device;
  Phone phone = paired_and_authenticated(&device);
  auto created = must(client::result_of<proto::SessionCreateResult>(request(
      phone, "session.create", proto::to_json(proto::SessionCreateReq{root.string(), "work", "sh", 24, 80}))));
  auto state = must(run(phone.next_event()));
  EXPECT_EQ(state.type, "event.session.state");

  auto attached = must(client::result_of<proto::SessionAttachResult>(request(
      phone, "session.attach",
      proto::to_json(proto::SessionAttachReq{created.session_id, created.generation, 0, true, true, 24, 80}))));
  EXPECT_TRUE(attached.input_lease_granted);
  must(run(phone.send_binary(proto::frame::encode_input(created.session_id, created.generation,
                                                         common::as_bytes("echo one-$((40+2))\n")))));
  auto [first, seen] = output_until(phone, "one-42");
  EXPECT_NE(first.find("one-42"), std::string::npos);
  must(run(phone.close()));

  // More output while nobody is attached, then a reconnect catches up by replay.
  proto::SessionAttachReq attach_again{created.session_id, created.generation, seen, true, true, 24, 80};
  ASSERT_TRUE(shared->broker->input(created.session_id, created.generation, device,
                                    common::as_bytes("echo two-$((40+3))\n")));
  Phone again = connect();
  must(run(again.authenticate(device, key, shared->pc_pin)));
  for (int i = 0; i < 500; ++i) {  // until the shell has answered
    if (shared->broker->list().at(0).output_cursor > seen + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto resumed = must(client::result_of<proto::SessionAttachResult>(
      request(again, "session.attach", proto::to_json(attach_again))));
  ASSERT_TRUE(std::holds_alternative<proto::ReplayResume>(resumed.resume));
  EXPECT_EQ(std::get<proto::ReplayResume>(resumed.resume).from_seq, seen + 1);
  auto [replayed, last] = output_until(again, "two-43");
  EXPECT_NE(replayed.find("two-43"), std::string::npos);
  EXPECT_EQ(replayed.find("one-42"), std::string::npos);  // nothing already seen comes again
}

TEST_F(ServerTest, PauseGatesRequestsAndRateLimitCountsAdmittedOnly) {
  Phone phone = paired_and_authenticated();
  ASSERT_TRUE(shared->set_paused(true));
  EXPECT_EQ(error_of(request(phone, "session.list")), "ACCESS_REVOKED Remote access is paused on the PC");
  EXPECT_EQ(error_of(request(phone, "health.get")), "<ok>");
  ASSERT_TRUE(shared->set_paused(false));
  for (int i = 2; i < 60; ++i) ASSERT_EQ(error_of(request(phone, "health.get")), "<ok>") << i;
  EXPECT_EQ(error_of(request(phone, "health.get")), "RATE_LIMITED too many requests");
  EXPECT_EQ(error_of(request(phone, "health.get")), "RATE_LIMITED too many requests");
}

TEST_F(ServerTest, RevokingItselfGetsResponseThenEventThenClose) {
  common::Uuid device;
  Phone phone = paired_and_authenticated(&device);
  auto revoked = request(phone, "device.revoke", proto::to_json(proto::DeviceRevokeReq{device}));
  EXPECT_EQ(error_of(revoked), "<ok>");
  auto event = must(run(phone.next_event()));
  EXPECT_EQ(event.type, "event.access.revoked");
  EXPECT_FALSE(run(phone.next_event()));
  EXPECT_TRUE(phone.closed());
  EXPECT_EQ(must(shared->store->grant_by_spki(key.spki()))->status, "revoked");

  Phone later = connect();
  auto refused = run(later.authenticate(device, key, shared->pc_pin));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full().find("this device's access was revoked on the PC"), std::string::npos);
}

TEST_F(ServerTest, ApprovalAfterThePhoneLeftStillStoresTheGrant) {
  Phone phone = connect();
  const auto offer = shared->pairing->open_offer(shared->pc_id(), "test-pc", "127.0.0.1", port);
  must(run(phone.request_pairing(offer.token, "Pixel", key)));
  must(run(phone.close()));
  shared->pairing->resolve(run(prompts->recv())->pending_id, true);
  for (int i = 0; i < 200 && !must(shared->store->grant_by_spki(key.spki())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(must(shared->store->grant_by_spki(key.spki())));
}

TEST_F(ServerTest, NoDecisionEndsWithExpiryAtTheOffersTime) {
  shared->pairing = pairing::PairingManager::with_offer_ttl(std::chrono::milliseconds(400));
  Phone phone = connect();
  const auto offer = shared->pairing->open_offer(shared->pc_id(), "test-pc", "127.0.0.1", port);
  auto pending = must(run(phone.request_pairing(offer.token, "Pixel", key)));
  EXPECT_EQ(pending.expires_at, offer.expires_at);
  auto event = must(run(phone.next_event()));
  EXPECT_EQ(event.type, "event.pair.expired");
  EXPECT_GE(common::now_ms(), offer.expires_at);
  EXPECT_FALSE(must(shared->store->grant_by_spki(key.spki())));
}

// Requests and frames of one attached phone, for the handler cases below.
class AttachedPhone {
 public:
  AttachedPhone(ServerTest& t, Phone phone) : t_(t), phone_(std::move(phone)) {}
  proto::SessionCreateResult create(const std::string& label) {
    return must(client::result_of<proto::SessionCreateResult>(t_.request_for(
        phone_, "session.create", proto::to_json(proto::SessionCreateReq{t_.root.string(), label, "sh", 24, 80}))));
  }
  proto::Response attach(const common::Uuid& id, bool lease = true) {
    return t_.request_for(phone_, "session.attach", proto::to_json(proto::SessionAttachReq{id, 1, 0, false, lease, 24, 80}));
  }
  void type(const common::Uuid& id, std::string_view text) {
    must(t_.run_for(phone_.send_binary(proto::frame::encode_input(id, 1, common::as_bytes(text)))));
  }
  // Frames until `marker` appears in the output of `id`; every frame's session
  // and sequence number, and in `others` the output of other sessions.
  std::vector<std::pair<common::Uuid, std::uint64_t>> frames_until(const common::Uuid& id, std::string_view marker,
                                                                   std::string* others = nullptr) {
    std::vector<std::pair<common::Uuid, std::uint64_t>> seen;
    std::string text;
    for (int i = 0; i < 300 && text.find(marker) == std::string::npos; ++i) {
      auto frame = t_.run_for(phone_.next_binary());
      if (!frame) break;
      const auto out = std::get<proto::frame::Output>(*proto::frame::decode(*frame));
      seen.emplace_back(out.session_id, out.seq);
      if (out.session_id == id) text.append(out.bytes.begin(), out.bytes.end());
      else if (others) others->append(out.bytes.begin(), out.bytes.end());
    }
    EXPECT_NE(text.find(marker), std::string::npos) << text;
    return seen;
  }
  Phone& phone() { return phone_; }

 private:
  ServerTest& t_;
  Phone phone_;
};

TEST_F(ServerTest, ForwardersFollowAttachDetachAndFailedAttach) {
  AttachedPhone p(*this, paired_and_authenticated());
  const auto a = p.create("a");
  const auto b = p.create("b");
  ASSERT_EQ(error_of(p.attach(a.session_id)), "<ok>");
  ASSERT_EQ(error_of(p.attach(a.session_id)), "<ok>");  // again: still one forwarder
  ASSERT_EQ(error_of(p.attach(b.session_id)), "<ok>");
  EXPECT_EQ(error_of(p.attach(common::Uuid::new_v4())).substr(0, 17), "SESSION_NOT_FOUND");

  p.type(a.session_id, "echo mark-$((1+1))\n");
  auto frames = p.frames_until(a.session_id, "mark-2");
  std::set<std::pair<common::Uuid, std::uint64_t>> unique(frames.begin(), frames.end());
  EXPECT_EQ(unique.size(), frames.size()) << "a frame came twice";

  EXPECT_EQ(error_of(request(p.phone(), "session.detach",
                             proto::to_json(proto::SessionDetachReq{a.session_id, 1, 0, proto::DetachReason::User}))),
            "<ok>");
  p.type(a.session_id, "echo gone-$((1+1))\n");
  p.type(b.session_id, "echo still-$((1+1))\n");
  // Output of `a` sent before the detach (its next prompt) may still be on its way; nothing after it.
  std::string of_a;
  p.frames_until(b.session_id, "still-2", &of_a);
  EXPECT_EQ(of_a.find("gone"), std::string::npos) << of_a;
}

TEST_F(ServerTest, AReplayLongerThanTheOutboundQueueArrivesWholeThenLiveOutputWithoutGaps) {
  AttachedPhone p(*this, paired_and_authenticated());
  const auto a = p.create("a");
  ASSERT_EQ(error_of(p.attach(a.session_id)), "<ok>");
  // Pauses between lines make each line a chunk of its own.
  p.type(a.session_id, "for i in $(seq 1 150); do echo line-$i; sleep 0.002; done; echo done-$((1+1))\n");
  p.frames_until(a.session_id, "done-2");
  // Output goes on while the replay is sent, so chunks come live during it.
  p.type(a.session_id, "for i in $(seq 1 60); do echo more-$i; sleep 0.004; done; echo end-$((1+2))\n");

  auto again = must(client::result_of<proto::SessionAttachResult>(request(
      p.phone(), "session.attach", proto::to_json(proto::SessionAttachReq{a.session_id, 1, 0, true, false, 24, 80}))));
  ASSERT_TRUE(std::holds_alternative<proto::ReplayResume>(again.resume));
  const auto replay = std::get<proto::ReplayResume>(again.resume);
  ASSERT_GT(replay.to_seq, 2 * transport::kQueueSlots) << "too few chunks to fill the queue";
  // Live frames of the first attachment may still be ahead of the replay.
  std::uint64_t seq = 0;
  for (int i = 0; i < 200 && seq != replay.from_seq; ++i)
    seq = std::get<proto::frame::Output>(*proto::frame::decode(must(run(p.phone().next_binary())))).seq;
  ASSERT_EQ(seq, replay.from_seq);
  for (std::uint64_t expected = replay.from_seq + 1; expected <= replay.to_seq; ++expected) {
    auto frame = must(run(p.phone().next_binary()));
    ASSERT_EQ(std::get<proto::frame::Output>(*proto::frame::decode(frame)).seq, expected)
        << "a replayed chunk went missing";
  }
  // What came live meanwhile follows the replay, then the rest, each chunk once.
  std::string live;
  for (std::uint64_t expected = replay.to_seq + 1; live.find("end-3") == std::string::npos; ++expected) {
    const auto out = std::get<proto::frame::Output>(*proto::frame::decode(must(run(p.phone().next_binary()))));
    ASSERT_EQ(out.seq, expected) << "live output after the replay has a gap or a repeat";
    live.append(out.bytes.begin(), out.bytes.end());
  }
  EXPECT_NE(live.find("more-60"), std::string::npos) << live;
}

TEST_F(ServerTest, EndNeedsMatchingConfirmationAndHealthCountsRunning) {
  AttachedPhone p(*this, paired_and_authenticated());
  const auto a = p.create("a");
  const auto b = p.create("b");
  EXPECT_EQ(error_of(request(p.phone(), "session.end",
                             proto::to_json(proto::SessionEndReq{a.session_id, 1, b.session_id}))),
            "INTERNAL confirmSessionId must equal sessionId");
  EXPECT_EQ(must(client::result_of<proto::HealthResult>(request(p.phone(), "health.get"))).sessions_running, 2u);
  EXPECT_EQ(error_of(request(p.phone(), "session.end",
                             proto::to_json(proto::SessionEndReq{a.session_id, 1, a.session_id}))),
            "<ok>");
  EXPECT_EQ(must(client::result_of<proto::HealthResult>(request(p.phone(), "health.get"))).sessions_running, 1u);
}

TEST_F(ServerTest, LeaseEventsReachEveryConnectionOfTheDeviceThatLostIt) {
  common::Uuid first_device;
  AttachedPhone first(*this, paired_and_authenticated(&first_device));
  Phone first_again = connect();
  must(run(first_again.authenticate(first_device, key, shared->pc_pin)));
  const auto a = first.create("a");
  ASSERT_EQ(error_of(first.attach(a.session_id)), "<ok>");

  DeviceKey other_key = must(DeviceKey::generate());
  Phone other_phone = connect();
  const common::Uuid other = pair(other_phone, other_key);
  must(run(other_phone.authenticate(other, other_key, shared->pc_pin)));
  AttachedPhone second(*this, std::move(other_phone));
  ASSERT_EQ(error_of(second.attach(a.session_id, false)), "<ok>");

  // Input from a device without the lease is dropped without a reply.
  second.type(a.session_id, "echo intruder\n");
  EXPECT_EQ(error_of(request_for(second.phone(), "session.takeover",
                                 proto::to_json(proto::TakeoverReq{a.session_id, 1}))),
            "<ok>");
  for (Phone* phone : {&first.phone(), &first_again}) {
    proto::Envelope event;
    do event = must(run(phone->next_event()));
    while (event.type != "event.lease.revoked");
    EXPECT_EQ(event.payload["sessionId"].asString(), a.session_id.to_string());
  }
}

TEST_F(ServerTest, CreateAndEndNudgeTheTrayButListDoesNot) {
  auto nudge_queue = common::UnboundedQueue<Nudge>::create(io.executor());
  auto& nudge_tx = nudge_queue.first;
  auto& nudges = nudge_queue.second;
  shared->ui_nudge.emplace(std::move(nudge_tx));
  const auto drain = [&nudges] {
    int n = 0;
    while (nudges.try_recv()) ++n;
    return n;
  };
  AttachedPhone p(*this, paired_and_authenticated());
  drain();
  const auto a = p.create("a");
  EXPECT_GE(drain(), 1);
  // Once the state event is here the fan-out's own nudge has been sent too.
  proto::Envelope event;
  do event = must(run(p.phone().next_event()));
  while (event.type != "event.session.state");
  drain();
  EXPECT_EQ(error_of(request(p.phone(), "session.list")), "<ok>");
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(error_of(request(p.phone(), "session.end",
                             proto::to_json(proto::SessionEndReq{a.session_id, 1, a.session_id}))),
            "<ok>");
  EXPECT_GE(drain(), 1);
}

TEST_F(ServerTest, ARevocationTheStoreRefusesLeavesLeasesAndConnections) {
  common::Uuid device;
  AttachedPhone p(*this, paired_and_authenticated(&device));
  const auto a = p.create("a");
  ASSERT_EQ(error_of(p.attach(a.session_id)), "<ok>");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "companion.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON grants BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const auto answer = error_of(request(p.phone(), "device.revoke", proto::to_json(proto::DeviceRevokeReq{device})));
  EXPECT_TRUE(answer.starts_with("INTERNAL revoke failed: ")) << answer;
  EXPECT_NE(answer.find("disk says no"), std::string::npos) << answer;
  // Still connected, still granted, still holding the lease.
  EXPECT_EQ(error_of(request(p.phone(), "health.get")), "<ok>");
  EXPECT_EQ(must(shared->store->grant_by_spki(key.spki()))->status, store::kGrantActive);
  p.type(a.session_id, "echo kept-$((2+3))\n");
  p.frames_until(a.session_id, "kept-5");
}

TEST_F(ServerTest, AFanOutThatFallsBehindWarnsOnceAndGoesOn) {
  broker::testing::CapturedLog log(spdlog::level::warn);
  // A second fan-out whose executor only runs when the test polls it.
  asio::io_context stalled;
  auto behind = std::make_shared<Shared>();
  behind->broker = broker::Broker::create(io.executor(), 1, 4);
  auto nudge_queue = common::UnboundedQueue<Nudge>::create(io.executor());
  auto& nudge_tx = nudge_queue.first;
  auto& nudges = nudge_queue.second;
  behind->ui_nudge.emplace(std::move(nudge_tx));
  asio::co_spawn(stalled, broker_event_fanout(behind), asio::detached);
  stalled.poll();  // subscribed

  auto& broker = *behind->broker;
  auto created = broker.create(shared->shells, proto::SessionCreateReq{root.string(), "lag", "sh", 24, 80});
  ASSERT_TRUE(created);
  const std::array devices{common::Uuid::new_v4(), common::Uuid::new_v4()};
  for (int i = 0; i < 3 * static_cast<int>(broker::kEventCapacity); ++i)
    ASSERT_TRUE(broker.takeover(proto::TakeoverReq{created->session_id, created->generation}, devices[i % 2]));
  stalled.poll();
  ASSERT_TRUE(broker.end(created->session_id, created->generation));
  EXPECT_TRUE(test_support::eventually([&] {
    stalled.poll();
    return nudges.try_recv().has_value();
  })) << "no event after the lag";

  int warnings = 0;
  for (const auto& line : log.lines())
    warnings += line.find("broker event lag; clients may need session.list") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  behind->broker.reset();  // closes the stream, so the fan-out ends on our executor
  EXPECT_TRUE(test_support::eventually([&] {
    stalled.poll();
    return stalled.stopped();
  }));
}

TEST(RateLimiter, SlidingWindowOfSixtyPerMinute) {
  RateLimiter limiter;
  const auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.check(t0 + std::chrono::milliseconds(i)));
  EXPECT_FALSE(limiter.check(t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(limiter.check(t0 + std::chrono::seconds(60)));   // the first one left the window
  EXPECT_FALSE(limiter.check(t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(limiter.check(t0 + std::chrono::seconds(60) + std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tovik::phone_server
