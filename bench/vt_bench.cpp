// Screen model cost: every output chunk of a session passes through feed().
#include <benchmark/benchmark.h>

#include <string>

#include "broker/vt_tracker.hpp"

namespace {

using tovik::broker::VtTracker;

std::string shell_text(bool sgr) {
  std::string out;
  for (int line = 0; out.size() < 8192; ++line) {
    if (sgr) out += "\x1b[1;3" + std::to_string(line % 8) + "mdrwxr-xr-x\x1b[0m \x1b[38;5;" + std::to_string(line % 256) + "m";
    out += "  4096 Dec 15 11:34 some-file-name-" + std::to_string(line) + ".txt";
    if (sgr) out += "\x1b[0m";
    out += "\r\n";
  }
  out.resize(8192);
  return out;
}

void feed_chunks(benchmark::State& state, bool sgr) {
  VtTracker vt(50, 200);
  const std::string chunk = shell_text(sgr);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  for (auto _ : state) vt.feed(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}

void BM_VtFeedPlain(benchmark::State& state) { feed_chunks(state, false); }
void BM_VtFeedSgr(benchmark::State& state) { feed_chunks(state, true); }
BENCHMARK(BM_VtFeedPlain);
BENCHMARK(BM_VtFeedSgr);

void BM_VtSnapshotFullScreen(benchmark::State& state) {
  VtTracker vt(50, 200);
  std::string screen;
  for (int row = 0; row < 50; ++row) screen += "\x1b[3" + std::to_string(row % 8) + "m" + std::string(199, 'x') + "\x1b[0m\r\n";
  vt.feed({reinterpret_cast<const std::uint8_t*>(screen.data()), screen.size()});
  for (auto _ : state) benchmark::DoNotOptimize(vt.snapshot());
}
BENCHMARK(BM_VtSnapshotFullScreen);

}  // namespace
