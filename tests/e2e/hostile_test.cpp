// The real binary against clients that misbehave: garbage and truncated
// messages, a reader that stalls during a flood, handshakes that never end,
// pairing guesses, and many authenticated connections at once. Each test
// prints what it measured ("measure: ...") for the robustness notes.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/phone.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "support/companion.hpp"
#include "support/proc_view.hpp"

namespace tovik::test_support {
namespace {

using transport::test::IoThreads;


void measure(const std::string& text) {
  std::printf("measure: %s\n", text.c_str());
  std::fflush(stdout);
}

// A TCP connection to the companion that sends `hello_prefix` and nothing
// after it: a TLS handshake that never finishes.
class StalledHandshake {
 public:
  StalledHandshake(std::uint16_t port, const std::string& hello_prefix, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (!hello_prefix.empty()) (void)!::write(fd_, hello_prefix.data(), hello_prefix.size());
  }
  StalledHandshake(StalledHandshake&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StalledHandshake& operator=(StalledHandshake&&) = delete;
  ~StalledHandshake() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    companion = Companion::start();
    ASSERT_TRUE(companion);
    ASSERT_TRUE(companion->out().expect("listening for companions")) << companion->out().all();
  }

  proto::Response request(client::Phone& phone, const std::string& type, proto::JsonValue payload = {}) {
    return must(io.run(phone.request(type, std::move(payload))));
  }

  client::Phone authenticated(const Companion::PairedPhone& paired) {
    auto phone = must(companion->connect(io));
    must(io.run(phone.authenticate(paired.device_id, paired.key, companion->pin())));
    return phone;
  }

  proto::SessionCreateResult create_session(client::Phone& phone, const std::string& label) {
    return must(client::result_of<proto::SessionCreateResult>(request(
        phone, "session.create",
        proto::to_json(proto::SessionCreateReq{companion->roots()[0].string(), label, "bash", 24, 80}))));
  }

  // The server still answers a fresh authenticated connection.
  void expect_served(const Companion::PairedPhone& paired) {
    auto phone = authenticated(paired);
    const auto health = request(phone, "health.get");
    EXPECT_FALSE(health.error) << health.encode();
    must(io.run(phone.close()));
  }

