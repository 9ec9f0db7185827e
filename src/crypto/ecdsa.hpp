#pragma once
// ECDSA over SHA-256 with DER signatures: phones sign with P-256 keys, the
// PC verifies against the key of the device's grant.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "crypto/handles.hpp"

namespace tovik::crypto {

// DER SubjectPublicKeyInfo of a P-256 key with its uncompressed point.
inline constexpr std::size_t kP256SpkiSize = 91;

// True only for a valid ECDSA P-256 / SHA-256 signature (DER) over `message`
// by the uncompressed P-256 key in `spki` (exactly 91 bytes of DER).
bool verify_ecdsa_p256_sha256_der(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> der_signature);

// r || s, each 32 bytes, or nothing when the DER is not of the accepted form.
std::optional<std::array<std::uint8_t, 64>> der_sig_to_raw(std::span<const std::uint8_t> der);

// DER ECDSA signature by `key` over SHA-256 of `message`.
common::Res<common::Bytes> sign_ecdsa_sha256_der(EVP_PKEY* key, std::span<const std::uint8_t> message);

}  // namespace tovik::crypto
