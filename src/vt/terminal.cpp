// The terminal's rarer moves: tabs, reverse index, saved cursors, resets.
#include "vt/terminal.hpp"

#include <algorithm>

namespace tovik::vt {

Terminal::Terminal(int r, int c) : screen(r, c) {
  tabstops.assign(static_cast<std::size_t>(c), 0);
  reset();
}

void Terminal::reverse_index() {
  if (row == region_top)
    scroll(region(), -1, 0);
  else if (row > 0)
    --row;
}

void Terminal::tab(int count, int direction) {
  while (count > 0) {
    if (direction > 0) {
      if (col >= this_row_width() - 1) return;
      ++col;
    } else {
      if (col < 1) return;
      --col;
    }
    if (col >= 0 && col < screen.cols && tabstops[static_cast<std::size_t>(col)] != 0) --count;
  }
}

void Terminal::save_cursor() {
  saved.row = row;
  saved.col = col;
  saved.visible = cursor_visible;
  saved.pen = pen;
}

// Differs from libvterm: the restored cursor is kept on the screen.
void Terminal::restore_cursor() {
  const int old_row = row, old_col = col;
  row = std::clamp(saved.row, 0, screen.rows - 1);
  col = std::clamp(saved.col, 0, screen.cols - 1);
  cursor_visible = saved.visible;
  pen = saved.pen;
  cursor_moved_from(old_row, old_col);
}

// Neither the screen shown nor DECSCNM change.
void Terminal::reset() {
  region_top = 0;
  region_bottom = -1;
  region_left = 0;
  region_right = -1;
  app_cursor = false;
  autowrap = true;
  insert = false;
  newline = false;
  origin = false;
  lrmargin = false;
  bracketed_paste = false;
  for (int c = 0; c < screen.cols; ++c) tabstops[static_cast<std::size_t>(c)] = c % 8 == 0 ? 1 : 0;
  std::fill(screen.lineinfo.begin(), screen.lineinfo.end(), 0);
  pen = Pen{};
  for (int i = 0; i < 4; ++i) {
    charsets[i] = Charset::Utf8;
    decoders[i] = Utf8Decoder{};
  }
  gl = 0;
  single_shift = 0;
  protect = false;
  cursor_visible = true;
  row = 0;
  col = 0;
  at_phantom = false;
  erase(Rect{0, screen.rows, 0, screen.cols});
}

void Terminal::switch_screen(bool alt) {
  screen.active = alt ? 1 : 0;
  if (alt) erase(Rect{0, screen.rows, 0, screen.cols});
}

void Terminal::clamp_cursor() {
  if (origin) {
    row = std::clamp(row, region_top, bottom() - 1);
    col = std::clamp(col, left(), right() - 1);
  } else {
    row = std::clamp(row, 0, screen.rows - 1);
    col = std::clamp(col, 0, this_row_width() - 1);
  }
}

}  // namespace tovik::vt
