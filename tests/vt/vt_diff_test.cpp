// Our screen model against libvterm: real program output and generated
// sequences must give identical snapshots. Our model is fed in random chunks,
// libvterm the whole stream at once (its results depend on where a stream is
// split, which ours must not).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "vt/vt_tracker.hpp"
#include "proto/codec.hpp"
#include "vt_oracle/vt_oracle.hpp"

namespace tovik::vt {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string to_json(const proto::TerminalSnapshot& snap) { return proto::write_json(proto::to_json(snap)); }

// Feeds `stream` to both models, ours in chunks cut at random places, and
// compares the snapshots at the end.
void expect_same(std::string_view stream, std::uint16_t rows, std::uint16_t cols, std::uint32_t seed,
                 const std::string& what) {
  VtTracker ours(rows, cols);
  vt_oracle::VtOracle oracle(rows, cols);
  std::mt19937 rng(seed);
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 64);
    ours.feed(bytes_of(stream.substr(at, n)));
    at += n;
  }
  oracle.feed(bytes_of(stream));
  const auto expected = oracle.snapshot();
  const auto actual = ours.snapshot();
  if (expected == actual) return;
  if (const char* dump = std::getenv("TOVIK_VT_DUMP")) std::ofstream(dump, std::ios::binary) << stream;
  if (const char* size = std::getenv("TOVIK_VT_SIZE")) std::ofstream(size) << rows << ' ' << cols;
  ADD_FAILURE() << what << "\nlibvterm: " << to_json(expected) << "\nours:     " << to_json(actual);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(VtDiff, RealProgramOutput) {
  const std::filesystem::path dir = TOVIK_VT_CORPUS;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string stream = read_file(entry.path());
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    // Captured at 24 x 80; also replayed on other sizes, where the same
    // output wraps and scrolls differently.
    ASSERT_FALSE(vt_oracle::known_difference(stream));
    for (auto [rows, cols] : {std::pair{24, 80}, std::pair{10, 33}, std::pair{50, 200}})
      for (std::uint32_t seed : {1u, 2u, 3u})
        expect_same(stream, static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols), seed,
                    entry.path().filename().string());
  }
  EXPECT_GE(files, 4);
}

