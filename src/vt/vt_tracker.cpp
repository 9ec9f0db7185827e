#include "vt/vt_tracker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "vt/glyph_width.hpp"
#include "vt/grid.hpp"
#include "vt/parser.hpp"
#include "vt/utf8_decoder.hpp"

// Our own screen model. It follows the behaviour of libvterm 0.1.4 (which the
// tests use as an oracle) cell for cell, with these deliberate differences:
//  1. Output is decoded as one stream: where a read splits a UTF-8 sequence
//     or separates a combining mark from its base character does not matter.
//     libvterm restarts its decoder and its combining logic at every write.
//  2. Cell widths and UTF-8: see glyph_width.hpp and utf8_decoder.hpp.
//  3. CSI parameters: see parser.hpp. libvterm also reads parameters of an
//     earlier sequence for a trailing SGR 38 or 48, which we ignore.
//  4. REP of a zero-width glyph does nothing, and REP stops where a wide glyph
//     would no longer fit (libvterm loops forever, or writes past the row).
//  5. DECSET/DECRST act on every parameter, and mode 47 switches screens like
//     1047 (libvterm reads only the first parameter and ignores 47).
//  6. After a resize and on restoring a saved cursor the cursor is kept on
//     the screen, and a scroll region that no longer fits is reset.
namespace tovik::vt {
namespace {

enum class Charset : std::uint8_t { Utf8, Ascii, DecGraphics, Uk };

// The VT100 special graphics set, for 0x60..0x7e.
constexpr std::uint16_t kDecGraphics[31] = {0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1,
                                            0x2424, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba,
                                            0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534, 0x252c,
                                            0x2502, 0x2a7d, 0x2a7e, 0x03c0, 0x2260, 0x00a3, 0x00b7};

}  // namespace

struct VtTracker::Model {
  int rows = 0;
  int cols = 0;
  Grid grids[2];
  int active = 0;  // 1 while the alternate screen is shown
  std::vector<std::array<std::uint32_t, kMaxChars>> clusters;
  std::vector<std::uint8_t> lineinfo;  // bit 0: double width, bits 1-2: double height
  std::vector<std::uint8_t> tabstops;
  std::vector<Cell> blanks;  // see blank_run

  // Cursor and modes.
  int row = 0, col = 0;
  bool at_phantom = false;
  int region_top = 0, region_bottom = -1, region_left = 0, region_right = -1;
  bool app_cursor = false, autowrap = true, insert = false, newline = false, origin = false;
  bool lrmargin = false, bracketed_paste = false, cursor_visible = true, global_reverse = false;
  bool protect = false;
  Pen pen;
  struct Saved {
    int row = 0, col = 0;
    bool visible = false;
    Pen pen;
  } saved;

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

  Parser parser;
  // The text run in progress: which decoder it uses, whether a glyph was seen.
  bool in_run = false;
  int run_decoder = 0;
  bool run_gr = false;
  bool run_table = false;
  bool run_single = false;
  bool run_has_glyph = false;

  Model(int r, int c) {
    rows = r;
    cols = c;
    grids[0].init(r, c, pen);
    grids[1].init(r, c, pen);
    lineinfo.assign(static_cast<std::size_t>(r), 0);
    tabstops.assign(static_cast<std::size_t>(c), 0);
    reset(true);
  }

  Grid& grid() { return grids[active]; }
  const Grid& grid() const { return grids[active]; }

  int row_width(int r) const {
    return r >= 0 && r < rows && (lineinfo[static_cast<std::size_t>(r)] & 1) != 0 ? cols / 2 : cols;
  }
  int this_row_width() const { return row_width(row); }
  int bottom() const { return region_bottom > -1 ? region_bottom : rows; }
  int left() const { return lrmargin ? region_left : 0; }
  int right() const { return lrmargin && region_right > -1 ? region_right : cols; }

  // ---- cells ---------------------------------------------------------------

  std::uint32_t store_chars(const std::uint32_t* chars, int count) {
    if (count <= 1) return chars[0];
    if (clusters.size() >= 0x10000 && clusters.size() > static_cast<std::size_t>(rows) * cols * 4) collect_clusters();
    std::array<std::uint32_t, kMaxChars> entry{};
    std::copy_n(chars, std::min(count, kMaxChars), entry.begin());
    clusters.push_back(entry);
    return kCluster | static_cast<std::uint32_t>(clusters.size() - 1);
  }

