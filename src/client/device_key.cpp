#include "client/device_key.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/openssl_error.hpp"
#include "crypto/der.hpp"
#include "crypto/ecdsa.hpp"

namespace tovik::client {

common::Res<DeviceKey> DeviceKey::generate() {
  crypto::Pkey key(EVP_EC_gen("P-256"));
  if (!key) return common::fail(common::openssl_error().context("generate device key"));
  return DeviceKey(std::move(key));
}

common::Res<DeviceKey> DeviceKey::from_pkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  crypto::Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return common::fail(common::openssl_error().context("read device key"));
  return DeviceKey(std::move(key));
}

common::Bytes DeviceKey::pkcs8() const { return crypto::to_der(key_.get(), i2d_PrivateKey).value_or(common::Bytes{}); }

common::Bytes DeviceKey::spki() const { return crypto::to_der(key_.get(), i2d_PUBKEY).value_or(common::Bytes{}); }

common::Res<common::Bytes> DeviceKey::sign(std::span<const std::uint8_t> message) const {
  auto signature = crypto::sign_ecdsa_sha256_der(key_.get(), message);
  if (!signature) return common::fail(std::move(signature).error().context("sign challenge"));
  return signature;
}

}  // namespace tovik::client
