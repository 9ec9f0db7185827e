#pragma once
// Text onto the screen: runs of bytes through the character sets and UTF-8
// decoders, combining marks, and printable ASCII found eight bytes at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vt/charsets.hpp"
#include "vt/glyph_width.hpp"
#include "vt/grid.hpp"
#include "vt/terminal.hpp"

namespace tovik::vt {

inline void remember_glyph(Terminal& t, const std::uint32_t* chars, int count, int width, int r, int c) {
  t.last_count = std::min(count, kMaxChars);
  std::copy_n(chars, t.last_count, t.last_chars.begin());
  t.last_width = width;
  t.last_row = r;
  t.last_col = c;
}

// One new glyph at the cursor, wrapping first when it does not fit.
inline void print_glyph(Terminal& t, std::uint32_t cp, int width) {
  if (t.at_phantom || t.col + width > t.this_row_width()) {
    t.linefeed();
    t.col = 0;
    t.at_phantom = false;
  }
  if (t.insert) t.scroll(Rect{t.row, t.row + 1, t.col, t.this_row_width()}, 0, -1);
  t.put_glyph(&cp, 1, width, t.row, t.col);
  remember_glyph(t, &cp, 1, width, t.row, t.col);
  if (t.col + width >= t.this_row_width()) {
    if (t.autowrap) t.at_phantom = true;
  } else {
    t.col += width;
  }
}

// A combining mark joins the glyph written last.
inline void combine_mark(Terminal& t, std::uint32_t cp) {
  if (t.last_count < kMaxChars) t.last_chars[static_cast<std::size_t>(t.last_count)] = cp;
  t.last_count = std::min(t.last_count + 1, kMaxChars);
  t.put_glyph(t.last_chars.data(), t.last_count, t.last_width, t.last_row, t.last_col);
}

// Differs from libvterm: output is decoded as one stream, so where a read
// splits a UTF-8 sequence or separates a combining mark from its base
// character does not matter. libvterm restarts its decoder and its combining
// logic at every write.
inline void print_code_point(Terminal& t, std::uint32_t cp) {
  const int width = glyph_width(cp);
  if (width == 0) {
    if (t.run_has_glyph || (t.row == t.last_row && t.col == t.last_col + t.last_width)) {
      t.run_has_glyph = true;
      combine_mark(t, cp);
      return;
    }
  }
  t.run_has_glyph = true;
  print_glyph(t, cp, width);
}

// Printable ASCII written straight into the row.
inline void print_ascii(Terminal& t, const std::uint8_t* p, std::size_t n) {
  t.run_has_glyph = true;
  while (n > 0) {
    if (t.at_phantom || t.col + 1 > t.this_row_width()) {
      t.linefeed();
      t.col = 0;
      t.at_phantom = false;
    }
    const int width_here = t.this_row_width();
    if (t.insert) {
      print_glyph(t, *p, 1);
      ++p;
      --n;
      continue;
    }
    const std::size_t room = static_cast<std::size_t>(width_here - t.col);
    std::size_t take = std::min(n, room);
    if (t.row >= 0 && t.row < t.screen.rows) {
      Cell* line = t.screen.grid().row_overwrite(t.row, t.col, t.col + static_cast<int>(take)) + t.col;
      write_text(line, p, take, t.pen_cell());
    }
    if (take == room && !t.autowrap && n > take) {
      // Without wraparound the rest lands on the last column in turn.
      take = n;
      if (t.row >= 0 && t.row < t.screen.rows) t.screen.grid().row(t.row)[width_here - 1].ch = p[n - 1];
    }
    const std::uint32_t last = p[take - 1];
    const int last_at = t.col + static_cast<int>(std::min(take, room)) - 1;
    remember_glyph(t, &last, 1, 1, t.row, last_at);
    if (last_at + 1 >= width_here) {
      t.col = last_at;
      if (t.autowrap) t.at_phantom = true;
    } else {
      t.col = last_at + 1;
    }
    p += take;
    n -= take;
  }
}

inline void start_run(Terminal& t, std::uint8_t first) {
  t.in_run = true;
  t.run_has_glyph = false;
  t.run_single = t.single_shift != 0;
  if (t.single_shift != 0)
    t.run_decoder = t.single_shift;
  else if (first < 0x80)
    t.run_decoder = t.gl;
  else
    t.run_decoder = 4;
  t.run_table = t.run_decoder < 4 && t.charsets[t.run_decoder] != Charset::Utf8;
  t.run_gr = (first & 0x80) != 0;
}

inline void emit_code_point(Terminal& t, std::uint32_t cp) {
  if (t.run_single) t.single_shift = 0;
  print_code_point(t, cp);
}

// Returns false when the byte ends the run without being used.
inline bool decode_byte(Terminal& t, std::uint8_t b) {
  if (t.run_table) {
    const std::uint8_t c = static_cast<std::uint8_t>(b ^ (t.run_gr ? 0x80 : 0));
    if (c < 0x20 || c >= 0x7f) return false;
    emit_code_point(t, charset_glyph(t.charsets[t.run_decoder], c));
    return true;
  }
  t.decoders[t.run_decoder].feed(b, [&t](std::uint32_t cp) { emit_code_point(t, cp); });
  return true;
}

// The end of the run of printable ASCII (0x20..0x7e) that starts at `i`.
// Eight bytes at a time: a word has a byte below 0x20 or above 0x7e when
// one of the two classic "has less / has more" bit tricks says so.
inline std::size_t printable_end(const std::uint8_t* p, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t above = ((w + kOnes * (0x7f - 0x7e)) | w) & kHigh;
    if ((below | above) != 0) break;
  }
  while (i < n && p[i] >= 0x20 && p[i] < 0x7f) ++i;
  return i;
}

// Text bytes from p; returns how many were used (at least 1).
inline std::size_t print_text(Terminal& t, const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x20 || b == 0x7f) break;
    const bool starts = !t.in_run;
    if (starts) start_run(t, b);
    if (!t.run_table && !t.run_single && b >= 0x20 && b < 0x7f && t.decoders[t.run_decoder].remaining == 0) {
      const std::size_t j = printable_end(p, i + 1, n);
      print_ascii(t, p + i, j - i);
      i = j;
      continue;
    }
    const bool single = t.run_single;
    if (!decode_byte(t, b)) {
      t.in_run = false;
      if (starts) ++i;  // a byte the run's set cannot show is dropped
      continue;         // otherwise it starts the next run
    }
    ++i;
    if (single && t.single_shift == 0) t.in_run = false;
  }
  return i;
}

}  // namespace tovik::vt