  // Drops cluster entries no cell refers to any more.
  void collect_clusters() {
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

  void put_glyph(const std::uint32_t* chars, int count, int width, int r, int c) {
    if (r < 0 || r >= rows || c < 0 || c >= cols) return;
    Cell* line = grid().row_upto(r, std::min(c + std::max(width, 1), cols));
    line[c] = Cell{store_chars(chars, count), pen.fg, pen.bg,
                   static_cast<std::uint8_t>(pen.attrs | (protect ? kProtected : 0))};
    for (int i = 1; i < width && c + i < cols; ++i) line[c + i].ch = kTail;
  }

  // At least `n` cells of `b`, kept for the next erase with the same pen.
  const Cell* blank_run(const Cell& b, int n) {
    const auto same = [](const Cell& x, const Cell& y) {
      return x.ch == y.ch && x.fg == y.fg && x.bg == y.bg && x.attrs == y.attrs;
    };
    if (blanks.size() < static_cast<std::size_t>(n) || !same(blanks.front(), b))
      blanks.assign(static_cast<std::size_t>(std::max(n, cols)), b);
    return blanks.data();
  }

  void erase(Rect r, bool selective = false) {
    const Cell b = blank(pen);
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

  void scroll(Rect r, int down, int rightward) {
    if (down == 0 && rightward == 0) return;
    const int height = r.bottom - r.top;
    const int width = r.right - r.left;
    if (height <= 0 || width <= 0) return;
    down = std::clamp(down, -height, height);
    rightward = std::clamp(rightward, -width, width);

    if (r.left == 0 && r.right == cols && rightward == 0) {
      const int keep = height - std::abs(down);
      if (keep > 0) {
        std::uint8_t* li = lineinfo.data();
        if (down > 0)
          std::memmove(li + r.top, li + r.top + down, static_cast<std::size_t>(keep));
        else
          std::memmove(li + r.top - down, li + r.top, static_cast<std::size_t>(keep));
      }
    }

    if (std::abs(down) >= height || std::abs(rightward) >= width) {
      erase(r);
      return;
    }
    Grid& g = grid();
    if (rightward == 0 && r.left == 0 && r.right == cols) {
      auto first = g.rows.begin() + r.top;
      auto last = g.rows.begin() + r.bottom;
      if (down > 0)
        std::rotate(first, first + down, last);
      else
        std::rotate(first, last + down, last);
    } else if (rightward == 0) {
      const std::size_t n = static_cast<std::size_t>(width);
      if (down > 0) {
        for (int y = r.top; y < r.bottom - down; ++y)
          std::memmove(g.row(y) + r.left, g.row(y + down) + r.left, n * sizeof(Cell));
      } else {
        for (int y = r.bottom - 1; y >= r.top - down; --y)
          std::memmove(g.row(y) + r.left, g.row(y + down) + r.left, n * sizeof(Cell));
      }
    } else {
      const std::size_t n = static_cast<std::size_t>(width - std::abs(rightward));
      for (int y = r.top; y < r.bottom; ++y) {
        Cell* line = g.row(y);
        if (rightward > 0)
          std::memmove(line + r.left, line + r.left + rightward, n * sizeof(Cell));
        else
          std::memmove(line + r.left - rightward, line + r.left, n * sizeof(Cell));
      }
    }
    Rect vacated = r;
    if (down > 0)
      vacated.top = r.bottom - down;
    else if (down < 0)
      vacated.bottom = r.top - down;
    if (rightward > 0)
      vacated.left = r.right - rightward;
    else if (rightward < 0)
      vacated.right = r.left - rightward;
    erase(vacated);
  }

  Rect region() const { return Rect{region_top, bottom(), left(), right()}; }

  void linefeed() {
    if (row == bottom() - 1)
      scroll(region(), 1, 0);
    else if (row < rows - 1)
      ++row;
  }

  void set_lineinfo(int r, int dwl, int dhl) {
    std::uint8_t& info = lineinfo[static_cast<std::size_t>(r)];
    std::uint8_t next = info;
    if (dwl >= 0) next = static_cast<std::uint8_t>((next & ~1u) | (dwl ? 1u : 0u));
    if (dhl >= 0) next = static_cast<std::uint8_t>((next & 1u) | (dhl << 1));
    if (next != info && (next & 1) != 0) erase(Rect{r, r + 1, cols / 2, cols});
    info = next;
  }

  // ---- glyphs --------------------------------------------------------------

  void remember(const std::uint32_t* chars, int count, int width, int r, int c) {
    last_count = std::min(count, kMaxChars);
    std::copy_n(chars, last_count, last_chars.begin());
    last_width = width;
    last_row = r;
    last_col = c;
  }

  // One new glyph at the cursor, wrapping first when it does not fit.
  void glyph(std::uint32_t cp, int width) {
    if (at_phantom || col + width > this_row_width()) {
      linefeed();
      col = 0;
      at_phantom = false;
    }
    if (insert) scroll(Rect{row, row + 1, col, this_row_width()}, 0, -1);
    put_glyph(&cp, 1, width, row, col);
    remember(&cp, 1, width, row, col);
    if (col + width >= this_row_width()) {
      if (autowrap) at_phantom = true;
    } else {
      col += width;
    }
  }

  // A combining mark joins the glyph written last.
  void combine(std::uint32_t cp) {
    if (last_count < kMaxChars) last_chars[static_cast<std::size_t>(last_count)] = cp;
    last_count = std::min(last_count + 1, kMaxChars);
    put_glyph(last_chars.data(), last_count, last_width, last_row, last_col);
  }

  void codepoint(std::uint32_t cp) {
    const int width = glyph_width(cp);
    if (width == 0) {
      if (run_has_glyph || (row == last_row && col == last_col + last_width)) {
        run_has_glyph = true;
        combine(cp);
        return;
      }
    }
    run_has_glyph = true;
    glyph(cp, width);
  }

  // Printable ASCII written straight into the row.
  void ascii_run(const std::uint8_t* p, std::size_t n) {
    run_has_glyph = true;
    while (n > 0) {
      if (at_phantom || col + 1 > this_row_width()) {
        linefeed();
        col = 0;
        at_phantom = false;
      }
      const int width_here = this_row_width();
      if (insert) {
        glyph(*p, 1);
        ++p;
        --n;
        continue;
      }
      const std::size_t room = static_cast<std::size_t>(width_here - col);
      std::size_t take = std::min(n, room);
      if (row >= 0 && row < rows) {
        Cell* line = grid().row_overwrite(row, col, col + static_cast<int>(take)) + col;
        const Cell proto{0, pen.fg, pen.bg, static_cast<std::uint8_t>(pen.attrs | (protect ? kProtected : 0))};
        write_text(line, p, take, proto);
      }
      if (take == room && !autowrap && n > take) {
        // Without wraparound the rest lands on the last column in turn.
        take = n;
        if (row >= 0 && row < rows) grid().row(row)[width_here - 1].ch = p[n - 1];
      }
      const std::uint32_t last = p[take - 1];
      const int last_at = col + static_cast<int>(std::min(take, room)) - 1;
      remember(&last, 1, 1, row, last_at);
      if (last_at + 1 >= width_here) {
        col = last_at;
        if (autowrap) at_phantom = true;
      } else {
        col = last_at + 1;
      }
      p += take;
      n -= take;
    }
  }

  // ---- decoding ------------------------------------------------------------

  void end_text() { in_run = false; }

  void start_run(std::uint8_t first) {
    in_run = true;
    run_has_glyph = false;
    run_single = single_shift != 0;
    if (single_shift != 0)
      run_decoder = single_shift;
    else if (first < 0x80)
      run_decoder = gl;
    else
      run_decoder = 4;
    run_table = run_decoder < 4 && charsets[run_decoder] != Charset::Utf8;
    run_gr = (first & 0x80) != 0;
  }

  void emit(std::uint32_t cp) {
    if (run_single) single_shift = 0;
    codepoint(cp);
  }

  // Returns false when the byte ends the run without being used.
  bool decode(std::uint8_t b) {
    if (run_table) {
      const std::uint8_t c = static_cast<std::uint8_t>(b ^ (run_gr ? 0x80 : 0));
      if (c < 0x20 || c >= 0x7f) return false;
      std::uint32_t cp = c;
      const Charset set = charsets[run_decoder];
      if (set == Charset::DecGraphics && c >= 0x60)
        cp = kDecGraphics[c - 0x60];
      else if (set == Charset::Uk && c == 0x23)
        cp = 0xa3;
      emit(cp);
      return true;
    }
    decoders[run_decoder].feed(b, [this](std::uint32_t cp) { emit(cp); });
    return true;
  }

  // The end of the run of printable ASCII (0x20..0x7e) that starts at `i`.
  // Eight bytes at a time: a word has a byte below 0x20 or above 0x7e when
  // one of the two classic "has less / has more" bit tricks says so.
  static std::size_t printable_end(const std::uint8_t* p, std::size_t i, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
      const std::uint64_t above = ((w + kOnes * (0x7f - 0x7e)) | w) & kHigh;
      if ((below | above) != 0) break;
    }
    while (i < n && p[i] >= 0x20 && p[i] < 0x7f) ++i;
    return i;
  }

  // Text bytes from p; returns how many were used (at least 1).
  std::size_t text(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      const std::uint8_t b = p[i];
      if (b < 0x20 || b == 0x7f) break;
      const bool starts = !in_run;
      if (starts) start_run(b);
      if (!run_table && !run_single && b >= 0x20 && b < 0x7f && decoders[run_decoder].remaining == 0) {
        const std::size_t j = printable_end(p, i + 1, n);
        ascii_run(p + i, j - i);
        i = j;
        continue;
      }
      const bool single = run_single;
      if (!decode(b)) {
        end_text();
        if (starts) ++i;  // a byte the run's set cannot show is dropped
        continue;         // otherwise it starts the next run
      }
      ++i;
      if (single && single_shift == 0) end_text();
    }
    return i;
  }

