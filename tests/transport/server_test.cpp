// TLS and the WebSocket upgrade over 127.0.0.1 with real clients.
#include "transport/server.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "support/tls_loopback.hpp"

namespace tovik::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Harness;
using test::RawTlsClient;
using test::RawTlsOptions;

class ServerTest : public ::testing::Test {
 protected:
  // The server's outcome for one raw client that does `act`.
  template <class Act>
  common::Res<WsConn> server_side_of(Act&& act) {
    auto accepted = h.accept_next();
    RawTlsClient raw(h.port());
    EXPECT_TRUE(raw.connected());
    act(raw);
    auto conn = accepted.get();
    if (!conn) return common::fail(common::Error("deadline passed"));
    return std::move(*conn);
  }
  std::string peer_prefix(const char* stage) const { return std::string(stage) + " with 127.0.0.1:"; }

  Harness h;
};

TEST_F(ServerTest, PinnedClientGetsAWebSocket) {
  auto pair = h.connect();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->conn.peer().address().to_string(), "127.0.0.1");
  EXPECT_EQ(pair->conn.peer_text(), "127.0.0.1:" + std::to_string(pair->conn.peer().port()));
  ASSERT_TRUE(*h.io.run(pair->client.send_text(R"({"id":"1","type":"health.get","v":1,"payload":{}})")));
  auto in = h.io.run(pair->conn.next());
  ASSERT_TRUE(in);
  ASSERT_TRUE(std::holds_alternative<Inbound::Control>(in->item));
  EXPECT_EQ(std::get<Inbound::Control>(in->item).envelope.type, "health.get");
}

TEST_F(ServerTest, QueryStringIsNotPartOfThePath) { EXPECT_TRUE(h.connect("/ws?client=1")); }

TEST_F(ServerTest, WrongPinIsRefusedByTheClient) {
  auto accepted = h.accept_next();
  auto options = h.client_options();
  options.pin[0] ^= 1;
  auto client = h.io.run(client::WsClient::connect(h.io.executor(), options));
  ASSERT_TRUE(client);
  ASSERT_FALSE(*client);
  EXPECT_EQ(client->error().full(),
            "TLS handshake with 127.0.0.1:" + std::to_string(h.port()) + " failed: the PC's key does not match the pinned key");
  auto conn = accepted.get();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(*conn);
  EXPECT_THAT(conn->error().full(), StartsWith(peer_prefix("TLS handshake")));
}

TEST_F(ServerTest, OnlyTls13WithTheThreeSuitesAndFourGroups) {
  struct Case {
    const char* what;
    RawTlsOptions options;
    bool succeeds;
    const char* expect_suite;
    const char* expect_group;
  };
  const Case cases[] = {
      {"TLS 1.2 only", {0, TLS1_2_VERSION, "", ""}, false, "", ""},
      {"AES-256-GCM", {0, 0, "TLS_AES_256_GCM_SHA384", ""}, true, "TLS_AES_256_GCM_SHA384", ""},
      {"AES-128-GCM", {0, 0, "TLS_AES_128_GCM_SHA256", ""}, true, "TLS_AES_128_GCM_SHA256", ""},
      {"ChaCha20-Poly1305", {0, 0, "TLS_CHACHA20_POLY1305_SHA256", ""}, true, "TLS_CHACHA20_POLY1305_SHA256", ""},
      {"AES-128-CCM", {0, 0, "TLS_AES_128_CCM_SHA256", ""}, false, "", ""},
      {"X25519", {0, 0, "", "X25519"}, true, "", "x25519"},
      {"P-256", {0, 0, "", "P-256"}, true, "", "secp256r1"},
      {"P-384", {0, 0, "", "P-384"}, true, "", "secp384r1"},
      {"P-521", {0, 0, "", "P-521"}, false, "", ""},
      {"ffdhe2048", {0, 0, "", "ffdhe2048"}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string client_error;
    std::string suite;
    std::string group;
    auto conn = server_side_of([&](RawTlsClient& raw) {
      client_error = raw.handshake(c.options);
      if (client_error.empty()) {
        suite = raw.negotiated_suite();
        group = raw.negotiated_group();
        raw.write(test::upgrade_request("/ws", h.port()));
        raw.read_until("\r\n\r\n");
      }
    });
    if (c.succeeds) {
      EXPECT_EQ(client_error, "");
      EXPECT_TRUE(conn) << conn.error().full();
      if (*c.expect_suite) {
        EXPECT_EQ(suite, c.expect_suite);
      }
      if (*c.expect_group) {
        EXPECT_EQ(group, c.expect_group);
      }
    } else {
      EXPECT_NE(client_error, "");
      ASSERT_FALSE(conn);
      EXPECT_THAT(conn.error().full(), StartsWith(peer_prefix("TLS handshake")));
    }
  }
}

TEST_F(ServerTest, PeerClosingBeforeClientHelloIsAnEndOfStreamHandshakeError) {
  auto conn = server_side_of([](RawTlsClient& raw) { raw.close_tcp(); });
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().full(), StartsWith(peer_prefix("TLS handshake")));
  EXPECT_THAT(conn.error().full(), HasSubstr(" failed: unexpected end of stream"));
}

TEST_F(ServerTest, OtherPathsGet404AndNoWebSocket) {
  for (const char* path : {"/", "/ws/", "/WS", "/api"}) {
    SCOPED_TRACE(path);
    std::string response;
    auto conn = server_side_of([&](RawTlsClient& raw) {
      ASSERT_EQ(raw.handshake(), "");
      raw.write(test::upgrade_request(path, h.port()));
      response = raw.read_to_end();
    });
    EXPECT_THAT(response, StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(response, HasSubstr("\r\n\r\nunknown path " + std::string(path) + "; use /ws"));
    EXPECT_THAT(response, ::testing::Not(HasSubstr("Sec-WebSocket-Accept")));
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().full(), StartsWith(peer_prefix("WebSocket handshake")));
    EXPECT_THAT(conn.error().full(), ::testing::EndsWith(" failed: HTTP error: 404 Not Found"));
  }
}

TEST_F(ServerTest, PlainHttpRequestIsNotAnUpgrade) {
  std::string response;
  auto conn = server_side_of([&](RawTlsClient& raw) {
    ASSERT_EQ(raw.handshake(), "");
    raw.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    response = raw.read_to_end();
  });
  EXPECT_THAT(response, StartsWith("HTTP/1.1 400"));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().full(), StartsWith(peer_prefix("WebSocket handshake")));
}

TEST_F(ServerTest, ClientSeesThe404Too) {
  auto accepted = h.accept_next();
  auto client = h.io.run(client::WsClient::connect(h.io.executor(), h.client_options("/api")));
  ASSERT_TRUE(client);
  ASSERT_FALSE(*client);
  EXPECT_THAT(client->error().full(), HasSubstr("HTTP 404: unknown path /api; use /ws"));
  EXPECT_TRUE(accepted.get().has_value());
}

}  // namespace
}  // namespace tovik::transport
