// What the desktop client needs of the WebSocket client beyond the phone's:
// trust on first use that still reports the key, and a connect deadline; and
// what benchmarks need: blocking calls that another thread can cut short.

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "client/ws_client.hpp"
#include "support/tls_loopback.hpp"

namespace tovik::client {
namespace {

using transport::test::Harness;
using transport::test::IoThreads;

TEST(WsClientKeys, APinMismatchIsNamedAndAnyKeyCanBeAcceptedAndSeen) {
  Harness harness;
  auto pinned = harness.client_options();
  pinned.pin[0] ^= 1;
  auto accepted = harness.accept_next();
  auto refused = harness.io.run(WsClient::connect(harness.io.executor(), pinned));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  const auto& chain = refused->error().chain();
  EXPECT_NE(std::find(chain.begin(), chain.end(), kPinMismatch), chain.end()) << refused->error().full();
  (void)accepted.get();

  auto trusting = pinned;
  trusting.accept_any_key = true;
  auto seen = std::make_shared<common::Bytes>();
  trusting.on_peer_key = [seen](std::span<const std::uint8_t> spki) { seen->assign(spki.begin(), spki.end()); };
  auto next = harness.accept_next();
  auto connected = harness.io.run(WsClient::connect(harness.io.executor(), trusting));
  ASSERT_TRUE(connected && *connected) << (connected ? connected->error().full() : "timed out");
  EXPECT_EQ(*seen, harness.identity.spki_der);
  ASSERT_TRUE(next.get());
}

TEST(WsClientDeadline, APcThatNeverAnswersTheHandshakeTimesOut) {
  // The kernel completes the TCP connection; nobody ever speaks TLS.
  IoThreads io(1);
  boost::asio::ip::tcp::acceptor silent(io.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ClientOptions options;
  options.port = silent.local_endpoint().port();
  options.connect_timeout = std::chrono::milliseconds(300);
  auto connected = io.run(WsClient::connect(io.executor(), options));
  ASSERT_TRUE(connected);
  ASSERT_FALSE(*connected);
  EXPECT_EQ(connected->error().full().find("TLS handshake with 127.0.0.1:"), 0u) << connected->error().full();
  EXPECT_NE(connected->error().full().find(": timed out"), std::string::npos) << connected->error().full();
}

TEST(WsClientBlocking, MessagesCrossBothWaysAndAnInterruptEndsAWaitingReceive) {
  Harness harness;
  auto pair = harness.connect();
  ASSERT_TRUE(pair);
  auto& client = pair->client;

  const common::Bytes up{1, 2, 3};
  ASSERT_TRUE(client.send_binary_blocking(up));
  auto got = harness.io.run_on(pair->conn.executor(), pair->conn.next());
  ASSERT_TRUE(got);
  auto* binary = std::get_if<transport::Inbound::Binary>(&got->item);
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->bytes, up);

  auto queued = pair->conn.sender().try_send_binary(common::Bytes{4, 5});
  ASSERT_TRUE(queued && *queued);
  auto down = client.receive_blocking();
  ASSERT_TRUE(down) << down.error().full();
  EXPECT_EQ(down->kind, Received::Kind::Binary);
  EXPECT_EQ(down->bytes, (common::Bytes{4, 5}));

  // Nothing more comes; only the interrupt from this thread can end the wait.
  auto waiting = std::async(std::launch::async, [&client] { return client.receive_blocking(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  client.interrupt();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace tovik::client
