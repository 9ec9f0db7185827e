#pragma once
#include <cstdint>

namespace tovik::common {

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::int64_t now_ms();

}  // namespace tovik::common
