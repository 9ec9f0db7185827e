// Arbitrary output into our screen model and into libvterm: the snapshots
// must match wherever the two are meant to agree. The first two bytes pick
// the screen size and the third how our model's input is cut into chunks.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include "vt/vt_tracker.hpp"
#include "proto/codec.hpp"
#include "vt_oracle/vt_oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto rows = static_cast<std::uint16_t>(2 + data[0] % 24);
  const auto cols = static_cast<std::uint16_t>(2 + data[1] % 80);
  std::mt19937 rng(data[2]);
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);
  if (tovik::vt_oracle::known_difference(stream)) return 0;

  tovik::vt::VtTracker ours(rows, cols);
  tovik::vt_oracle::VtOracle oracle(rows, cols);
  const std::span<const std::uint8_t> bytes(data + 3, size - 3);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 32);
    ours.feed(bytes.subspan(at, n));
    at += n;
  }
  oracle.feed(bytes);
  const auto expected = oracle.snapshot();
  const auto actual = ours.snapshot();
  if (expected == actual) return 0;
  std::fprintf(stderr, "%ux%u\nlibvterm: %s\nours:     %s\n", rows, cols,
               tovik::proto::write_json(tovik::proto::to_json(expected)).c_str(),
               tovik::proto::write_json(tovik::proto::to_json(actual)).c_str());
  std::abort();
}
