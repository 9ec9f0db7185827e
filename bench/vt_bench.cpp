// Screen model cost: every output chunk of a session passes through feed().
// Our model and libvterm side by side on the same chunks, at 50 x 200.
#include <benchmark/benchmark.h>

#include <string>

#include "vt/vt_tracker.hpp"
#include "vt_oracle/vt_oracle.hpp"

namespace {

using tovik::vt::VtTracker;
using tovik::vt_oracle::VtOracle;

// 100-character lines, as a program printing plain text writes them.
std::string plain_text() {
  std::string out;
  for (int line = 0; out.size() < 8192; ++line) {
    std::string l = "line " + std::to_string(line) + " ";
    l.resize(98, static_cast<char>('a' + line % 26));
    out += l + "\r\n";
  }
  out.resize(8192);
  return out;
}

// ls --color -l style: every line switches colours several times.
std::string colour_text() {
  std::string out;
  for (int line = 0; out.size() < 8192; ++line) {
    out += "\x1b[1;3" + std::to_string(line % 8) + "mdrwxr-xr-x\x1b[0m \x1b[38;5;" + std::to_string(line % 256) + "m";
    out += "  4096 Dec 15 11:34 \x1b[01;34msome-file-name-" + std::to_string(line) + ".txt\x1b[0m\r\n";
  }
  out.resize(8192);
  return out;
}

template <class Model>
void feed_chunks(benchmark::State& state, const std::string& chunk) {
  Model vt(50, 200);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  for (auto _ : state) vt.feed(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}

void BM_VtFeedPlain(benchmark::State& state) { feed_chunks<VtTracker>(state, plain_text()); }
void BM_VtFeedColour(benchmark::State& state) { feed_chunks<VtTracker>(state, colour_text()); }
void BM_LibvtermFeedPlain(benchmark::State& state) { feed_chunks<VtOracle>(state, plain_text()); }
void BM_LibvtermFeedColour(benchmark::State& state) { feed_chunks<VtOracle>(state, colour_text()); }
BENCHMARK(BM_VtFeedPlain);
BENCHMARK(BM_LibvtermFeedPlain);
BENCHMARK(BM_VtFeedColour);
BENCHMARK(BM_LibvtermFeedColour);

template <class Model>
void snapshot_full_screen(benchmark::State& state) {
  Model vt(50, 200);
  std::string screen;
  for (int row = 0; row < 50; ++row) screen += "\x1b[3" + std::to_string(row % 8) + "m" + std::string(199, 'x') + "\x1b[0m\r\n";
  vt.feed({reinterpret_cast<const std::uint8_t*>(screen.data()), screen.size()});
  for (auto _ : state) benchmark::DoNotOptimize(vt.snapshot());
}
void BM_VtSnapshotFullScreen(benchmark::State& state) { snapshot_full_screen<VtTracker>(state); }
void BM_LibvtermSnapshotFullScreen(benchmark::State& state) { snapshot_full_screen<VtOracle>(state); }
BENCHMARK(BM_VtSnapshotFullScreen);
BENCHMARK(BM_LibvtermSnapshotFullScreen);

}  // namespace
