#pragma once
// The character sets G0-G3 can hold, and what they show for 7-bit bytes.

#include <cstdint>

namespace tovik::vt {

enum class Charset : std::uint8_t { Utf8, Ascii, DecGraphics, Uk };

// The VT100 special graphics set, for 0x60..0x7e.
constexpr std::uint16_t kDecGraphics[31] = {0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1,
                                            0x2424, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba,
                                            0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534, 0x252c,
                                            0x2502, 0x2a7d, 0x2a7e, 0x03c0, 0x2260, 0x00a3, 0x00b7};

// What `c`, in 0x20..0x7e, shows in a set other than UTF-8.
inline std::uint32_t charset_glyph(Charset set, std::uint8_t c) {
  if (set == Charset::DecGraphics && c >= 0x60) return kDecGraphics[c - 0x60];
  if (set == Charset::Uk && c == 0x23) return 0xa3;
  return c;
}

}  // namespace tovik::vt
