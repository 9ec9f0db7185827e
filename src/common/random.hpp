#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovik::common {

// Fills `out` from the cryptographically secure generator. Running without a
// working generator is not survivable: failure ends the process after
// logging "{what}: {reason}" to standard error.
void random_bytes(std::span<std::uint8_t> out, std::string_view what = "could not retrieve random bytes");

template <std::size_t N>
std::array<std::uint8_t, N> random_array(std::string_view what = "could not retrieve random bytes") {
  std::array<std::uint8_t, N> out{};
  random_bytes(out, what);
  return out;
}

}  // namespace tovik::common
