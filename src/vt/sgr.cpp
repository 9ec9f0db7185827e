// SGR: what each parameter does to the pen, through a table indexed by it.
#include <array>
#include <cstdint>

#include "vt/dispatch.hpp"

namespace tovik::vt {
namespace {

// Takes the parameter at `i` and any it uses after it; returns the last one used.
using SgrFunction = int (*)(Pen& pen, const Sequence& s, int i);

// Returns how many parameters an extended colour used, and sets it.
// Differs from libvterm: a trailing 38 or 48 with nothing after it is
// ignored; libvterm reads parameters of an earlier sequence for it.
int colour(const Sequence& s, int at, std::uint16_t& target) {
  if (at >= s.count) return 0;
  const std::uint32_t palette = s.arg(at);
  const int rest = s.count - at - 1;
  if (palette == 2) {
    if (rest < 3) return rest;
    target = kDefaultColour;  // RGB colours are not kept
    return 3;
  }
  if (palette == 5) {
    if (rest == 0) return 0;
    if (!s.missing(at + 1)) target = static_cast<std::uint16_t>(s.arg(at + 1) & 0xff);
    return 1;
  }
  return 0;
}

int ignore(Pen&, const Sequence&, int i) { return i; }
int reset(Pen& pen, const Sequence&, int i) {
  pen = Pen{};
  return i;
}
template <std::uint8_t kAttr>
int set(Pen& pen, const Sequence&, int i) {
  pen.attrs |= kAttr;
  return i;
}
template <std::uint8_t kAttr>
int clear(Pen& pen, const Sequence&, int i) {
  pen.attrs &= static_cast<std::uint8_t>(~kAttr);
  return i;
}
// 4:0 turns underlining off.
int underline(Pen& pen, const Sequence& s, int i) {
  pen.attrs |= kUnderline;
  if (s.has_more(i)) {
    ++i;
    if (s.arg(i) == 0) pen.attrs &= static_cast<std::uint8_t>(~kUnderline);
  }
  return i;
}
// Parameter kFirst selects palette colour kColour, and so on up.
template <int kFirst, int kColour>
int foreground(Pen& pen, const Sequence& s, int i) {
  pen.fg = static_cast<std::uint16_t>(static_cast<int>(s.arg(i)) - kFirst + kColour);
  return i;
}
template <int kFirst, int kColour>
int background(Pen& pen, const Sequence& s, int i) {
  pen.bg = static_cast<std::uint16_t>(static_cast<int>(s.arg(i)) - kFirst + kColour);
  return i;
}
int extended_foreground(Pen& pen, const Sequence& s, int i) {
  return i + colour(s, i + 1, pen.fg) + (i + 1 < s.count ? 1 : 0);
}
int extended_background(Pen& pen, const Sequence& s, int i) {
  return i + colour(s, i + 1, pen.bg) + (i + 1 < s.count ? 1 : 0);
}
int default_foreground(Pen& pen, const Sequence&, int i) {
  pen.fg = kDefaultColour;
  return i;
}
int default_background(Pen& pen, const Sequence&, int i) {
  pen.bg = kDefaultColour;
  return i;
}

constexpr std::array<SgrFunction, 108> kFunctions = [] {
  std::array<SgrFunction, 108> f{};
  f.fill(ignore);
  f[0] = reset;
  f[1] = set<kBold>;
  f[3] = set<kItalic>;
  f[4] = underline;
  f[7] = set<kReverse>;
  f[21] = set<kUnderline>;
  f[22] = clear<kBold>;
  f[23] = clear<kItalic>;
  f[24] = clear<kUnderline>;
  f[27] = clear<kReverse>;
  for (int n = 0; n < 8; ++n) {
    f[static_cast<std::size_t>(30 + n)] = foreground<30, 0>;
    f[static_cast<std::size_t>(40 + n)] = background<40, 0>;
    f[static_cast<std::size_t>(90 + n)] = foreground<90, 8>;
    f[static_cast<std::size_t>(100 + n)] = background<100, 8>;
  }
  f[38] = extended_foreground;
  f[39] = default_foreground;
  f[48] = extended_background;
  f[49] = default_background;
  return f;
}();

}  // namespace

After select_graphic_rendition(Terminal& t, const Sequence& s) {
  int i = 0;
  while (i < s.count) {
    const std::uint32_t a = s.arg(i);
    if (a < kFunctions.size())
      i = kFunctions[a](t.pen, s, i);
    else if (a == kArgMissing)
      t.pen = Pen{};
    // On past this parameter and its sub-parameters.
    while (i < s.count && s.has_more(i++)) {
    }
  }
  return After::kSettle;
}

}  // namespace tovik::vt
