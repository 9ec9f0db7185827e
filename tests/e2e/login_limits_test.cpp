// The real binary against peers that reach the port and never authenticate:
// each is closed once its time is up, and only so many are let in at once,
// while an authenticated phone carries on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/phone.hpp"
#include "crypto/handles.hpp"
#include "support/companion.hpp"

namespace tovik::test_support {
namespace {

using transport::test::IoThreads;
using Clock = std::chrono::steady_clock;

// A TCP connection from a given loopback address that does no more than it is told.
class Peer {
 public:
  Peer(std::uint16_t port, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // A TLS handshake and nothing after it.
  bool tls() {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    return SSL_connect(ssl_.get()) == 1;
  }

  // Whether the companion closed the connection within `limit` (anything it
  // sends before, such as a TLS alert, is read and dropped).
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }

 private:
  int fd_ = -1;
  crypto::SslCtx ctx_;
  crypto::Ssl ssl_;
};

class LoginLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    companion = Companion::start();
    ASSERT_TRUE(companion);
    ASSERT_TRUE(companion->out().expect("listening for companions")) << companion->out().all();
  }
  bool served(client::Phone& phone) {
    auto answer = io.run(phone.request("health.get", proto::JsonValue{}));
    return answer && *answer && !(*answer)->error;
  }
  std::size_t refusals_logged() {
    const auto log = companion->out().all();
    std::size_t n = 0;
    for (auto at = log.find("that have not authenticated"); at != std::string::npos;
         at = log.find("that have not authenticated", at + 1))
      ++n;
    return n;
  }

  std::unique_ptr<Companion> companion;
  IoThreads io;
};

TEST_F(LoginLimits, PeersThatNeverAuthenticateAreClosedWithinTheLimit) {
  auto paired = must(companion->paired_phone(io));
  const auto opened = Clock::now();
  Peer idle(companion->port(), "127.0.0.2");
  Peer tls_only(companion->port(), "127.0.0.3");
  ASSERT_TRUE(idle.connected() && tls_only.connected());
  ASSERT_TRUE(tls_only.tls());
  auto upgraded = must(companion->connect(io));  // TLS and the WebSocket upgrade, then silence

  // Nobody is cut off early, and the phone is served throughout.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(served(paired.phone)) << "after " << (i + 1) * 5 << " s";
  }
  EXPECT_FALSE(idle.closed_within(0ms));
  EXPECT_FALSE(tls_only.closed_within(0ms));
  const auto limit = std::chrono::seconds(30) + 10s - (Clock::now() - opened);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  EXPECT_TRUE(idle.closed_within(ms)) << "a peer that sent nothing is still connected";
  EXPECT_TRUE(tls_only.closed_within(ms)) << "a peer that stopped after TLS is still connected";
  auto event = io.run(upgraded.next_event(), ms);
  EXPECT_TRUE(event && !*event) << "a peer that stopped after the upgrade is still connected";
  const auto took = Clock::now() - opened;
  EXPECT_GE(took, 29s);
  std::printf("measure: three silent peers closed %.1f s after they connected\n",
              std::chrono::duration<double>(took).count());
  EXPECT_TRUE(served(paired.phone));
}

TEST_F(LoginLimits, PastThirtyTwoFromOneAddressOrTwoHundredFiftySixInAllNewOnesAreClosedAtOnce) {
  auto paired = must(companion->paired_phone(io));
  std::vector<std::unique_ptr<Peer>> held;
  const auto open = [&](const std::string& from) {
    auto peer = std::make_unique<Peer>(companion->port(), from);
    EXPECT_TRUE(peer->connected()) << from;
    return peer;
  };
  for (int i = 0; i < 32; ++i) held.push_back(open("127.0.0.2"));
  auto refused = open("127.0.0.2");
  EXPECT_TRUE(refused->closed_within(5s)) << "the 33rd from one address was let in";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(open("127.0.0.2")->closed_within(5s));
  EXPECT_FALSE(held.back()->closed_within(500ms)) << "one of the first 32 was closed";
  EXPECT_EQ(refusals_logged(), 1u) << "refusals from one address are logged once a minute";
  // Another address, and the phone's own, still get in.
  auto other = open("127.0.0.3");
  EXPECT_FALSE(other->closed_within(500ms));
  auto phone = must(companion->connect(io));
  must(io.run(phone.authenticate(paired.device_id, paired.key, companion->pin())));
  EXPECT_TRUE(served(phone));

  // 256 in all: seven more addresses fill what is left.
  held.push_back(std::move(other));
  for (int a = 4; held.size() < 256; ++a)
    for (int i = 0; i < 32 && held.size() < 256; ++i) held.push_back(open("127.0.0." + std::to_string(a)));
  EXPECT_FALSE(held.back()->closed_within(500ms));
  EXPECT_TRUE(open("127.0.0.20")->closed_within(5s)) << "the 257th was let in";
  EXPECT_TRUE(served(paired.phone)) << "an authenticated phone is not held up";

  // Slots come back as peers leave.
  held.resize(200);
  std::this_thread::sleep_for(1s);
  auto later = open("127.0.0.20");
  EXPECT_FALSE(later->closed_within(1s));
}

}  // namespace
}  // namespace tovik::test_support
