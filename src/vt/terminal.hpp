#pragma once
// The terminal's state over its screen: cursor, margins, modes, pen and
// character sets, and the cursor moves the control functions are made of.

#include <array>
#include <cstdint>
#include <vector>

#include "vt/charsets.hpp"
#include "vt/grid.hpp"
#include "vt/screen.hpp"
#include "vt/utf8_decoder.hpp"

namespace tovik::vt {

struct Terminal {
  Screen screen;

  // Cursor and margins; a right or bottom margin of -1 is the screen's edge.
  int row = 0, col = 0;
  bool at_phantom = false;  // past the last column: the next glyph wraps first
  int region_top = 0, region_bottom = -1, region_left = 0, region_right = -1;

  // Modes.
  bool app_cursor = false, autowrap = true, insert = false, newline = false, origin = false;
  bool lrmargin = false, bracketed_paste = false, cursor_visible = true, global_reverse = false;
  bool protect = false;
  Pen pen;
  struct Saved {
    int row = 0, col = 0;
    bool visible = false;
    Pen pen;
  } saved;
  std::vector<std::uint8_t> tabstops;

  // Character sets and decoders; index 4 decodes text that starts with a byte >= 0x80.
  Charset charsets[4] = {Charset::Utf8, Charset::Utf8, Charset::Utf8, Charset::Utf8};
  Utf8Decoder decoders[5];
  int gl = 0;
  int single_shift = 0;

  // The glyph last written, for combining marks and REP.
  std::array<std::uint32_t, kMaxChars> last_chars{};
  int last_count = 0;
  int last_width = 0;
  int last_row = 0, last_col = 0;

  // The text run in progress: which decoder it uses, whether a glyph was seen.
  bool in_run = false;
  int run_decoder = 0;
  bool run_gr = false;
  bool run_table = false;
  bool run_single = false;
  bool run_has_glyph = false;

  Terminal(int r, int c);

  int this_row_width() const { return screen.row_width(row); }
  int bottom() const { return region_bottom > -1 ? region_bottom : screen.rows; }
  int left() const { return lrmargin ? region_left : 0; }
  int right() const { return lrmargin && region_right > -1 ? region_right : screen.cols; }
  Rect region() const { return Rect{region_top, bottom(), left(), right()}; }
  bool in_region() const { return row >= region_top && row < bottom() && col >= left() && col < right(); }

  // A new glyph's look: the pen, protected while DECSCA says so.
  Cell pen_cell() const {
    return Cell{0, pen.fg, pen.bg, static_cast<std::uint8_t>(pen.attrs | (protect ? kProtected : 0))};
  }
  void put_glyph(const std::uint32_t* chars, int count, int width, int r, int c) {
    screen.put_glyph(chars, count, width, r, c, pen_cell());
  }
  void erase(Rect r, bool selective = false) { screen.erase(r, blank(pen), selective); }
  void scroll(Rect r, int down, int rightward) { screen.scroll(r, down, rightward, blank(pen)); }

  void linefeed() {
    if (row == bottom() - 1)
      scroll(region(), 1, 0);
    else if (row < screen.rows - 1)
      ++row;
  }
  void cursor_moved_from(int old_row, int old_col) {
    if (row != old_row || col != old_col) at_phantom = false;
  }

  void reverse_index();
  void tab(int count, int direction);
  void save_cursor();
  void restore_cursor();
  void reset();
  void switch_screen(bool alt);
  // Back onto the screen, or into the margins in origin mode.
  void clamp_cursor();
  void resize(int new_rows, int new_cols);

 private:
  int scroll_to_fit(int new_rows);
  void fit_margins();
};

}  // namespace tovik::vt
