#pragma once
// The phone's P-256 key: generated once, kept as PKCS#8, shown to the PC as
// its SubjectPublicKeyInfo, used to sign authentication challenges.

#include <memory>
#include <span>

#include "common/encoding.hpp"
#include "common/error.hpp"

struct evp_pkey_st;

namespace tovik::client {

class DeviceKey {
 public:
  static common::Res<DeviceKey> generate();
  static common::Res<DeviceKey> from_pkcs8(std::span<const std::uint8_t> der);

  common::Bytes pkcs8() const;
  // DER SubjectPublicKeyInfo with the uncompressed point (91 bytes).
  common::Bytes spki() const;
  // DER ECDSA signature over SHA-256 of `message`.
  common::Res<common::Bytes> sign(std::span<const std::uint8_t> message) const;

 private:
  explicit DeviceKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace tovik::client
