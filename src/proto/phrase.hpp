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

}  // namespace tovik::proto