  // ---- controls and sequences ---------------------------------------------

  void cursor_moved_from(int old_row, int old_col) {
    if (row != old_row || col != old_col) at_phantom = false;
  }

  void tab(int count, int direction) {
    while (count > 0) {
      if (direction > 0) {
        if (col >= this_row_width() - 1) return;
        ++col;
      } else {
        if (col < 1) return;
        --col;
      }
      if (col >= 0 && col < cols && tabstops[static_cast<std::size_t>(col)] != 0) --count;
    }
  }

  void reverse_index() {
    if (row == region_top)
      scroll(region(), -1, 0);
    else if (row > 0)
      --row;
  }

  void control(std::uint8_t c) {
    const int old_row = row, old_col = col;
    switch (c) {
      case 0x08:
        if (col > 0) --col;
        break;
      case 0x09:
        tab(1, 1);
        break;
      case 0x0a:
      case 0x0b:
      case 0x0c:
        linefeed();
        if (newline) col = 0;
        break;
      case 0x0d:
        col = 0;
        break;
      case 0x0e:
        gl = 1;
        break;
      case 0x0f:
        gl = 0;
        break;
      case 0x84:
        linefeed();
        break;
      case 0x85:
        linefeed();
        col = 0;
        break;
      case 0x88:
        if (col >= 0 && col < cols) tabstops[static_cast<std::size_t>(col)] = 1;
        break;
      case 0x8d:
        reverse_index();
        break;
      case 0x8e:
        single_shift = 2;
        break;
      case 0x8f:
        single_shift = 3;
        break;
      default:
        return;
    }
    cursor_moved_from(old_row, old_col);
  }

