#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "common/random.hpp"
#include "common/time.hpp"

namespace tovik::common {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, Rfc4648VectorsBothPaddings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes(plain)) << encoded;
    std::string unpadded(encoded.substr(0, encoded.find('=')));
    EXPECT_EQ(base64_encode(as_bytes(plain), A::Standard, P::Without), unpadded);
    EXPECT_EQ(base64_decode(unpadded, A::Standard, P::Without), bytes(plain)) << unpadded;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoDigits) {
  const Bytes data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(data), "+/+/");
  EXPECT_EQ(base64_encode(data, A::UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", A::UrlSafe), data);
  EXPECT_FALSE(base64_decode("-_-_", A::Standard));
  EXPECT_FALSE(base64_decode("+/+/", A::UrlSafe));
}

TEST(Base64, RefusesNonCanonicalText) {
  const std::pair<std::string_view, P> bad[] = {
      {"Zg=", P::With},     // short padding
      {"Zg", P::With},      // padding required
      {"Zg==", P::Without}, // padding forbidden
      {"Zh==", P::With},    // non-zero unused bits
      {"Zm9=", P::With},    // "fo" is Zm8=
      {"Z===", P::With},    // one digit cannot hold a byte
      {"Zm 9v", P::With},   // white space
      {"Zm9v\n", P::With},
      {"Z", P::Without},
      {"Zg=a", P::With},    // padding in the middle
      {"====", P::With},
  };
  for (auto [text, padding] : bad) EXPECT_FALSE(base64_decode(text, A::Standard, padding)) << text;
}

TEST(Base64, RoundTripsRandomData) {
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes data(n);
    random_bytes(data);
    for (A a : {A::Standard, A::UrlSafe})
      for (P p : {P::With, P::Without}) EXPECT_EQ(base64_decode(base64_encode(data, a, p), a, p), data);
  }
}

TEST(Hex, EncodesLowerDecodesEitherCase) {
  const Bytes data{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(data), "00abff10");
  EXPECT_EQ(hex_encode_upper(data), "00ABFF10");
  EXPECT_EQ(hex_decode("00ABff10"), data);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string_view, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xc3", r},                       // truncated
      {"\xc0\xaf", r + r},              // overlong '/'
      {"\xed\xa0\x80", r + r + r},     // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
  EXPECT_EQ(utf8_decode("a\xc3\xa9\xff"), (std::u32string{U'a', U'\u00e9', U'\ufffd'}));
}

TEST(Utf8, PrintableReplacesControlsAndCutsLongText) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases{
      {"Pixel 8", 64, "Pixel 8"},
      {"evil\x1b[2J\x07name", 64, "evil\uFFFD[2J\uFFFDname"},
      {"two\r\nlines", 64, "two\uFFFD\uFFFDlines"},
      {"c1\xc2\x9b", 64, "c1\uFFFD"},
      {"bad\xff", 64, "bad\uFFFD"},
      {"Büro ✓", 64, "Büro ✓"},
      {"abcdef", 3, "abc\u2026"},
      {"ééé", 2, "éé\u2026"},
      {"abc", 3, "abc"},
  };
  for (const auto& [text, max, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(printable(text, max), want);
  }
}

TEST(Utf8, ClippedCutsAtCharacterBoundariesAndKeepsTheRest) {
  EXPECT_EQ(clipped("short", 128), "short");
  EXPECT_EQ(clipped(std::string(64 * 1024, 'x'), 128), std::string(128, 'x') + "\u2026");
  EXPECT_EQ(clipped("ééé", 2), "éé\u2026") << "never inside a character";
  EXPECT_EQ(clipped("a\x1b" "b", 8), "a\x1b" "b") << "controls are the log writer's to escape";
}

TEST(Time, NowMsIsAfter2020) { EXPECT_GT(now_ms(), 1577836800000); }

}  // namespace
}  // namespace tovik::common
