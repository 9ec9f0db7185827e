// What the desktop client needs of the WebSocket client beyond the phone's:
// trust on first use that still reports the key, and a connect deadline.

#include <algorithm>

#include <gtest/gtest.h>

#include "client/ws_client.hpp"
#include "transport/support.hpp"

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

}  // namespace
}  // namespace tovik::client