  void save_cursor() {
    saved.row = row;
    saved.col = col;
    saved.visible = cursor_visible;
    saved.pen = pen;
  }

  void restore_cursor() {
    const int old_row = row, old_col = col;
    row = std::clamp(saved.row, 0, rows - 1);
    col = std::clamp(saved.col, 0, cols - 1);
    cursor_visible = saved.visible;
    pen = saved.pen;
    cursor_moved_from(old_row, old_col);
  }

  void reset(bool hard) {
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
    for (int c = 0; c < cols; ++c) tabstops[static_cast<std::size_t>(c)] = c % 8 == 0 ? 1 : 0;
    std::fill(lineinfo.begin(), lineinfo.end(), 0);
    pen = Pen{};
    for (int i = 0; i < 4; ++i) {
      charsets[i] = Charset::Utf8;
      decoders[i] = Utf8Decoder{};
    }
    gl = 0;
    single_shift = 0;
    protect = false;
    cursor_visible = true;
    if (hard) {
      row = 0;
      col = 0;
      at_phantom = false;
      erase(Rect{0, rows, 0, cols});
    }
  }

  void switch_screen(bool alt) {
    active = alt ? 1 : 0;
    if (alt) erase(Rect{0, rows, 0, cols});
  }

  void set_dec_mode(std::uint32_t mode, bool on) {
    switch (mode) {
      case 1:
        app_cursor = on;
        break;
      case 5:
        global_reverse = on;
        break;
      case 6: {
        const int old_row = row, old_col = col;
        origin = on;
        row = on ? region_top : 0;
        col = on ? left() : 0;
        cursor_moved_from(old_row, old_col);
        break;
      }
      case 7:
        autowrap = on;
        break;
      case 25:
        cursor_visible = on;
        break;
      case 69:
        lrmargin = on;
        if (on) std::fill(lineinfo.begin(), lineinfo.end(), 0);
        break;
      case 47:
      case 1047:
        switch_screen(on);
        break;
      case 1048:
        if (on)
          save_cursor();
        else
          restore_cursor();
        break;
      case 1049:
        switch_screen(on);
        if (on)
          save_cursor();
        else
          restore_cursor();
        break;
      case 2004:
        bracketed_paste = on;
        break;
      default:
        break;
    }
  }

