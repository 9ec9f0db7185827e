// The snapshot: the visible screen as lines of styled spans, cursor and modes.
#include "vt/snapshot.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.hpp"

namespace tovik::vt {
namespace {

std::uint8_t visible_attrs(const Terminal& t, const Cell& c) {
  return static_cast<std::uint8_t>((c.attrs & (kBold | kItalic | kUnderline | kReverse)) ^
                                   (t.global_reverse ? kReverse : 0));
}

// Whether the cell keeps the line from ending before it.
bool counts(const Terminal& t, const Cell* line, int c) {
  const Cell& cell = line[c];
  if (cell.ch == kTail) return true;
  if (cell.ch != 0 && cell.ch != ' ') return true;
  if (c + 1 < t.screen.cols && line[c + 1].ch == kTail) return true;
  return visible_attrs(t, cell) != 0 || cell.fg < kDefaultColour || cell.bg < kDefaultColour;
}

bool same_style(const proto::SnapshotSpan& span, const Cell& cell, std::uint8_t attrs) {
  return span.fg == cell.fg && span.bg == cell.bg && span.bold == ((attrs & kBold) != 0) &&
         span.italic == ((attrs & kItalic) != 0) && span.underline == ((attrs & kUnderline) != 0) &&
         span.inverse == ((attrs & kReverse) != 0);
}

proto::SnapshotLine line(const Terminal& t, int r) {
  const Cell* cells = t.screen.grid().row(r);
  int last = t.screen.cols - 1;
  while (last >= 0 && !counts(t, cells, last)) --last;
  proto::SnapshotLine out;
  for (int c = 0; c <= last; ++c) {
    const Cell& cell = cells[c];
    if (cell.ch == kTail) continue;
    const std::uint8_t attrs = visible_attrs(t, cell);
    if (out.spans.empty() || !same_style(out.spans.back(), cell, attrs)) {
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
    const std::uint32_t* chars = t.screen.chars_of(cell, count);
    if (count == 0) {
      text += ' ';
      continue;
    }
    for (int i = 0; i < count; ++i) common::utf8_append(text, chars[i]);
  }
  return out;
}

}  // namespace

proto::TerminalSnapshot write_snapshot(const Terminal& t) {
  const Screen& screen = t.screen;
  proto::TerminalSnapshot snap;
  snap.rows = static_cast<std::uint16_t>(screen.rows);
  snap.cols = static_cast<std::uint16_t>(screen.cols);
  snap.cursor = {static_cast<std::uint16_t>(std::max(t.col, 0)), static_cast<std::uint16_t>(std::max(t.row, 0)),
                 t.cursor_visible};
  snap.modes = {screen.active == 1, t.bracketed_paste, t.app_cursor, true};
  std::vector<proto::SnapshotLine> lines;
  lines.reserve(static_cast<std::size_t>(screen.rows));
  for (int r = 0; r < screen.rows; ++r) lines.push_back(line(t, r));
  if (screen.active == 1) {
    snap.screen.assign(static_cast<std::size_t>(screen.rows), proto::SnapshotLine{});
    snap.alt_screen = std::move(lines);
  } else {
    snap.screen = std::move(lines);
  }
  return snap;
}

}  // namespace tovik::vt