  std::unique_ptr<Companion> companion;
  IoThreads io;
};

// Messages a broken or hostile phone might send: random bytes as text and as
// binary, envelopes cut short, and well-formed envelopes with random payloads.
std::vector<std::pair<bool, std::string>> hostile_messages(std::mt19937& rng, std::size_t count) {
  const std::vector<std::string> valid = {
      R"({"id":"a1","type":"session.create","v":1,"payload":{"projectPath":"/","label":"x","shellId":"bash","rows":24,"cols":80}})",
      R"({"id":"a2","type":"auth.hello","v":1,"payload":{"deviceId":"x","devicePublicKeySpki":"AAAA"}})",
      R"({"id":"a3","type":"pair.request","v":1,"payload":{"token":"x","deviceName":"d","devicePublicKeySpki":"AAAA"}})",
      R"({"id":"a4","type":"folders.list","v":1,"payload":{"parentPath":"/","showHidden":true,"cursor":"MjAw"}})",
      R"({"id":"a5","type":"terminal.resize","v":1,"payload":{"sessionId":"00000000-0000-4000-8000-000000000000","generation":1,"rows":0,"cols":65535}})",
  };
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::pair<bool, std::string>> out;  // (binary, bytes)
  for (std::size_t i = 0; i < count; ++i) {
    const auto& base = valid[i % valid.size()];
    std::string m;
    switch (i % 4) {
      case 0:  // printable garbage text
        for (int n = byte(rng) % 200; n > 0; --n) m += static_cast<char>(32 + byte(rng) % 95);
        out.emplace_back(false, m);
        break;
      case 1:  // an envelope cut short
        out.emplace_back(false, base.substr(0, static_cast<std::size_t>(byte(rng)) % base.size()));
        break;
      case 2: {  // binary: random, or a frame header cut short
        const std::size_t n = static_cast<std::size_t>(byte(rng)) % 64;
        for (std::size_t k = 0; k < n; ++k) m += static_cast<char>(byte(rng));
        if (!m.empty() && i % 8 == 2) m[0] = static_cast<char>(1 + i % 2);
        out.emplace_back(true, m);
        break;
      }
      default: {  // a well-formed envelope with bytes of its payload flipped
        m = base;
        for (int k = 0; k < 3; ++k) m[static_cast<std::size_t>(byte(rng)) % m.size()] = static_cast<char>(33 + byte(rng) % 90);
        out.emplace_back(false, m);
      }
    }
  }
  return out;
}

TEST_F(HostileClients, GarbageAndTruncatedMessagesOnBothSidesOfAuthentication) {
  auto paired = must(companion->paired_phone(io));
  std::mt19937 rng(20261215);
  const auto messages = hostile_messages(rng, 240);

  for (const bool authenticate : {false, true}) {
    auto phone = authenticate ? authenticated(paired) : must(companion->connect(io));
    int closed_by_server = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& [binary, bytes] = messages[i];
      auto sent = binary ? io.run(phone.send_binary(common::Bytes(bytes.begin(), bytes.end())))
                         : io.run(phone.send_text(bytes));
      ASSERT_TRUE(sent) << "send timed out at message " << i;
      // Every few messages: the connection answers, or the server closed it
      // and a new connection is answered.
      if (i % 6 != 5) continue;
      auto answer = io.run(phone.request("health.get", proto::JsonValue{}));
      ASSERT_TRUE(answer) << "no answer after message " << i;
      if (!*answer) {
        ++closed_by_server;
        phone = authenticate ? authenticated(paired) : must(companion->connect(io));
      }
    }
    measure(std::string(authenticate ? "authenticated" : "unauthenticated") + " connection: " +
            std::to_string(messages.size()) + " hostile messages, closed by the server " +
            std::to_string(closed_by_server) + " times");
    must(io.run(phone.close()));
  }
  EXPECT_EQ(companion->wait_exit(0ms), std::nullopt) << companion->err().all();
  expect_served(paired);
}

TEST_F(HostileClients, AStalledReaderLosesOldFramesWhileOthersKeepUp) {
  auto paired = must(companion->paired_phone(io));
  auto stalled = authenticated(paired);
  auto viewer = authenticated(paired);
  const auto session = create_session(viewer, "flood");
  for (auto* phone : {&stalled, &viewer}) {
    must(client::result_of<proto::SessionAttachResult>(request(
        *phone, "session.attach",
        proto::to_json(proto::SessionAttachReq{session.session_id, session.generation, 0, true, phone == &viewer, 24, 80}))));
  }
  const long before = rss_kib(companion->pid());

  // About 48 MiB of output; `stalled` reads nothing meanwhile.
  constexpr int kFloodMib = 48;
  must(io.run(viewer.send_binary(proto::frame::encode_input(
      session.session_id, session.generation,
      common::as_bytes("head -c " + std::to_string(kFloodMib) + "M /dev/zero | tr '\\0' x; echo; echo flood-$((40+2))\n")))));
  std::string tail;
  std::uint64_t bytes = 0;
  long peak = before;
  for (;;) {
    auto frame = io.run(viewer.next_binary(), 60s);
    ASSERT_TRUE(frame && *frame) << "viewer stopped getting output after " << bytes << " bytes";
    auto decoded = proto::frame::decode(**frame);
    ASSERT_TRUE(decoded);
    const auto& out = std::get<proto::frame::Output>(*decoded);
    bytes += out.bytes.size();
    tail.append(out.bytes.begin(), out.bytes.end());
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (out.seq % 64 == 0) peak = std::max(peak, rss_kib(companion->pid()));
    if (tail.find("flood-42") != std::string::npos) break;
  }
  peak = std::max(peak, rss_kib(companion->pid()));
  measure("flood of " + std::to_string(kFloodMib) + " MiB, " + std::to_string(bytes >> 20) +
          " MiB of it read by a viewer beside a stalled reader: server RSS " +
          std::to_string(before / 1024) + " MiB before, peak " + std::to_string(peak / 1024) + " MiB");
  // Bounded by the replay ring and the queues, not by what the stalled reader missed.
  if (kMemoryBoundsHold) {
    EXPECT_LT(peak - before, 40 * 1024);
  }

  // Its queue is full of output, yet session events still reach the others.
  const auto later = create_session(viewer, "after-flood");
  must(client::result_of<proto::SessionEndResult>(request(
      viewer, "session.end", proto::to_json(proto::SessionEndReq{later.session_id, later.generation, later.session_id}))));
  for (bool exited = false; !exited;) {
    auto event = io.run(viewer.next_event(), 10s);
    ASSERT_TRUE(event && *event) << "session events stopped while a reader stalled";
    if ((*event)->type != proto::event_type::kSessionState) continue;
    auto state = proto::from_json<proto::SessionStateEvent>((*event)->payload);
    ASSERT_TRUE(state);
    exited = state->session_id == later.session_id && proto::to_json(state->state).asString() == "exited";
  }

  // The stalled reader, reading again, finds a gap: old frames were dropped.
  std::uint64_t got = 0, last_seq = 0;
  bool gap = false;
  while (!gap && got < static_cast<std::uint64_t>(kFloodMib) << 20) {
    auto frame = io.run(stalled.next_binary(), 30s);
    ASSERT_TRUE(frame && *frame);
    const auto out = std::get<proto::frame::Output>(*proto::frame::decode(**frame));
    if (last_seq != 0 && out.seq != last_seq + 1) gap = true;
    last_seq = out.seq;
    got += out.bytes.size();
  }
  EXPECT_TRUE(gap) << "the stalled reader got every frame: " << got << " bytes";
  expect_served(paired);
}

TEST_F(HostileClients, HandshakesThatNeverFinishDoNotStopAuthenticatedUsers) {
  auto paired = must(companion->paired_phone(io));
  auto user = authenticated(paired);
  const pid_t pid = companion->pid();
  const long rss_before = rss_kib(pid);
  const std::size_t fds_before = open_fds(pid);

  // From another address: half connect and say nothing, half send the start of a TLS record.
  constexpr std::size_t kStalled = 1000;
  constexpr std::size_t kHeld = 32;  // the most one address may hold before authenticating
  const std::string record_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<StalledHandshake> stalled;
  stalled.reserve(kStalled);
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.emplace_back(companion->port(), i % 2 ? record_start : std::string(), "127.0.0.2");
    ASSERT_TRUE(stalled.back().connected()) << "connect " << i << " refused";
  }
  // The server holds the first few and closes the rest at once.
  ASSERT_TRUE(eventually([&] { return open_fds(pid) <= fds_before + kHeld + 2; }, 20s))
      << "the server holds " << open_fds(pid) - fds_before << " of " << kStalled;
  // Still served while they hang: the old connection and a new one.
  const auto health = request(user, "health.get");
  EXPECT_FALSE(health.error);
  expect_served(paired);
  const long rss_after = rss_kib(pid);
  measure(std::to_string(kStalled) + " stalled handshakes from one address, " + std::to_string(open_fds(pid) - fds_before) +
          " sockets held: server RSS " + std::to_string(rss_before / 1024) + " MiB before, " +
          std::to_string(rss_after / 1024) + " MiB after");