  void escape(char intermediate, char final_byte) {
    const char first = intermediate != 0 ? intermediate : final_byte;
    const char second = final_byte;
    if (intermediate != 0) {
      if (first == '#') {
        if (lrmargin && second != '8') return;
        switch (second) {
          case '3':
            set_lineinfo(row, 1, 1);
            break;
          case '4':
            set_lineinfo(row, 1, 2);
            break;
          case '5':
            set_lineinfo(row, 0, 0);
            break;
          case '6':
            set_lineinfo(row, 1, 0);
            break;
          case '8': {
            const std::uint32_t e = 'E';
            for (int r = 0; r < rows; ++r)
              for (int c = 0; c < row_width(r); ++c) put_glyph(&e, 1, 1, r, c);
            break;
          }
          default:
            break;
        }
      } else if (first >= '(' && first <= '+') {
        const int set = first - '(';
        if (second == '0')
          charsets[set] = Charset::DecGraphics;
        else if (second == 'A')
          charsets[set] = Charset::Uk;
        else if (second == 'B')
          charsets[set] = Charset::Ascii;
      }
      return;
    }
    switch (first) {
      case '7':
        save_cursor();
        break;
      case '8':
        restore_cursor();
        break;
      case 'c':
        reset(true);
        break;
      case 'n':
        gl = 2;
        break;
      case 'o':
        gl = 3;
        break;
      default:
        break;
    }
  }

  bool in_region() const {
    return row >= region_top && row < bottom() && col >= left() && col < right();
  }

  // Returns how many parameters an extended colour used, and sets it.
  int colour(const Sequence& s, int at, std::uint16_t& target) {
    if (at >= s.count) return 0;
    const std::uint32_t palette = s.arg(at);
    const int rest = s.count - at - 1;
    if (palette == 2) {
      if (rest < 3) return rest;
      target = kDefaultColour;
      return 3;
    }
    if (palette == 5) {
      if (rest == 0) return 0;
      if (!s.missing(at + 1)) target = static_cast<std::uint16_t>(s.arg(at + 1) & 0xff);
      return 1;
    }
    return 0;
  }

  void sgr(const Sequence& s) {
    int i = 0;
    while (i < s.count) {
      const std::uint32_t a = s.arg(i);
      switch (a) {
        case kArgMissing:
        case 0:
          pen = Pen{};
          break;
        case 1:
          pen.attrs |= kBold;
          break;
        case 3:
          pen.attrs |= kItalic;
          break;
        case 4:
          pen.attrs |= kUnderline;
          if (s.has_more(i)) {
            ++i;
            if (s.arg(i) == 0) pen.attrs &= static_cast<std::uint8_t>(~kUnderline);
          }
          break;
        case 7:
          pen.attrs |= kReverse;
          break;
        case 21:
          pen.attrs |= kUnderline;
          break;
        case 22:
          pen.attrs &= static_cast<std::uint8_t>(~kBold);
          break;
        case 23:
          pen.attrs &= static_cast<std::uint8_t>(~kItalic);
          break;
        case 24:
          pen.attrs &= static_cast<std::uint8_t>(~kUnderline);
          break;
        case 27:
          pen.attrs &= static_cast<std::uint8_t>(~kReverse);
          break;
        case 30: case 31: case 32: case 33: case 34: case 35: case 36: case 37:
          pen.fg = static_cast<std::uint16_t>(a - 30);
          break;
        case 38:
          i += colour(s, i + 1, pen.fg) + (i + 1 < s.count ? 1 : 0);
          break;
        case 39:
          pen.fg = kDefaultColour;
          break;
        case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47:
          pen.bg = static_cast<std::uint16_t>(a - 40);
          break;
        case 48:
          i += colour(s, i + 1, pen.bg) + (i + 1 < s.count ? 1 : 0);
          break;
        case 49:
          pen.bg = kDefaultColour;
          break;
        case 90: case 91: case 92: case 93: case 94: case 95: case 96: case 97:
          pen.fg = static_cast<std::uint16_t>(a - 90 + 8);
          break;
        case 100: case 101: case 102: case 103: case 104: case 105: case 106: case 107:
          pen.bg = static_cast<std::uint16_t>(a - 100 + 8);
          break;
        default:
          break;
      }
      while (i < s.count && s.has_more(i++)) {
      }
    }
  }

