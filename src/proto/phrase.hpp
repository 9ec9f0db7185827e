#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovik::proto {

// Domain-separation label mixed into the verification phrase; the phone app
// uses the same bytes.
inline constexpr std::string_view kPhraseLabel = "TOVIK-PAIRING-PHRASE-V1";

// "XXXX-XXXX-XXXX-XXXX": the first 8 bytes of
// HMAC-SHA256(key = token, label || pc_spki || device_spki) in upper-case hex.
std::string verification_phrase(std::span<const std::uint8_t> token, std::span<const std::uint8_t> pc_spki,
                                std::span<const std::uint8_t> device_spki);

// A public key's short fingerprint, for people to compare between screens:
// the first 8 bytes of the SHA-256 of its DER SubjectPublicKeyInfo in
// lower-case hex, in four groups of four ("3f2a 09c1 77de b005"). Pairing
// by code shows the phone's key and the PC's on both sides; a relay in
// between cannot make both match.
std::string key_fingerprint(std::span<const std::uint8_t> spki);
// The same from the key's SHA-256 (a PC's pin).
std::string fingerprint_of_digest(std::span<const std::uint8_t> sha256);

}  // namespace tovik::proto
