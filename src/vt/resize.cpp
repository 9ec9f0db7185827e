// A new screen size: what stays on the screen, and where the cursor and margins go.
#include <algorithm>
#include <vector>

#include "vt/terminal.hpp"

namespace tovik::vt {

// Differs from libvterm: after a resize the cursor is kept on the screen, and
// a scroll region that no longer fits is reset.
void Terminal::resize(int new_rows, int new_cols) {
  if (new_rows == screen.rows && new_cols == screen.cols) return;
  tabstops.resize(static_cast<std::size_t>(new_cols), 0);
  for (int c = screen.cols; c < new_cols; ++c) tabstops[static_cast<std::size_t>(c)] = c % 8 == 0 ? 1 : 0;

  const int up = scroll_to_fit(new_rows);
  screen.resize(new_rows, new_cols, blank(pen));
  fit_margins();
  if (at_phantom && col < screen.cols - 1) {
    at_phantom = false;
    ++col;
  }
  row = std::clamp(row - up, 0, screen.rows - 1);
  col = std::clamp(col, 0, screen.cols - 1);
  saved.row = std::min(saved.row, screen.rows - 1);
  saved.col = std::min(saved.col, screen.cols - 1);
}

// A shrinking main screen loses blank rows at the bottom first, then lines at
// the top; returns how many lines scrolled off the top.
int Terminal::scroll_to_fit(int new_rows) {
  if (screen.active != 0 || new_rows >= screen.rows) return 0;
  int r = screen.rows - 1;
  for (; r >= new_rows; --r)
    if (!screen.row_is_blank(screen.grids[0], r) || row == r) break;
  const int first_blank = r + 1;
  if (first_blank <= new_rows) return 0;
  const int up = first_blank - new_rows;
  // Moves the screen's lines only; the line attributes stay put.
  std::vector<std::uint8_t> keep = screen.lineinfo;
  scroll(Rect{0, screen.rows, 0, screen.cols}, up, 0);
  screen.lineinfo = keep;
  return up;
}

void Terminal::fit_margins() {
  if (region_bottom > -1) region_bottom = std::min(region_bottom, screen.rows);
  if (region_right > -1) region_right = std::min(region_right, screen.cols);
  if (region_top >= bottom()) {
    region_top = 0;
    region_bottom = -1;
  }
  if (region_right > -1 && region_left >= region_right) {
    region_left = 0;
    region_right = -1;
  }
}

}  // namespace tovik::vt
