#include "transport/identity.hpp"

#include <gtest/gtest.h>

#include "support/tls_loopback.hpp"
#include "transport/server.hpp"

namespace tovik::transport {
namespace {

using test::Curve;
using test::generate_key_pair;
using test::PointForm;

TEST(ServerIdentity, PinIsTheDigestOfTheKeysOwnSpki) {
  const auto keys = generate_key_pair();
  auto identity = ServerIdentity::from_der(keys.cert_der, keys.key_der);
  ASSERT_TRUE(identity) << identity.error().full();
  ASSERT_EQ(identity->spki_der.size(), 91u);
  // SEQUENCE, id-ecPublicKey + prime256v1, BIT STRING holding 04 || X || Y.
  EXPECT_EQ(common::hex_encode(std::span(identity->spki_der).first(27)),
            "3059301306072a8648ce3d020106082a8648ce3d030107034200" "04");
  EXPECT_EQ(identity->spki_sha256, crypto::sha256(identity->spki_der));
  EXPECT_EQ(identity->cert_der, keys.cert_der);
  EXPECT_EQ(identity->key_der, keys.key_der);

  auto again = ServerIdentity::from_der(keys.cert_der, keys.key_der);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->spki_sha256, identity->spki_sha256) << "same key, same pin on every start";
  const auto other = generate_key_pair();
  auto regenerated = ServerIdentity::from_der(other.cert_der, other.key_der);
  ASSERT_TRUE(regenerated);
  EXPECT_NE(regenerated->spki_sha256, identity->spki_sha256);
}

TEST(ServerIdentity, CompressedStoredPointStillGivesTheUncompressedPin) {
  const auto keys = generate_key_pair(Curve::P256, PointForm::Compressed);
  auto identity = ServerIdentity::from_der(keys.cert_der, keys.key_der);
  ASSERT_TRUE(identity) << identity.error().full();
  EXPECT_EQ(identity->spki_der.size(), 91u);
  EXPECT_EQ(identity->spki_der[26], 0x04);
}

TEST(ServerIdentity, RefusesKeysThatAreNotPkcs8P256) {
  const auto p256 = generate_key_pair();
  const auto p384 = generate_key_pair(Curve::P384);
  auto trailing = p256.key_der;
  trailing.push_back(0);
  const struct {
    const char* what;
    common::Bytes key;
  } cases[] = {
      {"P-384 key", p384.key_der},
      {"SEC1 key without the PKCS#8 wrapper", p256.sec1_der},
      {"empty", {}},
      {"garbage", common::Bytes{0x30, 0x03, 0x02, 0x01, 0x00}},
      {"trailing byte", trailing},
      {"certificate in place of the key", p256.cert_der},
  };
  for (const auto& c : cases) {
    auto identity = ServerIdentity::from_der(p256.cert_der, c.key);
    ASSERT_FALSE(identity) << c.what;
    EXPECT_EQ(identity.error().message(), "identity private key is not a supported PKCS#8 key") << c.what;
    EXPECT_GE(identity.error().chain().size(), 2u) << c.what << ": the cause is kept";
  }
}

TEST(TlsServerCreate, NeedsACertificateForTheKey) {
  const auto keys = generate_key_pair();
  const auto stranger = generate_key_pair();
  auto garbage = keys.cert_der;
  garbage.resize(garbage.size() / 2);
  const struct {
    const char* what;
    common::Bytes cert;
  } cases[] = {{"another key's certificate", stranger.cert_der}, {"truncated certificate", garbage}, {"empty", {}}};
  for (const auto& c : cases) {
    auto identity = ServerIdentity::from_der(c.cert, keys.key_der);
    ASSERT_TRUE(identity) << c.what << ": the certificate is not looked at here";
    auto server = TlsServer::create(*identity);
    ASSERT_FALSE(server) << c.what;
    EXPECT_EQ(server.error().message(), "identity certificate/key is not usable for TLS") << c.what;
  }
  auto good = ServerIdentity::from_der(keys.cert_der, keys.key_der);
  ASSERT_TRUE(good);
  auto server = TlsServer::create(*good);
  EXPECT_TRUE(server) << server.error().full();
}

TEST(RequestPath, DropsTheQueryAndDefaultsToRoot) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/ws", "/ws"},       {"/ws?client=1", "/ws"}, {"/ws#x", "/ws"},
      {"", "/"},            {"?q=1", "/"},           {"/WS", "/WS"},
      {"/ws/", "/ws/"},     {"https://pc:47077/ws?x", "/ws"}, {"https://pc:47077", "/"},
      {"https://pc?x", "/"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(request_path(target), path) << target;
  EXPECT_FALSE(enforce_ws_path("/ws?client=1"));
  EXPECT_EQ(enforce_ws_path("/api?x=1"), "unknown path /api; use /ws");
}

}  // namespace
}  // namespace tovik::transport
