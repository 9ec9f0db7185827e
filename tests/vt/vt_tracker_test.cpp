#include "vt/vt_tracker.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tovik::proto {
void PrintTo(const SnapshotSpan& s, std::ostream* os) {
  *os << "{" << testing::PrintToString(s.text) << " fg=" << s.fg << " bg=" << s.bg << (s.bold ? " bold" : "")
      << (s.italic ? " italic" : "") << (s.underline ? " underline" : "") << (s.inverse ? " inverse" : "") << "}";
}
}  // namespace tovik::proto

namespace tovik::vt {
namespace {

using proto::SnapshotSpan;

void feed(VtTracker& vt, std::string_view text) {
  vt.feed({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Feeds one byte at a time, so every sequence is split across chunks.
void feed_bytewise(VtTracker& vt, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) feed(vt, text.substr(i, 1));
}

SnapshotSpan span(std::string text, std::uint16_t fg = 256, std::uint16_t bg = 256) {
  SnapshotSpan s;
  s.text = std::move(text);
  s.fg = fg;
  s.bg = bg;
  return s;
}

TEST(VtTracker, FreshScreenIsBlank) {
  VtTracker vt(24, 80);
  const auto snap = vt.snapshot();
  EXPECT_EQ(snap.format, "vt-json");
  EXPECT_EQ(snap.version, 1u);
  EXPECT_EQ(snap.rows, 24);
  EXPECT_EQ(snap.cols, 80);
  ASSERT_EQ(snap.screen.size(), 24u);
  for (const auto& line : snap.screen) EXPECT_TRUE(line.spans.empty());
  EXPECT_EQ(snap.cursor, (proto::SnapshotCursor{0, 0, true}));
  EXPECT_EQ(snap.modes, (proto::SnapshotModes{false, false, false, true}));
  EXPECT_FALSE(snap.alt_screen);
}

TEST(VtTracker, SizesBelowTwoBecomeTwo) {
  for (auto [rows, cols] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{2, 2}, std::pair{1, 5}}) {
    VtTracker vt(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
    EXPECT_EQ(vt.snapshot().rows, std::max(rows, 2));
    EXPECT_EQ(vt.snapshot().cols, std::max(cols, 2));
    vt.resize(0, 1);
    EXPECT_EQ(vt.snapshot().rows, 2);
    EXPECT_EQ(vt.snapshot().cols, 2);
  }
  VtTracker vt(24, 80);
  feed(vt, "\x1b[?1049h");
  vt.resize(10, 30);  // both grids follow
  feed(vt, "\x1b[?1049l");
  EXPECT_EQ(vt.snapshot().rows, 10);
  EXPECT_EQ(vt.snapshot().screen.size(), 10u);
}

TEST(VtTracker, PlainTextAndCursor) {
  VtTracker vt(24, 80);
  feed(vt, "hi");
  const auto snap = vt.snapshot();
  ASSERT_EQ(snap.screen[0].spans.size(), 1u);
  EXPECT_EQ(snap.screen[0].spans[0], span("hi"));
  EXPECT_EQ(snap.cursor, (proto::SnapshotCursor{2, 0, true}));
}

struct LineCase {
  const char* name;
  std::string_view output;
  std::vector<SnapshotSpan> spans;
};

TEST(VtTracker, LinesSplitIntoStyledSpans) {
  SnapshotSpan inverse_blanks = span("  ");
  inverse_blanks.inverse = true;
  SnapshotSpan bold = span("B");
  bold.bold = true;
  SnapshotSpan underlined = span("u");
  underlined.underline = true;
  SnapshotSpan italic = span("i");
  italic.italic = true;
  const LineCase cases[] = {
      {"trailing plain blanks end the line", "ab   ", {span("ab")}},
      {"blanks between words of one style join", "ab   cd", {span("ab   cd")}},
      {"colour change starts a span", "a\x1b[31mb\x1b[0mc", {span("a"), span("b", 1), span("c")}},
      {"palette background blanks count", "x\x1b[44m  \x1b[0m   ", {span("x"), span("  ", 256, 4)}},
      {"inverse blanks count", "x\x1b[7m  \x1b[0m   ", {span("x"), inverse_blanks}},
      {"24-bit colour is reported as default", "\x1b[38;2;10;20;30mr\x1b[48;2;1;2;3m  \x1b[0m", {span("r")}},
      {"256-colour palette index", "\x1b[38;5;200;48;5;17mp", {span("p", 200, 17)}},
      {"bright colours are palette 8-15", "\x1b[91mq", {span("q", 9)}},
      {"flags", "\x1b[1mB\x1b[0m\x1b[4mu\x1b[0m\x1b[3mi", {bold, underlined, italic}},
      {"double-width character occurs once", "a\xe4\xb8\xad" "b", {span("a\xe4\xb8\xad" "b")}},
      {"combining characters stay with their base", "e\xcc\x81!", {span("e\xcc\x81!")}},
      {"a leading blank cell becomes a blank", "\x1b[3Cx", {span("   x")}},
  };
  for (const auto& c : cases) {
    VtTracker plain(4, 20);
    feed(plain, c.output);
    EXPECT_EQ(plain.snapshot().screen[0].spans, c.spans) << c.name;
    VtTracker split(4, 20);
    feed_bytewise(split, c.output);
    EXPECT_EQ(split.snapshot().screen[0].spans, c.spans) << c.name << " (fed byte by byte)";
  }
}

TEST(VtTracker, SgrTurnsEachAttributeOffAndSkipsUnknownCodes) {
  const auto styled = [](std::string text, std::uint16_t fg, bool bold, bool italic, bool underline, bool inverse) {
    SnapshotSpan s = span(std::move(text), fg);
    s.bold = bold;
    s.italic = italic;
    s.underline = underline;
    s.inverse = inverse;
    return s;
  };
  const LineCase cases[] = {
      {"22 ends bold", "\x1b[1mb\x1b[22mn", {styled("b", 256, true, false, false, false), span("n")}},
      {"23 ends italic", "\x1b[3mi\x1b[23mn", {styled("i", 256, false, true, false, false), span("n")}},
      {"24 ends underline", "\x1b[4mu\x1b[24mn", {styled("u", 256, false, false, true, false), span("n")}},
      {"4:0 ends underline", "\x1b[4mu\x1b[4:0mn", {styled("u", 256, false, false, true, false), span("n")}},
      {"27 ends inverse", "\x1b[7mv\x1b[27mn", {styled("v", 256, false, false, false, true), span("n")}},
      {"39 restores the foreground", "\x1b[31mr\x1b[39mn", {span("r", 1), span("n")}},
      {"49 restores the background", "\x1b[41mr\x1b[49mn", {span("r", 256, 1), span("n")}},
      {"an empty parameter resets", "\x1b[1;3;4;7mx\x1b[;32my", {styled("x", 256, true, true, true, true), span("y", 2)}},
      {"unknown codes are skipped", "\x1b[1;99;200;31mx", {styled("x", 1, true, false, false, false)}},
  };
  for (const auto& c : cases) {
    VtTracker plain(4, 20);
    feed(plain, c.output);
    EXPECT_EQ(plain.snapshot().screen[0].spans, c.spans) << c.name;
    VtTracker split(4, 20);
    feed_bytewise(split, c.output);
    EXPECT_EQ(split.snapshot().screen[0].spans, c.spans) << c.name << " (fed byte by byte)";
  }
}

TEST(VtTracker, AlternateScreenHidesMainContent) {
  VtTracker vt(5, 20);
  feed(vt, "main text");
  feed(vt, "\x1b[?1049h\x1b[H\x1b[2Jfull screen");
  auto snap = vt.snapshot();
  EXPECT_TRUE(snap.modes.alt_screen);
  ASSERT_EQ(snap.screen.size(), 5u);
  for (const auto& line : snap.screen) EXPECT_TRUE(line.spans.empty());
  ASSERT_TRUE(snap.alt_screen);
  ASSERT_EQ(snap.alt_screen->size(), 5u);
  EXPECT_EQ((*snap.alt_screen)[0].spans, std::vector<SnapshotSpan>{span("full screen")});
  EXPECT_EQ(snap.cursor.x, 11);

  feed(vt, "\x1b[?1049l");
  snap = vt.snapshot();
  EXPECT_FALSE(snap.modes.alt_screen);
  EXPECT_FALSE(snap.alt_screen);
  EXPECT_EQ(snap.screen[0].spans, std::vector<SnapshotSpan>{span("main text")});
  EXPECT_EQ(snap.cursor.x, 9);
}

TEST(VtTracker, CursorVisibilityAndModesAcrossChunks) {
  VtTracker vt(5, 20);
  feed_bytewise(vt, "\x1b[?25l\x1b[?2004h\x1b[?1h");
  auto snap = vt.snapshot();
  EXPECT_FALSE(snap.cursor.visible);
  EXPECT_TRUE(snap.modes.bracketed_paste);
  EXPECT_TRUE(snap.modes.app_cursor_keys);
  EXPECT_TRUE(snap.modes.wraparound);

  feed_bytewise(vt, "\x1b[?25h\x1b[?1;2004l");
  snap = vt.snapshot();
  EXPECT_TRUE(snap.cursor.visible);
  EXPECT_FALSE(snap.modes.bracketed_paste);
  EXPECT_FALSE(snap.modes.app_cursor_keys);
}

TEST(VtTracker, ModeScannerIgnoresLookalikes) {
  const std::pair<std::string_view, bool> cases[] = {
      {"\x1b[2004h", false},          // not private
      {"\x1b[?2004$h", false},        // intermediate byte
      {"\x1b[>2004h", false},         // another prefix
      {"\x1b[?20\x18" "04h", false},  // cancelled midway
      {"\x1b[?20\x1b[?2004h", true},  // ESC restarts
      {"\x1b[?20\n04h", true},        // C0 inside a sequence does not end it
      {"\x1b[?7;2004;25h", true},
      {"\x1b[?2004h\x1b" "c", false},  // full reset
  };
  for (auto [text, expected] : cases) {
    VtTracker vt(5, 20);
    feed(vt, text);
    EXPECT_EQ(vt.snapshot().modes.bracketed_paste, expected) << testing::PrintToString(std::string(text));
  }
  VtTracker vt(5, 20);
  feed(vt, "\x1b[?1h\x1b[!p");  // soft reset returns cursor keys to normal
  EXPECT_FALSE(vt.snapshot().modes.app_cursor_keys);
}

TEST(VtTracker, ScrolledOffLinesAreGone) {
  VtTracker vt(3, 10);
  feed(vt, "1\r\n2\r\n3\r\n4");
  const auto snap = vt.snapshot();
  EXPECT_EQ(snap.screen[0].spans, std::vector<SnapshotSpan>{span("2")});
  EXPECT_EQ(snap.screen[2].spans, std::vector<SnapshotSpan>{span("4")});
}

}  // namespace
}  // namespace tovik::vt