  stalled.clear();
  EXPECT_TRUE(eventually([&] { return open_fds(pid) < fds_before + 10; }, 20s))
      << "sockets of closed handshakes stay open: " << open_fds(pid) - fds_before;
}

TEST_F(HostileClients, PairingGuessesFromOneAddressHitTheLimit) {
  auto key = must(client::DeviceKey::generate());
  companion->send_line("pair");
  ASSERT_TRUE(companion->out().expect("Pairing code: "));
  const auto line = companion->out().expect("\n");
  ASSERT_TRUE(line);
  const std::string code = line->substr(0, line->size() - 1);

  // Guesses over fresh connections, as a brute force would spread them.
  int refused = 0, limited = 0;
  for (int i = 0; i < 20; ++i) {
    auto phone = must(companion->connect(io));
    std::string guess = "00000000";
    guess[7] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"[i % 32];
    if (guess == code) guess[6] = code[6] == '1' ? '2' : '1';
    auto pending = io.run(phone.request_pairing(guess, "guesser", key));
    ASSERT_TRUE(pending);
    ASSERT_FALSE(*pending);
    const std::string error = pending->error().full();
    if (error.find("RATE_LIMITED") != std::string::npos) ++limited;
    else ++refused;
    must(io.run(phone.close()));
  }
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(limited, 15);
  // Even the right code is refused from this address within the minute.
  auto phone = must(companion->connect(io));
  auto right = io.run(phone.request_pairing(code, "guesser", key));
  ASSERT_TRUE(right);
  ASSERT_FALSE(*right);
  EXPECT_NE(right->error().full().find("RATE_LIMITED"), std::string::npos) << right->error().full();
  measure("pairing from one address: 5 guesses answered, the next 15 and the right code refused as RATE_LIMITED");
}