  void csi(const Sequence& s) {
    const char command = s.command;
    const int leader_len = s.leader_len;
    const char* leader = s.leader;
    const int intermed_len = s.intermed_len;
    const char* intermed = s.intermed;
    int leader_byte = 0;
    if (leader_len > 0) {
      if (leader_len > 1) return;
      if (leader[0] != '?' && leader[0] != '>') return;
      leader_byte = leader[0];
    }
    int intermed_byte = 0;
    if (intermed_len > 0) {
      if (intermed_len == 1 && intermed[0] == '!' && command == 'p' && leader_byte == 0) {
        app_cursor = false;  // DECSTR: the keys go back to normal mode
        return;
      }
      if (intermed_len > 1) return;
      if (intermed[0] != ' ' && intermed[0] != '"' && intermed[0] != '$' && intermed[0] != '\'') return;
      intermed_byte = intermed[0];
    }

    const int old_row = row, old_col = col;
    bool cancel_phantom = true;
    const int key = intermed_byte << 16 | leader_byte << 8 | static_cast<unsigned char>(command);
    switch (key) {
      case '@':
        if (!in_region()) break;
        scroll(Rect{row, row + 1, col, lrmargin ? right() : this_row_width()}, 0, -s.count_arg(0));
        break;
      case 'A':
        row -= s.count_arg(0);
        at_phantom = false;
        break;
      case 'B':
        row += s.count_arg(0);
        at_phantom = false;
        break;
      case 'C':
        col += s.count_arg(0);
        at_phantom = false;
        break;
      case 'D':
        col -= s.count_arg(0);
        at_phantom = false;
        break;
      case 'E':
        col = 0;
        row += s.count_arg(0);
        at_phantom = false;
        break;
      case 'F':
        col = 0;
        row -= s.count_arg(0);
        at_phantom = false;
        break;
      case 'G':
        col = s.arg_or(0, 1) - 1;
        at_phantom = false;
        break;
      case 'H':
      case 'f':
        row = s.arg_or(0, 1) - 1;
        col = s.arg_or(1, 1) - 1;
        if (origin) {
          row += region_top;
          col += left();
        }
        at_phantom = false;
        break;
      case 'I':
        tab(s.count_arg(0), 1);
        break;
      case 'J':
      case '?' << 8 | 'J': {
        const bool selective = leader_byte == '?';
        switch (s.arg(0)) {
          case kArgMissing:
          case 0:
            if (cols > col) erase(Rect{row, row + 1, col, cols}, selective);
            for (int r = row + 1; r < rows; ++r) lineinfo[static_cast<std::size_t>(r)] = 0;
            if (rows > row + 1) erase(Rect{row + 1, rows, 0, cols}, selective);
            break;
          case 1:
            for (int r = 0; r < row; ++r) lineinfo[static_cast<std::size_t>(r)] = 0;
            erase(Rect{0, row, 0, cols}, selective);
            erase(Rect{row, row + 1, 0, col + 1}, selective);
            break;
          case 2:
            std::fill(lineinfo.begin(), lineinfo.end(), 0);
            erase(Rect{0, rows, 0, cols}, selective);
            break;
          default:
            break;
        }
        break;
      }
      case 'K':
      case '?' << 8 | 'K': {
        const bool selective = leader_byte == '?';
        Rect r{row, row + 1, 0, 0};
        switch (s.arg(0)) {
          case kArgMissing:
          case 0:
            r.left = col;
            r.right = this_row_width();
            break;
          case 1:
            r.right = col + 1;
            break;
          case 2:
            r.right = this_row_width();
            break;
          default:
            return;
        }
        if (r.right > r.left) erase(r, selective);
        break;
      }
      case 'L':
        if (!in_region()) break;
        scroll(Rect{row, bottom(), left(), right()}, -s.count_arg(0), 0);
        break;
      case 'M':
        if (!in_region()) break;
        scroll(Rect{row, bottom(), left(), right()}, s.count_arg(0), 0);
        break;
      case 'P':
        if (!in_region()) break;
        scroll(Rect{row, row + 1, col, lrmargin ? right() : this_row_width()}, 0, s.count_arg(0));
        break;
      case 'S':
        scroll(region(), s.count_arg(0), 0);
        break;
      case 'T':
        scroll(region(), -s.count_arg(0), 0);
        break;
      case 'X': {
        const int end = static_cast<int>(std::min<long long>(static_cast<long long>(col) + s.count_arg(0), this_row_width()));
        erase(Rect{row, row + 1, col, end});
        break;
      }
      case 'Z':
        tab(s.count_arg(0), -1);
        break;
      case '`':
        col = s.arg_or(0, 1) - 1;
        at_phantom = false;
        break;
      case 'a':
        col += s.count_arg(0);
        at_phantom = false;
        break;
      case 'b': {
        const int width_here = this_row_width();
        const int end = static_cast<int>(std::min<long long>(static_cast<long long>(col) + s.count_arg(0), width_here));
        if (last_width > 0 && last_count > 0) {
          while (col < end && col + last_width <= cols) {
            put_glyph(last_chars.data(), last_count, last_width, row, col);
            col += last_width;
          }
        }
        if (col + last_width >= width_here && autowrap) {
          at_phantom = true;
          cancel_phantom = false;
        }
        break;
      }
      case 'c':
      case '>' << 8 | 'c':
        break;
      case 'd':
        row = s.arg_or(0, 1) - 1;
        if (origin) row += region_top;
        at_phantom = false;
        break;
      case 'e':
        row += s.count_arg(0);
        at_phantom = false;
        break;
      case 'g':
        switch (s.arg_or(0, 0)) {
          case 0:
            if (col >= 0 && col < cols) tabstops[static_cast<std::size_t>(col)] = 0;
            break;
          case 3:
          case 5:
            std::fill(tabstops.begin(), tabstops.end(), 0);
            break;
          case 1:
          case 2:
          case 4:
            break;
          default:
            return;
        }
        break;
      case 'h':
      case 'l':
        if (!s.missing(0)) {
          const bool on = command == 'h';
          if (s.arg(0) == 4) insert = on;
          if (s.arg(0) == 20) newline = on;
        }
        break;
      case '?' << 8 | 'h':
      case '?' << 8 | 'l':
        for (int i = 0; i < s.count; ++i)
          if (!s.missing(i)) set_dec_mode(s.arg(i), command == 'h');
        break;
      case 'j':
        col -= s.count_arg(0);
        at_phantom = false;
        break;
      case 'k':
        row -= s.count_arg(0);
        at_phantom = false;
        break;
      case 'm':
        sgr(s);
        break;
      case 'n':
      case '?' << 8 | 'n':
        break;
      case '?' << 8 | '$' << 16 | 'p':
        break;
      case ' ' << 16 | 'q':
        break;
      case '"' << 16 | 'q':
        switch (s.arg_or(0, 0)) {
          case 0:
          case 2:
            protect = false;
            break;
          case 1:
            protect = true;
            break;
          default:
            break;
        }
        break;
      case 'r': {
        region_top = std::clamp(s.arg_or(0, 1) - 1, 0, rows);
        region_bottom = s.missing(1) ? -1 : static_cast<int>(s.arg(1));
        if (region_top == 0 && region_bottom == rows)
          region_bottom = -1;
        else
          region_bottom = std::min(region_bottom, rows);
        if (bottom() <= region_top) {
          region_top = 0;
          region_bottom = -1;
        }
        row = origin ? region_top : 0;
        col = origin ? left() : 0;
        break;
      }
      case 's': {
        region_left = std::clamp(s.arg_or(0, 1) - 1, 0, cols);
        region_right = s.missing(1) ? -1 : static_cast<int>(s.arg(1));
        if (region_left == 0 && region_right == cols)
          region_right = -1;
        else
          region_right = std::min(region_right, cols);
        if (region_right > -1 && region_right <= region_left) {
          region_left = 0;
          region_right = -1;
        }
        row = origin ? region_top : 0;
        col = origin ? left() : 0;
        break;
      }
      case '\'' << 16 | '}':
        if (!in_region()) break;
        scroll(Rect{region_top, bottom(), col, right()}, 0, -s.count_arg(0));
        break;
      case '\'' << 16 | '~':
        if (!in_region()) break;
        scroll(Rect{region_top, bottom(), col, right()}, 0, s.count_arg(0));
        break;
      default:
        return;
    }

    if (origin) {
      row = std::clamp(row, region_top, bottom() - 1);
      col = std::clamp(col, left(), right() - 1);
    } else {
      row = std::clamp(row, 0, rows - 1);
      col = std::clamp(col, 0, this_row_width() - 1);
    }
    if (cancel_phantom) cursor_moved_from(old_row, old_col);
  }

