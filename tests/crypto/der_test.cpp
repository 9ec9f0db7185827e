#include "crypto/der.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace tovik::crypto {
namespace {

using common::Bytes;

Bytes pkcs8_of(EVP_PKEY* key) {
  Pkcs8 info(EVP_PKEY2PKCS8(key));
  return info ? to_der(info.get(), i2d_PKCS8_PRIV_KEY_INFO).value_or(Bytes{}) : Bytes{};
}

// A self-signed certificate for `key`, as little of one as OpenSSL will encode.
Bytes certificate_of(EVP_PKEY* key) {
  Certificate cert(X509_new());
  if (!cert || X509_set_pubkey(cert.get(), key) != 1 || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60) || X509_sign(cert.get(), key, EVP_sha256()) <= 0)
    return {};
  return to_der(cert.get(), i2d_X509).value_or(Bytes{});
}

TEST(ToDer, EncodesAndSaysWhenItCannot) {
  Pkey key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  const auto spki = to_der(key.get(), i2d_PUBKEY);
  ASSERT_TRUE(spki);
  EXPECT_EQ(spki->size(), 91u);
  const unsigned char* p = spki->data();
  Pkey back(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size())));
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);

  // A key with no parameters has nothing to encode.
  Pkey empty(EVP_PKEY_new());
  EXPECT_FALSE(to_der(empty.get(), i2d_PUBKEY));
  ERR_clear_error();
}

TEST(ParsePkcs8, ExactlyOnePrivateKeyInfo) {
  Pkey key(EVP_EC_gen("P-256"));
  const Bytes der = pkcs8_of(key.get());
  ASSERT_FALSE(der.empty());
  auto parsed = parse_pkcs8(der);
  ASSERT_TRUE(parsed) << parsed.error().full();
  EXPECT_EQ(EVP_PKEY_eq(parsed->get(), key.get()), 1);

  Bytes trailing = der;
  trailing.push_back(0);
  auto refused = parse_pkcs8(trailing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "trailing bytes after the PKCS#8 private key");

  const struct {
    const char* what;
    Bytes der;
  } unreadable[] = {
      {"empty", {}},
      {"truncated", Bytes(der.begin(), der.end() - 1)},
      {"the bare SEC1 key", to_der(key.get(), i2d_PrivateKey).value_or(Bytes{})},
      {"a certificate", certificate_of(key.get())},
  };
  for (const auto& c : unreadable) {
    auto r = parse_pkcs8(c.der);
    ASSERT_FALSE(r) << c.what;
    EXPECT_FALSE(r.error().message().empty()) << c.what;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what << ": the cause was taken off the queue";
  }
}

TEST(ParseCertificate, ExactlyOneCertificate) {
  Pkey key(EVP_EC_gen("P-256"));
  const Bytes der = certificate_of(key.get());
  ASSERT_FALSE(der.empty());
  auto parsed = parse_certificate(der);
  ASSERT_TRUE(parsed) << parsed.error().full();
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(parsed->get()), key.get()), 1);

  Bytes trailing = der;
  trailing.push_back(0);
  auto refused = parse_certificate(trailing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "trailing bytes after the certificate");

  for (const Bytes& bad : {Bytes{}, Bytes(der.begin(), der.begin() + der.size() / 2), pkcs8_of(key.get())}) {
    auto r = parse_certificate(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace tovik::crypto
