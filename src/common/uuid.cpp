#include "common/uuid.hpp"

#include "common/encoding.hpp"
#include "common/random.hpp"

namespace tovik::common {

Uuid Uuid::new_v4() {
  auto bytes = random_array<16>("could not retrieve random bytes for uuid");
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_slot != (text[i] == '-')) return std::nullopt;
      if (!hyphen_slot) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  auto bytes = hex_decode(digits);
  if (!bytes) return std::nullopt;
  Bytes out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return Uuid(out);
}

std::string Uuid::to_string() const {
  const std::string hex = hex_encode(bytes_);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

}  // namespace tovik::common
