// Escape sequences other than CSI: one function each, found through a table.
#include <cstdint>

#include "vt/dispatch.hpp"

namespace tovik::vt {
namespace {

using EscFunction = void (*)(Terminal& t, char intermediate, char final_byte);

void save_cursor(Terminal& t, char, char) { t.save_cursor(); }        // DECSC
void restore_cursor(Terminal& t, char, char) { t.restore_cursor(); }  // DECRC
void reset(Terminal& t, char, char) { t.reset(); }                    // RIS
void locking_shift_2(Terminal& t, char, char) { t.gl = 2; }           // LS2
void locking_shift_3(Terminal& t, char, char) { t.gl = 3; }           // LS3

// With left and right margins on, lines keep their size.
void line_size(Terminal& t, int dwl, int dhl) {
  if (!t.lrmargin) t.screen.set_lineinfo(t.row, dwl, dhl, blank(t.pen));
}
void double_height_top(Terminal& t, char, char) { line_size(t, 1, 1); }     // DECDHL
void double_height_bottom(Terminal& t, char, char) { line_size(t, 1, 2); }  // DECDHL
void single_width(Terminal& t, char, char) { line_size(t, 0, 0); }          // DECSWL
void double_width(Terminal& t, char, char) { line_size(t, 1, 0); }          // DECDWL

// DECALN
void screen_alignment(Terminal& t, char, char) {
  const std::uint32_t e = 'E';
  for (int r = 0; r < t.screen.rows; ++r)
    for (int c = 0; c < t.screen.row_width(r); ++c) t.put_glyph(&e, 1, 1, r, c);
}

// SCS: G0 to G3 by the intermediate.
void designate(Terminal& t, char intermediate, char final_byte) {
  Charset& set = t.charsets[intermediate - '('];
  if (final_byte == '0')
    set = Charset::DecGraphics;
  else if (final_byte == 'A')
    set = Charset::Uk;
  else if (final_byte == 'B')
    set = Charset::Ascii;
}

struct Entry {
  char intermediate;  // 0 for none
  char final_byte;    // 0 for any
  EscFunction run;
};

constexpr Entry kFunctions[] = {
    {0, '7', save_cursor},
    {0, '8', restore_cursor},
    {0, 'c', reset},
    {0, 'n', locking_shift_2},
    {0, 'o', locking_shift_3},
    {'#', '3', double_height_top},
    {'#', '4', double_height_bottom},
    {'#', '5', single_width},
    {'#', '6', double_width},
    {'#', '8', screen_alignment},
    {'(', 0, designate},
    {')', 0, designate},
    {'*', 0, designate},
    {'+', 0, designate},
};

}  // namespace

void dispatch_escape(Terminal& t, char intermediate, char final_byte) {
  for (const Entry& e : kFunctions)
    if (e.intermediate == intermediate && (e.final_byte == 0 || e.final_byte == final_byte)) {
      e.run(t, intermediate, final_byte);
      return;
    }
}

}  // namespace tovik::vt
