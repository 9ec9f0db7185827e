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

#include "broker/vt_tracker.hpp"
#include "proto/codec.hpp"
#include "vt_oracle.hpp"

namespace tovik::broker {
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

TEST(VtDiff, ResizesKeepTheSameContent) {
  Generator gen(77);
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

}  // namespace
}  // namespace tovik::broker