  // ---- resize ----------------------------------------------------------------

  bool row_is_blank(const Grid& g, int r) const {
    const Cell* line = g.row(r);
    for (int c = 0; c < cols; ++c)
      if (line[c].ch != 0) return false;
    return true;
  }

  void resize(int new_rows, int new_cols) {
    if (new_rows == rows && new_cols == cols) return;
    tabstops.resize(static_cast<std::size_t>(new_cols), 0);
    for (int c = cols; c < new_cols; ++c) tabstops[static_cast<std::size_t>(c)] = c % 8 == 0 ? 1 : 0;

    int delta = 0;
    if (active == 0 && new_rows < rows) {
      int r = rows - 1;
      for (; r >= new_rows; --r)
        if (!row_is_blank(grids[0], r) || row == r) break;
      const int first_blank = r + 1;
      if (first_blank > new_rows) {
        const int up = first_blank - new_rows;
        // Moves the screen's lines only; the line attributes stay put.
        std::vector<std::uint8_t> keep = lineinfo;
        scroll(Rect{0, rows, 0, cols}, up, 0);
        lineinfo = keep;
        delta = -up;
      }
    }
    for (Grid& g : grids) {
      Grid next;
      next.init(new_rows, new_cols, pen);
      for (int r = 0; r < std::min(rows, new_rows); ++r)
        std::copy_n(g.row(r), std::min(cols, new_cols), next.row(r));
      g = std::move(next);
    }
    rows = new_rows;
    cols = new_cols;
    lineinfo.resize(static_cast<std::size_t>(rows), 0);
    if (region_bottom > -1) region_bottom = std::min(region_bottom, rows);
    if (region_right > -1) region_right = std::min(region_right, cols);
    if (region_top >= bottom()) {
      region_top = 0;
      region_bottom = -1;
    }
    if (region_right > -1 && region_left >= region_right) {
      region_left = 0;
      region_right = -1;
    }
    if (at_phantom && col < cols - 1) {
      at_phantom = false;
      ++col;
    }
    row = std::clamp(row + delta, 0, rows - 1);
    col = std::clamp(col, 0, cols - 1);
    saved.row = std::min(saved.row, rows - 1);
    saved.col = std::min(saved.col, cols - 1);
  }