// Random output built from the pieces real programs use, with a fixed seed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string stream(std::size_t pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) piece(out);
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string num() {
    switch (pick(6)) {
      case 0:
        return "";
      case 1:
        return "0";
      case 2:
        return std::to_string(pick(300));
      default:
        return std::to_string(1 + pick(30));
    }
  }

  std::string params(int max) {
    std::string p;
    const int n = pick(max + 1);
    for (int i = 0; i < n; ++i) p += (i > 0 ? (pick(8) == 0 ? ":" : ";") : "") + num();
    return p;
  }

  void piece(std::string& out) {
    static const char* const kText[] = {"a", "hello", " ", "x", "é", "日本", "ｗ", "e\u0301", "\u0301", "\u0308\u0301",
                                        "한", "—", "€", "\xc3", "\xa9", "\xe6\x97", "\xff", "q", "lmnop", "\u00a0"};
    static const char* const kCsiFinals = "@ABCDEFGHIJKLMPSTXZ`adefghjklmnrs";
    static const int kModes[] = {1, 4, 5, 6, 7, 12, 20, 25, 69, 1000, 1047, 1048, 1049, 2004};
    switch (pick(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5: {
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) out += kText[pick(static_cast<int>(std::size(kText)))];
        break;
      }
      case 6:
        out += std::string(static_cast<std::size_t>(1 + pick(120)), static_cast<char>('A' + pick(26)));
        break;
      case 7:
        out += "\r\n\b\t\x0b\x0c\x0e\x0f\x07\x00\x7f"[pick(11)];
        break;
      case 8:
      case 9:
      case 10: {
        const char f = kCsiFinals[pick(static_cast<int>(std::strlen(kCsiFinals)))];
        out += "\x1b[" + params(f == 'm' ? 6 : 2) + f;
        break;
      }
      case 11: {
        std::string p = std::to_string(pick(2) ? 38 : 48);
        p += pick(2) ? ";5;" + std::to_string(pick(256)) : ";2;" + num() + ";" + num() + ";" + num();
        out += "\x1b[" + p + "m";
        break;
      }
      case 12:
        out += std::string("\x1b[?") + std::to_string(kModes[pick(static_cast<int>(std::size(kModes)))]) +
               (pick(2) ? "h" : "l");
        break;
      case 13: {
        static const char* const kEsc[] = {"\x1b" "7", "\x1b" "8", "\x1b" "D", "\x1b" "E", "\x1b" "M", "\x1b" "H",
                                           "\x1b" "c", "\x1b(0", "\x1b(B", "\x1b)0", "\x1b(A", "\x1b#8", "\x1b#6",
                                           "\x1b#3", "\x1b#5", "\x1b" "N", "\x1b" "O", "\x1b" "n", "\x1b=", "\x1b>"};
        out += kEsc[pick(static_cast<int>(std::size(kEsc)))];
        break;
      }
      case 14:
        out += "\x1b]0;title " + num() + (pick(2) ? "\x07" : "\x1b\\");
        break;
      case 15: {
        static const char* const kOdd[] = {"\x1b[?1;2004h", "\x1b[!p", "\x1b[>c", "\x1b[?25$p", "\x1b[2 q",
                                           "\x1b[1\"q", "\x1b[?2J", "\x1b[?1K", "\x1b[4h", "\x1b[4l", "\x1b[20h",
                                           "\x1b[1;2'}", "\x1b[2'~", "\x1b[5;20r", "\x1b[3;8s", "\x1bP$qm\x1b\\",
                                           "\x1b[", "\x1b", "\x1b[?", "\x1b[1;", "\x18", "\x1a", "\x1b[<1h",
                                           "\x1b[1\xc3m"};
        out += kOdd[pick(static_cast<int>(std::size(kOdd)))];
        break;
      }
      default:
        out += "\x1b[" + std::to_string(1 + pick(30)) + ";" + std::to_string(1 + pick(100)) + "H";
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(VtDiff, GeneratedSequences) {
  int compared = 0;
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    Generator gen(seed);
    const std::string stream = gen.stream(5 + seed % 60);
    if (vt_oracle::known_difference(stream)) continue;
    ++compared;
    const auto rows = static_cast<std::uint16_t>(2 + seed % 13);
    const auto cols = static_cast<std::uint16_t>(2 + (seed * 7) % 41);
    expect_same(stream, rows, cols, seed, "seed " + std::to_string(seed));
    if (HasFailure()) return;  // the first difference is the one to read
  }
  EXPECT_GT(compared, 2000);
}

// Printable text is scanned several bytes at a time: any byte, at any place
// in such a scan, must end the run exactly where a byte-wise scan would.
TEST(VtDiff, EveryByteEndsAPrintableRunWhereverItStands) {
  for (int value = 0; value < 256; ++value) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string stream(24, 'a');
      for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>('a' + i % 26);
      stream[at] = static_cast<char>(value);
      stream += "\r\nz";
      if (vt_oracle::known_difference(stream)) continue;
      expect_same(stream, 4, 40, 1000u + static_cast<std::uint32_t>(at),
                  "byte " + std::to_string(value) + " at " + std::to_string(at));
      if (HasFailure()) return;
    }
  }
}

