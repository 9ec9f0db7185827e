#pragma once
// How many cells a code point takes: 0 for a combining mark, 1, or 2.

#include <cstdint>

namespace tovik::vt {

// Differs from libvterm: widths come from the C library's tables (what the
// programs in the shell lay out with), not libvterm's older ones.
int listed_width(std::uint32_t cp);

inline int glyph_width(std::uint32_t cp) { return cp < 0x300 ? 1 : listed_width(cp); }

}  // namespace tovik::vt
