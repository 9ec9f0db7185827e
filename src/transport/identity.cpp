#include "transport/identity.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "transport/openssl_util.hpp"

namespace tovik::transport {

namespace {

constexpr std::size_t kP256SpkiLen = 91;

common::Res<common::Bytes> encode_spki(EVP_PKEY* key) {
  // A key read from PKCS#8 keeps the point form it was stored in; the pin is
  // defined over the uncompressed form.
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1)
    return common::fail(ossl::last_error("cannot select the uncompressed point form"));
  const int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return common::fail(ossl::last_error("cannot encode the public key"));
  common::Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key, &p) != len) return common::fail(ossl::last_error("cannot encode the public key"));
  return out;
}

common::Res<ossl::PkeyPtr> parse_p256_key(std::span<const std::uint8_t> der) {
  auto key = ossl::parse_pkcs8(der);
  if (!key) return key;
  if (EVP_PKEY_is_a(key->get(), "EC") != 1) return common::fail(common::Error("the key is not an EC key"));
  char group[64] = {};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key->get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1)
    return common::fail(ossl::last_error("the key names no curve"));
  if (std::string_view(group, group_len) != "prime256v1")
    return common::fail(common::Error("curve " + std::string(group, group_len) + " is not P-256"));
  // Catches a stored public key that does not belong to the private scalar.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_check(check.get()) != 1) return common::fail(ossl::last_error("the key pair is inconsistent"));
  return key;
}

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out{};
  unsigned int len = 0;
  // SHA-256 from the default provider cannot fail short of memory exhaustion.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    std::abort();
  return out;
}

common::Res<ServerIdentity> ServerIdentity::from_der(common::Bytes cert_der, common::Bytes key_der) {
  constexpr std::string_view kUnsupported = "identity private key is not a supported PKCS#8 key";
  auto key = parse_p256_key(key_der);
  if (!key) return common::fail(std::move(key).error().context(std::string(kUnsupported)));
  auto spki = encode_spki(key->get());
  if (!spki) return common::fail(std::move(spki).error().context(std::string(kUnsupported)));
  if (spki->size() != kP256SpkiLen) std::abort();  // a P-256 point always encodes to 91 bytes

  ServerIdentity identity;
  identity.cert_der = std::move(cert_der);
  identity.key_der = std::move(key_der);
  identity.spki_sha256 = sha256(*spki);
  identity.spki_der = std::move(*spki);
  return identity;
}

namespace ossl {

common::Error last_error(std::string_view fallback) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return common::Error(std::string(fallback));
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  const char* reason = ERR_reason_error_string(first);
  return common::Error(reason != nullptr ? std::string(reason) : std::string(text));
}

common::Res<PkeyPtr> parse_pkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return common::fail(last_error("not a PKCS#8 private key"));
  if (p != der.data() + der.size()) return common::fail(common::Error("trailing bytes after the PKCS#8 private key"));
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return common::fail(last_error("unreadable PKCS#8 private key"));
  return key;
}

common::Res<X509Ptr> parse_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return common::fail(last_error("not a DER certificate"));
  if (p != der.data() + der.size()) return common::fail(common::Error("trailing bytes after the certificate"));
  return cert;
}

}  // namespace ossl
}  // namespace tovik::transport
