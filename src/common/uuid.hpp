#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::common {

// A UUID as its 16 bytes in RFC 4122 order (the order of its text digits).
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Random version-4 UUID; no generator is fatal.
  static Uuid new_v4();
  // Accepts the hyphenated (8-4-4-4-12) or plain 32-digit form, any case.
  static std::optional<Uuid> parse(std::string_view text);

  // Hyphenated lower-case form, 36 characters.
  std::string to_string() const;
  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const { return bytes_ == Bytes{}; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace tovik::common

template <>
struct std::hash<tovik::common::Uuid> {
  std::size_t operator()(const tovik::common::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