TEST_F(HostileClients, TwoHundredAuthenticatedConnectionsReceiveSessionEvents) {
  auto paired = must(companion->paired_phone(io));
  const pid_t pid = companion->pid();
  const long rss_before = rss_kib(pid);

  constexpr std::size_t kConnections = 200;
  std::vector<client::Phone> phones;
  phones.reserve(kConnections);
  const auto connect_start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kConnections; ++i) phones.push_back(authenticated(paired));
  const auto connect_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connect_start).count();
  const long rss_connected = rss_kib(pid);

  // Sessions start and end; every connection sees each one's state changes.
  constexpr int kSessions = 3;
  std::vector<common::Uuid> sessions;
  const auto events_start = std::chrono::steady_clock::now();
  for (int s = 0; s < kSessions; ++s) {
    const auto created = create_session(phones[static_cast<std::size_t>(s)], "load-" + std::to_string(s));
    sessions.push_back(created.session_id);
    must(client::result_of<proto::SessionEndResult>(request(
        phones[static_cast<std::size_t>(s)], "session.end",
        proto::to_json(proto::SessionEndReq{created.session_id, created.generation, created.session_id}))));
  }
  std::size_t complete = 0;
  for (auto& phone : phones) {
    std::map<common::Uuid, std::set<std::string>> seen;
    while (seen.size() < sessions.size() ||
           std::any_of(seen.begin(), seen.end(), [](const auto& kv) { return !kv.second.contains("exited"); })) {
      auto event = io.run(phone.next_event(), 30s);
      ASSERT_TRUE(event && *event) << "connection " << complete << " missed session events";
      if ((*event)->type != proto::event_type::kSessionState) continue;
      auto state = proto::from_json<proto::SessionStateEvent>((*event)->payload);
      ASSERT_TRUE(state);
      seen[state->session_id].insert(std::string(proto::to_json(state->state).asString()));
    }
    ++complete;
  }
  const auto events_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - events_start).count();
  EXPECT_EQ(complete, kConnections);
  const auto health = request(phones.back(), "health.get");
  EXPECT_FALSE(health.error);
  measure(std::to_string(kConnections) + " authenticated connections in " + std::to_string(connect_ms) +
          " ms; server RSS " + std::to_string(rss_before / 1024) + " -> " + std::to_string(rss_connected / 1024) +
          " MiB (" + std::to_string((rss_connected - rss_before) * 1024 / static_cast<long>(kConnections)) +
          " bytes each); " + std::to_string(kSessions) + " sessions created and ended, all state events at all " +
          "connections in " + std::to_string(events_ms) + " ms");
  for (auto& phone : phones) (void)io.run(phone.close());
}

}  // namespace
}  // namespace tovik::test_support
