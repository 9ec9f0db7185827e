#pragma once
// The C0 and C1 control characters; a line feed or carriage return ends
// almost every line, so this stays inline in the byte loop.

#include <cstddef>
#include <cstdint>

#include "vt/terminal.hpp"

namespace tovik::vt {

inline void execute_control(Terminal& t, std::uint8_t c) {
  const int old_row = t.row, old_col = t.col;
  switch (c) {
    case 0x08:  // BS
      if (t.col > 0) --t.col;
      break;
    case 0x09:  // HT
      t.tab(1, 1);
      break;
    case 0x0a:  // LF, VT, FF
    case 0x0b:
    case 0x0c:
      t.linefeed();
      if (t.newline) t.col = 0;
      break;
    case 0x0d:  // CR
      t.col = 0;
      break;
    case 0x0e:  // SO
      t.gl = 1;
      break;
    case 0x0f:  // SI
      t.gl = 0;
      break;
    case 0x84:  // IND
      t.linefeed();
      break;
    case 0x85:  // NEL
      t.linefeed();
      t.col = 0;
      break;
    case 0x88:  // HTS
      if (t.col >= 0 && t.col < t.screen.cols) t.tabstops[static_cast<std::size_t>(t.col)] = 1;
      break;
    case 0x8d:  // RI
      t.reverse_index();
      break;
    case 0x8e:  // SS2
      t.single_shift = 2;
      break;
    case 0x8f:  // SS3
      t.single_shift = 3;
      break;
    default:
      return;
  }
  t.cursor_moved_from(old_row, old_col);
}

}  // namespace tovik::vt
