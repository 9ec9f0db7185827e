#include "tovik/screen.hpp"

#include <fmt/format.h>

namespace tovik::cli {

DetachKeys::Outcome DetachKeys::feed(std::span<const std::uint8_t> keys) {
  Outcome out;
  for (const std::uint8_t key : keys) {
    const char c = static_cast<char>(key);
    switch (state_) {
      case State::LineStart:
        if (c == '~') {
          state_ = State::Escape;
          continue;
        }
        break;
      case State::InLine:
        break;
      case State::Escape:
        state_ = State::InLine;
        if (c == '.') {
          out.detach = true;
          return out;
        }
        if (c == '?') {
          out.help = true;
          state_ = State::LineStart;
          continue;
        }
        if (c == '~') {
          out.forward += '~';
          continue;
        }
        out.forward += '~';
        break;
    }
    out.forward += c;
    state_ = (c == '\r' || c == '\n') ? State::LineStart : State::InLine;
  }
  return out;
}

namespace {

struct Attributes {
  std::uint16_t fg = 256;
  std::uint16_t bg = 256;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;
  bool operator==(const Attributes&) const = default;
};

std::string sgr(const Attributes& a) {
  std::string out = "\x1b[0";
  if (a.bold) out += ";1";
  if (a.italic) out += ";3";
  if (a.underline) out += ";4";
  if (a.inverse) out += ";7";
  if (a.fg < 256) out += fmt::format(";38;5;{}", a.fg);
  if (a.bg < 256) out += fmt::format(";48;5;{}", a.bg);
  out += 'm';
  return out;
}

void draw_lines(const std::vector<proto::SnapshotLine>& lines, std::string& out) {
  Attributes current;
  for (std::size_t row = 0; row < lines.size(); ++row) {
    out += fmt::format("\x1b[{};1H", row + 1);
    for (const auto& span : lines[row].spans) {
      const Attributes wanted{span.fg, span.bg, span.bold, span.italic, span.underline, span.inverse};
      if (!(wanted == current)) {
        out += sgr(wanted);
        current = wanted;
      }
      out += span.text;
    }
  }
  if (!(current == Attributes{})) out += "\x1b[0m";
}

}  // namespace

std::string draw_snapshot(const proto::TerminalSnapshot& snapshot) {
  std::string out;
  const bool alt = snapshot.modes.alt_screen && snapshot.alt_screen;
  // Wrap-around off while drawing, so a full last column never scrolls.
  out += alt ? "\x1b[?1049h" : "\x1b[?1049l";
  out += "\x1b[?7l\x1b[0m\x1b[H\x1b[2J";
  draw_lines(alt ? *snapshot.alt_screen : snapshot.screen, out);
  out += snapshot.modes.wraparound ? "\x1b[?7h" : "\x1b[?7l";
  out += snapshot.modes.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
  out += snapshot.modes.app_cursor_keys ? "\x1b[?1h" : "\x1b[?1l";
  out += fmt::format("\x1b[{};{}H", snapshot.cursor.y + 1, snapshot.cursor.x + 1);
  out += snapshot.cursor.visible ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

}  // namespace tovik::cli