  // ---- snapshot ----------------------------------------------------------------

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

  std::uint8_t visible_attrs(const Cell& c) const {
    return static_cast<std::uint8_t>((c.attrs & (kBold | kItalic | kUnderline | kReverse)) ^ (global_reverse ? kReverse : 0));
  }

  bool counts(const Cell* line, int c) const {
    const Cell& cell = line[c];
    if (cell.ch == kTail) return true;
    if (cell.ch != 0 && cell.ch != ' ') return true;
    if (c + 1 < cols && line[c + 1].ch == kTail) return true;
    return visible_attrs(cell) != 0 || cell.fg < kDefaultColour || cell.bg < kDefaultColour;
  }

  proto::SnapshotLine line(int r) const {
    const Cell* cells = grid().row(r);
    int last = cols - 1;
    while (last >= 0 && !counts(cells, last)) --last;
    proto::SnapshotLine out;
    for (int c = 0; c <= last; ++c) {
      const Cell& cell = cells[c];
      if (cell.ch == kTail) continue;
      const std::uint8_t attrs = visible_attrs(cell);
      if (out.spans.empty() || out.spans.back().fg != cell.fg || out.spans.back().bg != cell.bg ||
          out.spans.back().bold != ((attrs & kBold) != 0) || out.spans.back().italic != ((attrs & kItalic) != 0) ||
          out.spans.back().underline != ((attrs & kUnderline) != 0) ||
          out.spans.back().inverse != ((attrs & kReverse) != 0)) {
        proto::SnapshotSpan span;
        span.fg = cell.fg;
        span.bg = cell.bg;
        span.bold = (attrs & kBold) != 0;
        span.italic = (attrs & kItalic) != 0;
        span.underline = (attrs & kUnderline) != 0;
        span.inverse = (attrs & kReverse) != 0;
        out.spans.push_back(std::move(span));
      }
      std::string& text = out.spans.back().text;
      int count = 0;
      const std::uint32_t* chars = chars_of(cell, count);
      if (count == 0) {
        text += ' ';
        continue;
      }
      for (int i = 0; i < count; ++i) common::utf8_append(text, chars[i]);
    }
    return out;
  }
};

VtTracker::VtTracker(std::uint16_t rows, std::uint16_t cols)
    : model_(std::make_unique<Model>(std::max<int>(rows, 2), std::max<int>(cols, 2))) {}

VtTracker::~VtTracker() = default;

void VtTracker::feed(std::span<const std::uint8_t> bytes) { model_->parser.feed(bytes.data(), bytes.size(), *model_); }

void VtTracker::release() { model_ = std::make_unique<Model>(2, 2); }

void VtTracker::resize(std::uint16_t rows, std::uint16_t cols) {
  model_->resize(std::max<int>(rows, 2), std::max<int>(cols, 2));
}

proto::TerminalSnapshot VtTracker::snapshot() const {
  const Model& m = *model_;
  proto::TerminalSnapshot snap;
  snap.rows = static_cast<std::uint16_t>(m.rows);
  snap.cols = static_cast<std::uint16_t>(m.cols);
  snap.cursor = {static_cast<std::uint16_t>(std::max(m.col, 0)), static_cast<std::uint16_t>(std::max(m.row, 0)),
                 m.cursor_visible};
  snap.modes = {m.active == 1, m.bracketed_paste, m.app_cursor, true};
  std::vector<proto::SnapshotLine> lines;
  lines.reserve(static_cast<std::size_t>(m.rows));
  for (int r = 0; r < m.rows; ++r) lines.push_back(m.line(r));
  if (m.active == 1) {
    snap.screen.assign(static_cast<std::size_t>(m.rows), proto::SnapshotLine{});
    snap.alt_screen = std::move(lines);
  } else {
    snap.screen = std::move(lines);
  }
  return snap;
}

}  // namespace tovik::vt
