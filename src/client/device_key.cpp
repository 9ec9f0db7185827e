#include "client/device_key.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/openssl_error.hpp"

namespace tovik::client {

void DeviceKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

common::Res<DeviceKey> DeviceKey::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return common::fail(common::openssl_error().context("generate device key"));
  return DeviceKey(key);
}

common::Res<DeviceKey> DeviceKey::from_pkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return common::fail(common::openssl_error().context("read device key"));
  return DeviceKey(key);
}

common::Bytes DeviceKey::pkcs8() const {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key_.get(), &der);
  if (len <= 0) return {};
  common::Bytes out(der, der + len);
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

common::Bytes DeviceKey::spki() const {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key_.get(), &der);
  if (len <= 0) return {};
  common::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

common::Res<common::Bytes> DeviceKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return common::fail(common::openssl_error().context("sign challenge"));
  common::Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    return common::fail(common::openssl_error().context("sign challenge"));
  sig.resize(len);
  return sig;
}

}  // namespace tovik::client
