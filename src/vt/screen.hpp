#pragma once
// Both grids with their line attributes and the cells that hold more than one
// character: storing glyphs, erasing and scrolling.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vt/grid.hpp"

namespace tovik::vt {

struct Screen {
  int rows = 0;
  int cols = 0;
  Grid grids[2];
  int active = 0;  // 1 while the alternate screen is shown
  std::vector<std::array<std::uint32_t, kMaxChars>> clusters;
  std::vector<std::uint8_t> lineinfo;  // bit 0: double width, bits 1-2: double height
  std::vector<Cell> blanks;            // see blank_run

  Screen(int r, int c);

  Grid& grid() { return grids[active]; }
  const Grid& grid() const { return grids[active]; }
  int row_width(int r) const {
    return r >= 0 && r < rows && (lineinfo[static_cast<std::size_t>(r)] & 1) != 0 ? cols / 2 : cols;
  }

  // A glyph of `count` characters at (r, c), drawn like `look`; off the screen it is dropped.
  void put_glyph(const std::uint32_t* chars, int count, int width, int r, int c, Cell look) {
    if (r < 0 || r >= rows || c < 0 || c >= cols) return;
    Cell* line = grid().row_upto(r, std::min(c + std::max(width, 1), cols));
    look.ch = store_chars(chars, count);
    line[c] = look;
    for (int i = 1; i < width && c + i < cols; ++i) line[c + i].ch = kTail;
  }

  // Blanks `r` with `b`; a selective erase spares protected cells.
  void erase(Rect r, const Cell& b, bool selective = false) {
    Grid& g = grid();
    const int left = std::max(r.left, 0);
    const int right = std::min(r.right, cols);
    if (left >= right) return;
    for (int y = std::max(r.top, 0); y < r.bottom && y < rows; ++y) {
      if (!selective && left == 0 && right == cols) {
        g.clear_row(y, b);  // every scrolled line lands here
        continue;
      }
      Cell* line = g.row(y);
      if (!selective) {
        // Copying a ready row of blanks moves whole vectors, where a fill
        // stores one 12-byte cell at a time.
        std::memcpy(line + left, blank_run(b, right - left), static_cast<std::size_t>(right - left) * sizeof(Cell));
        continue;
      }
      for (int x = left; x < right; ++x)
        if ((line[x].attrs & kProtected) == 0) line[x] = b;
    }
  }

  // Moves the contents of `r` up by `down` rows (down when negative) and left
  // by `rightward` columns, blanking with `b` what they leave.
  void scroll(Rect r, int down, int rightward, const Cell& b) {
    if (down == 0 && rightward == 0) return;
    const int height = r.bottom - r.top;
    const int width = r.right - r.left;
    if (height <= 0 || width <= 0) return;
    down = std::clamp(down, -height, height);
    rightward = std::clamp(rightward, -width, width);
    const bool whole_rows = r.left == 0 && r.right == cols;
    if (whole_rows && rightward == 0) move_lineinfo(r, down);
    if (std::abs(down) >= height || std::abs(rightward) >= width) {
      erase(r, b);
      return;
    }
    if (whole_rows && rightward == 0)
      rotate_rows(r, down);
    else if (rightward == 0)
      move_rows(r, down);
    else
      move_columns(r, rightward);
    erase(vacated(r, down, rightward), b);
  }

  void set_lineinfo(int r, int dwl, int dhl, const Cell& b);
  // Keeps the top-left of both grids; new cells are `b`.
  void resize(int new_rows, int new_cols, const Cell& b);
  bool row_is_blank(const Grid& g, int r) const;
  // A cell's characters; `count` is 0 for a blank cell.
  const std::uint32_t* chars_of(const Cell& c, int& count) const {
    if (c.ch != kTail && (c.ch & kCluster) != 0) {
      const auto& entry = clusters[c.ch & ~kCluster];
      count = 0;
      while (count < kMaxChars && entry[static_cast<std::size_t>(count)] != 0) ++count;
      return entry.data();
    }
    count = c.ch == 0 ? 0 : 1;
    return &c.ch;
  }

 private:
  std::uint32_t store_chars(const std::uint32_t* chars, int count) {
    if (count <= 1) return chars[0];
    if (clusters.size() >= 0x10000 && clusters.size() > static_cast<std::size_t>(rows) * cols * 4) collect_clusters();
    std::array<std::uint32_t, kMaxChars> entry{};
    std::copy_n(chars, std::min(count, kMaxChars), entry.begin());
    clusters.push_back(entry);
    return kCluster | static_cast<std::uint32_t>(clusters.size() - 1);
  }
  void collect_clusters();

  // At least `n` cells of `b`, kept for the next erase with the same pen.
  const Cell* blank_run(const Cell& b, int n) {
    const auto same = [](const Cell& x, const Cell& y) {
      return x.ch == y.ch && x.fg == y.fg && x.bg == y.bg && x.attrs == y.attrs;
    };
    if (blanks.size() < static_cast<std::size_t>(n) || !same(blanks.front(), b))
      blanks.assign(static_cast<std::size_t>(std::max(n, cols)), b);
    return blanks.data();
  }

  void move_lineinfo(Rect r, int down) {
    const int keep = r.bottom - r.top - std::abs(down);
    if (keep <= 0) return;
    std::uint8_t* li = lineinfo.data();
    if (down > 0)
      std::memmove(li + r.top, li + r.top + down, static_cast<std::size_t>(keep));
    else
      std::memmove(li + r.top - down, li + r.top, static_cast<std::size_t>(keep));
  }

  // Whole rows move by their index alone.
  void rotate_rows(Rect r, int down) {
    auto first = grid().rows.begin() + r.top;
    auto last = grid().rows.begin() + r.bottom;
    if (down > 0)
      std::rotate(first, first + down, last);
    else
      std::rotate(first, last + down, last);
  }

  void move_rows(Rect r, int down) {
    Grid& g = grid();
    const std::size_t n = static_cast<std::size_t>(r.right - r.left);
    if (down > 0) {
      for (int y = r.top; y < r.bottom - down; ++y)
        std::memmove(g.row(y) + r.left, g.row(y + down) + r.left, n * sizeof(Cell));
    } else {
      for (int y = r.bottom - 1; y >= r.top - down; --y)
        std::memmove(g.row(y) + r.left, g.row(y + down) + r.left, n * sizeof(Cell));
    }
  }

  void move_columns(Rect r, int rightward) {
    Grid& g = grid();
    const std::size_t n = static_cast<std::size_t>(r.right - r.left - std::abs(rightward));
    for (int y = r.top; y < r.bottom; ++y) {
      Cell* line = g.row(y);
      if (rightward > 0)
        std::memmove(line + r.left, line + r.left + rightward, n * sizeof(Cell));
      else
        std::memmove(line + r.left - rightward, line + r.left, n * sizeof(Cell));
    }
  }

  // The part of `r` a scroll left behind.
  static Rect vacated(Rect r, int down, int rightward) {
    Rect v = r;
    if (down > 0)
      v.top = r.bottom - down;
    else if (down < 0)
      v.bottom = r.top - down;
    if (rightward > 0)
      v.left = r.right - rightward;
    else if (rightward < 0)
      v.right = r.left - rightward;
    return v;
  }
};

}  // namespace tovik::vt
