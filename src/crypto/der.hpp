#pragma once
// DER in and out of OpenSSL objects.

#include <optional>
#include <span>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "crypto/handles.hpp"

namespace tovik::crypto {

// `object` in DER by its i2d function, or nothing when that fails (the
// cause stays queued for the caller to report).
template <class T, class Encode>
std::optional<common::Bytes> to_der(T* object, Encode encode) {
  const int size = encode(object, nullptr);
  if (size <= 0) return std::nullopt;
  common::Bytes out(static_cast<std::size_t>(size));
  unsigned char* cursor = out.data();
  if (encode(object, &cursor) != size) return std::nullopt;
  return out;
}

// Exactly one PKCS#8 PrivateKeyInfo, nothing after it.
common::Res<Pkey> parse_pkcs8(std::span<const std::uint8_t> der);
// Exactly one DER certificate, nothing after it.
common::Res<Certificate> parse_certificate(std::span<const std::uint8_t> der);

}  // namespace tovik::crypto
