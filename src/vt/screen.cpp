// The screen's rarer work: line sizes, resizing, and dropping unused clusters.
#include "vt/screen.hpp"

#include <utility>

namespace tovik::vt {

Screen::Screen(int r, int c) : rows(r), cols(c) {
  grids[0].init(r, c, blank(Pen{}));
  grids[1].init(r, c, blank(Pen{}));
  lineinfo.assign(static_cast<std::size_t>(r), 0);
}

// A negative `dwl` or `dhl` leaves that size as it is.
void Screen::set_lineinfo(int r, int dwl, int dhl, const Cell& b) {
  std::uint8_t& info = lineinfo[static_cast<std::size_t>(r)];
  std::uint8_t next = info;
  if (dwl >= 0) next = static_cast<std::uint8_t>((next & ~1u) | (dwl ? 1u : 0u));
  if (dhl >= 0) next = static_cast<std::uint8_t>((next & 1u) | (dhl << 1));
  if (next != info && (next & 1) != 0) erase(Rect{r, r + 1, cols / 2, cols}, b);
  info = next;
}

void Screen::resize(int new_rows, int new_cols, const Cell& b) {
  for (Grid& g : grids) {
    Grid next;
    next.init(new_rows, new_cols, b);
    for (int r = 0; r < std::min(rows, new_rows); ++r)
      std::copy_n(g.row(r), std::min(cols, new_cols), next.row(r));
    g = std::move(next);
  }
  rows = new_rows;
  cols = new_cols;
  lineinfo.resize(static_cast<std::size_t>(rows), 0);
}

bool Screen::row_is_blank(const Grid& g, int r) const {
  const Cell* line = g.row(r);
  for (int c = 0; c < cols; ++c)
    if (line[c].ch != 0) return false;
  return true;
}

// Drops cluster entries no cell refers to any more.
void Screen::collect_clusters() {
  std::vector<std::array<std::uint32_t, kMaxChars>> kept;
  for (Grid& g : grids) {
    for (int r = 0; r < rows; ++r) g.row(r);  // a blank tail may still hold cells of old clusters
    for (Cell& c : g.cells)
      if (c.ch != kTail && (c.ch & kCluster) != 0) {
        kept.push_back(clusters[c.ch & ~kCluster]);
        c.ch = kCluster | static_cast<std::uint32_t>(kept.size() - 1);
      }
  }
  clusters = std::move(kept);
}

}  // namespace tovik::vt
