// SM/RM and DECSET/DECRST: each mode number's effect, through a table.
#include <algorithm>
#include <cstdint>
#include <span>

#include "vt/dispatch.hpp"

namespace tovik::vt {
namespace {

struct Mode {
  std::uint32_t number;
  void (*set)(Terminal& t, bool on);
};

void insert(Terminal& t, bool on) { t.insert = on; }    // IRM
void newline(Terminal& t, bool on) { t.newline = on; }  // LNM

constexpr Mode kAnsiModes[] = {{4, insert}, {20, newline}};

void application_cursor(Terminal& t, bool on) { t.app_cursor = on; }  // DECCKM
void reverse_video(Terminal& t, bool on) { t.global_reverse = on; }   // DECSCNM
void origin(Terminal& t, bool on) {                                    // DECOM
  const int old_row = t.row, old_col = t.col;
  t.origin = on;
  t.row = on ? t.region_top : 0;
  t.col = on ? t.left() : 0;
  t.cursor_moved_from(old_row, old_col);
}
void autowrap(Terminal& t, bool on) { t.autowrap = on; }             // DECAWM
void cursor_visible(Terminal& t, bool on) { t.cursor_visible = on; }  // DECTCEM
void left_right_margins(Terminal& t, bool on) {                       // DECLRMM
  t.lrmargin = on;
  if (on) std::fill(t.screen.lineinfo.begin(), t.screen.lineinfo.end(), 0);
}
void alternate_screen(Terminal& t, bool on) { t.switch_screen(on); }
void saved_cursor(Terminal& t, bool on) {
  if (on)
    t.save_cursor();
  else
    t.restore_cursor();
}
void alternate_screen_saving_cursor(Terminal& t, bool on) {
  t.switch_screen(on);
  saved_cursor(t, on);
}
void bracketed_paste(Terminal& t, bool on) { t.bracketed_paste = on; }

// Differs from libvterm: mode 47 switches screens like 1047 (libvterm
// ignores 47).
constexpr Mode kDecModes[] = {
    {1, application_cursor},
    {5, reverse_video},
    {6, origin},
    {7, autowrap},
    {25, cursor_visible},
    {47, alternate_screen},
    {69, left_right_margins},
    {1047, alternate_screen},
    {1048, saved_cursor},
    {1049, alternate_screen_saving_cursor},
    {2004, bracketed_paste},
};

void apply(std::span<const Mode> modes, Terminal& t, std::uint32_t number, bool on) {
  for (const Mode& m : modes)
    if (m.number == number) {
      m.set(t, on);
      return;
    }
}

// Only the first parameter counts.
After ansi_mode(Terminal& t, const Sequence& s, bool on) {
  if (!s.missing(0)) apply(kAnsiModes, t, s.arg(0), on);
  return After::kSettle;
}

// Differs from libvterm: every parameter counts (libvterm reads only the
// first).
After dec_modes(Terminal& t, const Sequence& s, bool on) {
  for (int i = 0; i < s.count; ++i)
    if (!s.missing(i)) apply(kDecModes, t, s.arg(i), on);
  return After::kSettle;
}

}  // namespace

After set_mode(Terminal& t, const Sequence& s) { return ansi_mode(t, s, true); }
After reset_mode(Terminal& t, const Sequence& s) { return ansi_mode(t, s, false); }
After set_dec_modes(Terminal& t, const Sequence& s) { return dec_modes(t, s, true); }
After reset_dec_modes(Terminal& t, const Sequence& s) { return dec_modes(t, s, false); }

}  // namespace tovik::vt