TEST(VtDiff, ResizesKeepTheSameContent) {
  Generator gen(81);
  const std::string stream = gen.stream(400);
  ASSERT_FALSE(vt_oracle::known_difference(stream));
  VtTracker ours(24, 80);
  vt_oracle::VtOracle oracle(24, 80);
  const std::string first = "\x1b[2J\x1b[H" + stream.substr(0, stream.size() / 2);
  ours.feed(bytes_of(first));
  oracle.feed(bytes_of(first));
  // Growing, and shrinking while the cursor stays below the dropped rows.
  for (auto [rows, cols] : {std::pair{30, 100}, std::pair{30, 40}, std::pair{40, 120}}) {
    ours.resize(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
    oracle.resize(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
    EXPECT_EQ(to_json(ours.snapshot()), to_json(oracle.snapshot()));
  }
  const std::string rest = stream.substr(stream.size() / 2) + "\x1b[40;1Hend";
  ours.feed(bytes_of(rest));
  oracle.feed(bytes_of(rest));
  ours.resize(20, 70);
  oracle.resize(20, 70);
  EXPECT_EQ(to_json(ours.snapshot()), to_json(oracle.snapshot()));
}

std::string row_text(const proto::SnapshotLine& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

// Each place where our model knowingly differs from libvterm: what ours does,
// and that the differential tests recognise the stream and leave it out.
TEST(VtDiff, KnownDifferences) {
  struct Case {
    const char* name;
    std::vector<std::string_view> chunks;  // fed to ours one after the other
    std::uint16_t rows, cols;
    std::string row0;  // our first row
    std::uint16_t x, y;
    bool flagged;  // whether known_difference() sees it in the joined stream
  };
  const Case cases[] = {
      // 1. libvterm restarts its decoder at every write.
      {"UTF-8 split between reads", {"a\xc3", "\xa9" "b"}, 3, 10, "a\xc3\xa9" "b", 3, 0, false},
      {"combining mark in the next read after the last column", {"abc", "\xcc\x81"}, 3, 3, "abc\xcc\x81", 2, 0, false},
      // 2. Widths from the C library: libvterm gives C1 characters width -1.
      {"C1 character written as UTF-8", {"a\xc2\x85" "b"}, 3, 10, "a\xc2\x85" "b", 3, 0, true},
      // Found by the fuzzer: a sequence left open across an escape sequence.
      {"C1 character completed after an escape", {"\xc2\x1b" "0\x8f"}, 3, 10, "\xc2\x8f", 1, 0, true},
      {"C1 character completed after an invalid byte", {"\xc2\xff\x1b" "0\x8f"}, 3, 10, "\xef\xbf\xbd\xc2\x8f", 2, 0, true},
      {"C1 character completed after line drawing", {"\xc2\x1b(0l\x9c"}, 3, 10, "\xe2\x94\x8c\xc2\x9c", 2, 0, true},
      // Found by the fuzzer: libvterm reads the five- and six-byte forms UTF-8 dropped.
      {"obsolete five- and six-byte lead bytes",
       {"\x05\xfc" "2\x15" "5m\r\n\x1b[\xa4" "104\xf8\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff}1049l"},
       10, 16, "\xef\xbf\xbd" "25m", 4, 2, true},
      // Found by the fuzzer: libvterm overruns its code point buffer.
      {"bytes 0xff inside an open sequence", {"\xcc\x1b" "M\xff\xff\xff" "B"}, 6, 10,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "B", 5, 0, true},
      // Found by the fuzzer: libvterm puts the U+FFFD of the cut sequence after the digit.
      {"a sequence cut by ASCII after an earlier one stayed open across ASCII text",
       {"\xd8\x07" "5\xc2\x07\xd1" "0l"}, 3, 3, "5\xef\xbf\xbd\xef\xbf\xbd", 2, 1, true},
      // Found by the fuzzer: libvterm shows a stray value in the last cell
      // when a run needs more code points than bytes are left in the write
      // (a cut sequence gives two for one byte).
      {"a run that needs more code points than bytes are left", {"\xe6\x07\xd1l\xd1l"}, 3, 10,
       "\xef\xbf\xbd\xef\xbf\xbd" "l" "\xef\xbf\xbd" "l", 5, 0, true},
      {"the same run with room to spare", {"\xe6\x07\xd1l\xd1l\x07"}, 3, 10,
       "\xef\xbf\xbd\xef\xbf\xbd" "l" "\xef\xbf\xbd" "l", 5, 0, false},
      // libvterm decodes the rest of such a run again, with line drawing
      // in G0 here: ours shows "l", libvterm a corner.
      {"a run that fills its room and goes on", {"\xd8\x1b(0\xd1/l"}, 3, 10,
       "\xef\xbf\xbd\xef\xbf\xbd/l", 4, 0, true},
      // Found by the fuzzer: after ESC O libvterm decodes one code point
      // with a decoder of its own, which left a sequence open where the
      // filter thought it closed.
      {"single shift before a byte >= 0x80", {"\xd8\x1bO\xc6M\x1b(0\xd1/l"}, 3, 10,
       "\xef\xbf\xbdM\xef\xbf\xbd\xef\xbf\xbd/l", 6, 0, true},
      // ... and the sequence left open there is finished later: U+0600,
      // to which libvterm gives no width.
      {"a sequence finished after a single shift", {"\xd8\x1bO\xc6;\x80"}, 3, 10,
       "\xef\xbf\xbd;\xd8\x80", 3, 0, true},
      // Found by the fuzzer: libvterm reads past its input here (an
      // AddressSanitizer report in libvterm's string handling).
      {"a control between a string's ESC and its backslash", {"\x1bP\x1b\x07\\x"}, 3, 10, "x", 1, 0, true},
      // 3. Parameters: libvterm overruns its array past 16 and overflows long numbers.
      {"more than 16 parameters", {"\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;1mx"}, 3, 10, "x", 1, 0, true},
      // Found by the fuzzer: libvterm overruns even when the sequence never ends.
      {"too many parameters in an aborted sequence", {"\x1b[>4;;;;;;;;;;;;;;;;;;;;;;?;2mx"}, 3, 10, ";2mx", 4, 0, true},
      {"a huge count saturates", {"\x1b[99999999999999999999Cx"}, 3, 10, "         x", 9, 0, true},
      {"trailing SGR 38 changes nothing", {"\x1b[38;5;1m\x1b[38mx"}, 3, 10, "x", 1, 0, true},
      // 4. REP: libvterm hangs on a zero-width glyph and writes past a row.
      {"REP before any glyph", {"\x1b[b"}, 3, 10, "", 0, 0, true},
      {"REP of a combining mark", {"\xcc\x81\x1b[3b"}, 3, 10, "\xcc\x81", 0, 0, true},
      {"REP of a wide glyph stops at the row end", {"a\xe6\x97\xa5\x1b[5b"}, 3, 6, "a\xe6\x97\xa5\xe6\x97\xa5", 5, 0, true},
      // 5. DECSET with several parameters, and mode 47.
      {"every DECSET parameter counts", {"\x1b[?25l\x1b[?12;25h\x1b[?7;6h"}, 3, 10, "", 0, 0, true},
      {"mode 47", {"\x1b[?47hx"}, 3, 10, "x", 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VtTracker ours(c.rows, c.cols);
    std::string joined;
    for (auto chunk : c.chunks) {
      ours.feed(bytes_of(chunk));
      joined += chunk;
    }
    const auto snap = ours.snapshot();
    const auto& lines = snap.alt_screen ? *snap.alt_screen : snap.screen;
    EXPECT_EQ(row_text(lines[0]), c.row0);
    EXPECT_EQ(snap.cursor.x, c.x);
    EXPECT_EQ(snap.cursor.y, c.y);
    EXPECT_EQ(vt_oracle::known_difference(joined), c.flagged);
  }
  VtTracker modes(3, 10);
  modes.feed(bytes_of("\x1b[?25l\x1b[?12;25h\x1b[?47h"));
  EXPECT_TRUE(modes.snapshot().cursor.visible);
  EXPECT_TRUE(modes.snapshot().modes.alt_screen);

  // Where libvterm's result depends on the split, ours matches its unsplit result.
  vt_oracle::VtOracle whole(3, 10);
  whole.feed(bytes_of("a\xc3\xa9" "b"));
  EXPECT_EQ(row_text(whole.snapshot().screen[0]), "a\xc3\xa9" "b");
}

// 6. The cursor stays on the screen after a resize (libvterm lets it go
// negative or past the bottom, and drops what is written there).
TEST(VtDiff, CursorStaysOnScreenAcrossResizes) {
  VtTracker vt(10, 20);
  vt.feed(bytes_of("\x1b[10;1Hbottom\x1b[1;1H"));
  vt.resize(5, 20);  // the main screen scrolls up to keep the bottom line
  vt.feed(bytes_of("top"));
  auto snap = vt.snapshot();
  EXPECT_EQ(row_text(snap.screen[4]), "bottom");
  EXPECT_EQ(row_text(snap.screen[0]), "top");

  VtTracker saved(20, 20);
  saved.feed(bytes_of("\x1b[18;5H\x1b[?1049h\x1b[5;20r"));
  saved.resize(8, 10);
  saved.feed(bytes_of("\x1b[?1049lX\r\n"));
  snap = saved.snapshot();
  EXPECT_EQ(snap.cursor.y, 7);
  EXPECT_EQ(row_text(snap.screen[6]), "    X");
}

}  // namespace
}  // namespace tovik::vt
