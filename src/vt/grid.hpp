#pragma once
// One screen's cells: rows reached through an index, cleared rows written
// out only when read, and the writer for runs of plain text.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tovik::vt {

constexpr std::uint32_t kTail = 0xffffffffu;     // second half of a wide glyph
constexpr std::uint32_t kCluster = 0x80000000u;  // index into the cluster table
constexpr std::uint16_t kDefaultColour = 256;
constexpr int kMaxChars = 6;  // characters kept per cell

enum : std::uint8_t { kBold = 1, kItalic = 2, kUnderline = 4, kReverse = 8, kProtected = 16 };

struct Pen {
  std::uint16_t fg = kDefaultColour;  // palette index, or 256 for default and RGB colours
  std::uint16_t bg = kDefaultColour;
  std::uint8_t attrs = 0;
};

struct Cell {
  std::uint32_t ch;  // 0 = never written or erased
  std::uint16_t fg;
  std::uint16_t bg;
  std::uint8_t attrs;
};

inline Cell blank(const Pen& pen) { return Cell{0, pen.fg, pen.bg, pen.attrs}; }

// Fills cells with `proto` carrying the bytes as characters. Streaming text
// spends most of the model's time here, and cell by cell the compiler emits
// four stores per cell; two cells are three 64-bit words (padding zeroed),
// stored one by one: copied from a local array they ran four times slower.
inline void write_text(Cell* out, const std::uint8_t* p, std::size_t n, const Cell& proto) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little && sizeof(Cell) == 12 && offsetof(Cell, ch) == 0 &&
                offsetof(Cell, fg) == 4 && offsetof(Cell, bg) == 6 && offsetof(Cell, attrs) == 8) {
    const std::uint64_t colours = proto.fg | (std::uint64_t{proto.bg} << 16);
    const std::uint64_t attrs = proto.attrs;
    const std::uint64_t colours_attrs = colours | (attrs << 32);
    auto* at = reinterpret_cast<unsigned char*>(out);
    for (; i + 2 <= n; i += 2, at += 2 * sizeof(Cell)) {
      const std::uint64_t first = p[i] | (colours << 32);
      const std::uint64_t middle = attrs | (std::uint64_t{p[i + 1]} << 32);
      std::memcpy(at, &first, 8);
      std::memcpy(at + 8, &middle, 8);
      std::memcpy(at + 16, &colours_attrs, 8);
    }
  }
  for (; i < n; ++i) {
    out[i] = proto;
    out[i].ch = p[i];
  }
}

struct Rect {
  int top, bottom, left, right;  // half-open
};

// One grid: cells stored by physical row; `rows` maps a visible row to its
// physical row, so vertical scrolling rotates indexes instead of moving cells.
// A cleared row is not written out: its cells from `clean_from` on are its
// `fill` until something reads or writes them, so a scrolled line costs what
// the text put on it, not a whole row of blanks.
struct Grid {
  int cols = 0;
  // Mutable: a reader writes out a row's blank tail, which changes no cell's value.
  mutable std::vector<Cell> cells;
  std::vector<std::uint32_t> rows;
  mutable std::vector<int> clean_from;
  std::vector<Cell> fill;

  void init(int r, int c, const Cell& b) {
    cols = c;
    cells.assign(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), b);
    rows.resize(static_cast<std::size_t>(r));
    for (int i = 0; i < r; ++i) rows[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(i);
    clean_from.assign(static_cast<std::size_t>(r), c);
    fill.assign(static_cast<std::size_t>(r), b);
  }
  // Every cell of the row written out.
  Cell* row(int r) { return row_upto(r, cols); }
  const Cell* row(int r) const { return row_upto(r, cols); }
  // The row with its cells before `end` written out.
  Cell* row_upto(int r, int end) const {
    const std::size_t p = rows[static_cast<std::size_t>(r)];
    Cell* line = cells.data() + p * static_cast<std::size_t>(cols);
    if (int& from = clean_from[p]; from < end) {
      std::fill(line + from, line + end, fill[p]);
      from = end;
    }
    return line;
  }
  // The row for a caller that writes every cell in [from, to) next.
  Cell* row_overwrite(int r, int from, int to) {
    const std::size_t p = rows[static_cast<std::size_t>(r)];
    Cell* line = cells.data() + p * static_cast<std::size_t>(cols);
    if (int& clean = clean_from[p]; clean < to) {
      if (clean < from) std::fill(line + clean, line + from, fill[p]);
      clean = to;
    }
    return line;
  }
  void clear_row(int r, const Cell& b) {
    const std::size_t p = rows[static_cast<std::size_t>(r)];
    clean_from[p] = 0;
    fill[p] = b;
  }
};

}  // namespace tovik::vt
