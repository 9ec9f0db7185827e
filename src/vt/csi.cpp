// CSI sequences: one function each, found through a table by leader,
// intermediate and final byte.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vt/dispatch.hpp"

namespace tovik::vt {
namespace {

// ---- cursor ------------------------------------------------------------------

After cursor_up(Terminal& t, const Sequence& s) {  // CUU, VPB
  t.row -= s.count_arg(0);
  t.at_phantom = false;
  return After::kSettle;
}
After cursor_down(Terminal& t, const Sequence& s) {  // CUD, VPR
  t.row += s.count_arg(0);
  t.at_phantom = false;
  return After::kSettle;
}
After cursor_forward(Terminal& t, const Sequence& s) {  // CUF, HPR
  t.col += s.count_arg(0);
  t.at_phantom = false;
  return After::kSettle;
}
After cursor_back(Terminal& t, const Sequence& s) {  // CUB, HPB
  t.col -= s.count_arg(0);
  t.at_phantom = false;
  return After::kSettle;
}
After next_line(Terminal& t, const Sequence& s) {  // CNL
  t.col = 0;
  t.row += s.count_arg(0);
  t.at_phantom = false;
  return After::kSettle;
}
After previous_line(Terminal& t, const Sequence& s) {  // CPL
  t.col = 0;
  t.row -= s.count_arg(0);
  t.at_phantom = false;
  return After::kSettle;
}
After column_absolute(Terminal& t, const Sequence& s) {  // CHA, HPA
  t.col = s.arg_or(0, 1) - 1;
  t.at_phantom = false;
  return After::kSettle;
}
After row_absolute(Terminal& t, const Sequence& s) {  // VPA
  t.row = s.arg_or(0, 1) - 1;
  if (t.origin) t.row += t.region_top;
  t.at_phantom = false;
  return After::kSettle;
}
After cursor_position(Terminal& t, const Sequence& s) {  // CUP, HVP
  t.row = s.arg_or(0, 1) - 1;
  t.col = s.arg_or(1, 1) - 1;
  if (t.origin) {
    t.row += t.region_top;
    t.col += t.left();
  }
  t.at_phantom = false;
  return After::kSettle;
}
After tab_forward(Terminal& t, const Sequence& s) {  // CHT
  t.tab(s.count_arg(0), 1);
  return After::kSettle;
}
After tab_back(Terminal& t, const Sequence& s) {  // CBT
  t.tab(s.count_arg(0), -1);
  return After::kSettle;
}

// ---- erasing -----------------------------------------------------------------

After erase_display(Terminal& t, const Sequence& s, bool selective) {
  const int rows = t.screen.rows, cols = t.screen.cols;
  std::vector<std::uint8_t>& lineinfo = t.screen.lineinfo;
  switch (s.arg(0)) {
    case kArgMissing:
    case 0:
      if (cols > t.col) t.erase(Rect{t.row, t.row + 1, t.col, cols}, selective);
      for (int r = t.row + 1; r < rows; ++r) lineinfo[static_cast<std::size_t>(r)] = 0;
      if (rows > t.row + 1) t.erase(Rect{t.row + 1, rows, 0, cols}, selective);
      break;
    case 1:
      for (int r = 0; r < t.row; ++r) lineinfo[static_cast<std::size_t>(r)] = 0;
      t.erase(Rect{0, t.row, 0, cols}, selective);
      t.erase(Rect{t.row, t.row + 1, 0, t.col + 1}, selective);
      break;
    case 2:
      std::fill(lineinfo.begin(), lineinfo.end(), 0);
      t.erase(Rect{0, rows, 0, cols}, selective);
      break;
    default:
      break;
  }
  return After::kSettle;
}
After erase_in_display(Terminal& t, const Sequence& s) { return erase_display(t, s, false); }  // ED
After selective_erase_in_display(Terminal& t, const Sequence& s) { return erase_display(t, s, true); }  // DECSED

After erase_line(Terminal& t, const Sequence& s, bool selective) {
  Rect r{t.row, t.row + 1, 0, 0};
  switch (s.arg(0)) {
    case kArgMissing:
    case 0:
      r.left = t.col;
      r.right = t.this_row_width();
      break;
    case 1:
      r.right = t.col + 1;
      break;
    case 2:
      r.right = t.this_row_width();
      break;
    default:
      return After::kNothing;
  }
  if (r.right > r.left) t.erase(r, selective);
  return After::kSettle;
}
After erase_in_line(Terminal& t, const Sequence& s) { return erase_line(t, s, false); }            // EL
After selective_erase_in_line(Terminal& t, const Sequence& s) { return erase_line(t, s, true); }  // DECSEL

After erase_characters(Terminal& t, const Sequence& s) {  // ECH
  const int end = static_cast<int>(std::min<long long>(static_cast<long long>(t.col) + s.count_arg(0), t.this_row_width()));
  t.erase(Rect{t.row, t.row + 1, t.col, end});
  return After::kSettle;
}

// ---- inserting, deleting, scrolling ------------------------------------------

// The cursor's row from the cursor to the right margin, or the line's end.
Rect rest_of_row(const Terminal& t) {
  return Rect{t.row, t.row + 1, t.col, t.lrmargin ? t.right() : t.this_row_width()};
}
After insert_characters(Terminal& t, const Sequence& s) {  // ICH
  if (t.in_region()) t.scroll(rest_of_row(t), 0, -s.count_arg(0));
  return After::kSettle;
}
After delete_characters(Terminal& t, const Sequence& s) {  // DCH
  if (t.in_region()) t.scroll(rest_of_row(t), 0, s.count_arg(0));
  return After::kSettle;
}
After insert_lines(Terminal& t, const Sequence& s) {  // IL
  if (t.in_region()) t.scroll(Rect{t.row, t.bottom(), t.left(), t.right()}, -s.count_arg(0), 0);
  return After::kSettle;
}
After delete_lines(Terminal& t, const Sequence& s) {  // DL
  if (t.in_region()) t.scroll(Rect{t.row, t.bottom(), t.left(), t.right()}, s.count_arg(0), 0);
  return After::kSettle;
}
After insert_columns(Terminal& t, const Sequence& s) {  // DECIC
  if (t.in_region()) t.scroll(Rect{t.region_top, t.bottom(), t.col, t.right()}, 0, -s.count_arg(0));
  return After::kSettle;
}
After delete_columns(Terminal& t, const Sequence& s) {  // DECDC
  if (t.in_region()) t.scroll(Rect{t.region_top, t.bottom(), t.col, t.right()}, 0, s.count_arg(0));
  return After::kSettle;
}
After scroll_up(Terminal& t, const Sequence& s) {  // SU
  t.scroll(t.region(), s.count_arg(0), 0);
  return After::kSettle;
}
After scroll_down(Terminal& t, const Sequence& s) {  // SD
  t.scroll(t.region(), -s.count_arg(0), 0);
  return After::kSettle;
}

// ---- the rest ----------------------------------------------------------------

// REP. Differs from libvterm: repeating a zero-width glyph does nothing, and
// it stops where a wide glyph would no longer fit (libvterm loops forever,
// or writes past the row).
After repeat(Terminal& t, const Sequence& s) {
  const int width_here = t.this_row_width();
  const int end = static_cast<int>(std::min<long long>(static_cast<long long>(t.col) + s.count_arg(0), width_here));
  if (t.last_width > 0 && t.last_count > 0) {
    while (t.col < end && t.col + t.last_width <= t.screen.cols) {
      t.put_glyph(t.last_chars.data(), t.last_count, t.last_width, t.row, t.col);
      t.col += t.last_width;
    }
  }
  if (t.col + t.last_width >= width_here && t.autowrap) {
    t.at_phantom = true;
    return After::kKeepPhantom;
  }
  return After::kSettle;
}

After clear_tabs(Terminal& t, const Sequence& s) {  // TBC
  switch (s.arg_or(0, 0)) {
    case 0:
      if (t.col >= 0 && t.col < t.screen.cols) t.tabstops[static_cast<std::size_t>(t.col)] = 0;
      break;
    case 3:
    case 5:
      std::fill(t.tabstops.begin(), t.tabstops.end(), 0);
      break;
    case 1:
    case 2:
    case 4:
      break;
    default:
      return After::kNothing;
  }
  return After::kSettle;
}

After character_protection(Terminal& t, const Sequence& s) {  // DECSCA
  const int a = s.arg_or(0, 0);
  if (a == 0 || a == 2) t.protect = false;
  if (a == 1) t.protect = true;
  return After::kSettle;
}

After top_bottom_margins(Terminal& t, const Sequence& s) {  // DECSTBM
  const int rows = t.screen.rows;
  t.region_top = std::clamp(s.arg_or(0, 1) - 1, 0, rows);
  t.region_bottom = s.missing(1) ? -1 : static_cast<int>(s.arg(1));
  if (t.region_top == 0 && t.region_bottom == rows)
    t.region_bottom = -1;
  else
    t.region_bottom = std::min(t.region_bottom, rows);
  if (t.bottom() <= t.region_top) {
    t.region_top = 0;
    t.region_bottom = -1;
  }
  t.row = t.origin ? t.region_top : 0;
  t.col = t.origin ? t.left() : 0;
  return After::kSettle;
}

After left_right_margins(Terminal& t, const Sequence& s) {  // DECSLRM
  const int cols = t.screen.cols;
  t.region_left = std::clamp(s.arg_or(0, 1) - 1, 0, cols);
  t.region_right = s.missing(1) ? -1 : static_cast<int>(s.arg(1));
  if (t.region_left == 0 && t.region_right == cols)
    t.region_right = -1;
  else
    t.region_right = std::min(t.region_right, cols);
  if (t.region_right > -1 && t.region_right <= t.region_left) {
    t.region_left = 0;
    t.region_right = -1;
  }
  t.row = t.origin ? t.region_top : 0;
  t.col = t.origin ? t.left() : 0;
  return After::kSettle;
}

// DECSTR: the keys go back to normal mode.
After soft_reset(Terminal& t, const Sequence&) {
  t.app_cursor = false;
  return After::kNothing;
}

// Requests and settings a snapshot does not show (DA, DSR, DECRQM, DECSCUSR).
After no_effect(Terminal&, const Sequence&) { return After::kSettle; }

// ---- the table ---------------------------------------------------------------

struct Entry {
  char leader;        // 0 for none
  char intermediate;  // 0 for none
  char final_byte;
  CsiFunction run;
};

constexpr Entry kFunctions[] = {
    {0, 0, '@', insert_characters},
    {0, 0, 'A', cursor_up},
    {0, 0, 'B', cursor_down},
    {0, 0, 'C', cursor_forward},
    {0, 0, 'D', cursor_back},
    {0, 0, 'E', next_line},
    {0, 0, 'F', previous_line},
    {0, 0, 'G', column_absolute},
    {0, 0, 'H', cursor_position},
    {0, 0, 'I', tab_forward},
    {0, 0, 'J', erase_in_display},
    {'?', 0, 'J', selective_erase_in_display},
    {0, 0, 'K', erase_in_line},
    {'?', 0, 'K', selective_erase_in_line},
    {0, 0, 'L', insert_lines},
    {0, 0, 'M', delete_lines},
    {0, 0, 'P', delete_characters},
    {0, 0, 'S', scroll_up},
    {0, 0, 'T', scroll_down},
    {0, 0, 'X', erase_characters},
    {0, 0, 'Z', tab_back},
    {0, 0, '`', column_absolute},
    {0, 0, 'a', cursor_forward},
    {0, 0, 'b', repeat},
    {0, 0, 'c', no_effect},
    {'>', 0, 'c', no_effect},
    {0, 0, 'd', row_absolute},
    {0, 0, 'e', cursor_down},
    {0, 0, 'f', cursor_position},
    {0, 0, 'g', clear_tabs},
    {0, 0, 'h', set_mode},
    {'?', 0, 'h', set_dec_modes},
    {0, 0, 'j', cursor_back},
    {0, 0, 'k', cursor_up},
    {0, 0, 'l', reset_mode},
    {'?', 0, 'l', reset_dec_modes},
    {0, 0, 'm', select_graphic_rendition},
    
    {0, 0, 'n', no_effect},
    {'?', 0, 'n', no_effect},
    {0, '!', 'p', soft_reset},
    {'?', '$', 'p', no_effect},
    {0, ' ', 'q', no_effect},
    {0, '"', 'q', character_protection},
    {0, 0, 'r', top_bottom_margins},
    {0, 0, 's', left_right_margins},
    {0, '\'', '}', insert_columns},
    {0, '\'', '~', delete_columns},
};

// The leaders and intermediates a known sequence may carry, one of each at most.
constexpr char kLeaders[] = {0, '?', '>'};
constexpr char kIntermediates[] = {0, ' ', '!', '"', '$', '\''};

template <std::size_t N>
constexpr int index_of(const char (&list)[N], char c) {
  for (std::size_t i = 0; i < N; ++i)
    if (list[i] == c) return static_cast<int>(i);
  return -1;
}

constexpr std::size_t slot(int leader, int intermediate, char final_byte) {
  return (static_cast<std::size_t>(leader) * std::size(kIntermediates) + static_cast<std::size_t>(intermediate)) * 64 +
         static_cast<std::size_t>(final_byte - 0x40);
}

// Every leader, intermediate and final byte (0x40..0x7e) has its slot.
constexpr auto kTable = [] {
  std::array<CsiFunction, std::size(kLeaders) * std::size(kIntermediates) * 64> table{};
  for (const Entry& e : kFunctions)
    table[slot(index_of(kLeaders, e.leader), index_of(kIntermediates, e.intermediate), e.final_byte)] = e.run;
  return table;
}();

}  // namespace

void dispatch_csi(Terminal& t, const Sequence& s) {
  if (s.leader_len > 1 || s.intermed_len > 1) return;
  const int leader = s.leader_len == 0 ? 0 : index_of(kLeaders, s.leader[0]);
  const int intermediate = s.intermed_len == 0 ? 0 : index_of(kIntermediates, s.intermed[0]);
  if (leader < 0 || intermediate < 0) return;
  const CsiFunction run = kTable[slot(leader, intermediate, s.command)];
  if (run == nullptr) return;
  const int old_row = t.row, old_col = t.col;
  const After after = run(t, s);
  if (after == After::kNothing) return;
  t.clamp_cursor();
  if (after == After::kSettle) t.cursor_moved_from(old_row, old_col);
}

}  // namespace tovik::vt
