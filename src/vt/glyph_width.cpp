// The cell width table generated from the C library, and its lookup.
#include "vt/glyph_width.hpp"

#include <algorithm>
#include <iterator>

namespace tovik::vt {
namespace {

struct Range {
  std::uint32_t lo, hi;
  int width;
};
constexpr Range kWidths[] = {
#include "vt/vt_widths.inc"
};

}  // namespace

int listed_width(std::uint32_t cp) {
  const Range* end = std::end(kWidths);
  const Range* it = std::upper_bound(std::begin(kWidths), end, cp, [](std::uint32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(kWidths)) return 1;
  --it;
  return cp <= it->hi ? it->width : 1;
}

}  // namespace tovik::vt
