#include "transport/identity.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "common/openssl_error.hpp"
#include "crypto/der.hpp"
#include "crypto/ecdsa.hpp"

namespace tovik::transport {

namespace {

common::Res<common::Bytes> encode_spki(EVP_PKEY* key) {
  // A key read from PKCS#8 keeps the point form it was stored in; the pin is
  // defined over the uncompressed form.
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1)
    return common::fail(common::openssl_reason("cannot select the uncompressed point form"));
  auto der = crypto::to_der(key, i2d_PUBKEY);
  if (!der) return common::fail(common::openssl_reason("cannot encode the public key"));
  return std::move(*der);
}

common::Res<crypto::Pkey> parse_p256_key(std::span<const std::uint8_t> der) {
  auto key = crypto::parse_pkcs8(der);
  if (!key) return key;
  if (EVP_PKEY_is_a(key->get(), "EC") != 1) return common::fail(common::Error("the key is not an EC key"));
  char group[64] = {};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key->get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1)
    return common::fail(common::openssl_reason("the key names no curve"));
  if (std::string_view(group, group_len) != "prime256v1")
    return common::fail(common::Error("curve " + std::string(group, group_len) + " is not P-256"));
  // Catches a stored public key that does not belong to the private scalar.
  crypto::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1)
    return common::fail(common::openssl_reason("the key pair is inconsistent"));
  return key;
}

}  // namespace

common::Res<ServerIdentity> ServerIdentity::from_der(common::Bytes cert_der, common::Bytes key_der) {
  constexpr std::string_view kUnsupported = "identity private key is not a supported PKCS#8 key";
  auto key = parse_p256_key(key_der);
  if (!key) return common::fail(std::move(key).error().context(std::string(kUnsupported)));
  auto spki = encode_spki(key->get());
  if (!spki) return common::fail(std::move(spki).error().context(std::string(kUnsupported)));
  if (spki->size() != crypto::kP256SpkiSize) std::abort();  // a P-256 point always encodes to 91 bytes

  ServerIdentity identity;
  identity.cert_der = std::move(cert_der);
  identity.key_der = std::move(key_der);
  identity.spki_sha256 = crypto::sha256(*spki);
  identity.spki_der = std::move(*spki);
  return identity;
}

}  // namespace tovik::transport
