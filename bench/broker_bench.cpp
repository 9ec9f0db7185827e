// Output path of a session: drain_chunk against the screen model alone, the
// global budget under pressure, the raw terminal read rate and a whole
// session from the shell's first byte to its exit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "broker/broker.hpp"
#include "pty/pty_process.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovik;
using broker::CoreCell;
using broker::CorePtr;
using broker::Guarded;
using broker::RingTotalsPtr;

// 8 KiB of what `ls -l --color` prints: coloured, mostly short lines.
pty::Chunk shell_chunk() {
  std::string out;
  for (int line = 0; out.size() < pty::kChunkLimit; ++line) {
    out += "\x1b[1;3" + std::to_string(line % 8) + "mdrwxr-xr-x\x1b[0m  4096 Dec 15 11:34 \x1b[38;5;" +
           std::to_string(line % 256) + "msome-file-name-" + std::to_string(line) + ".txt\x1b[0m\r\n";
  }
  out.resize(pty::kChunkLimit);
  return pty::Chunk(out.begin(), out.end());
}

CorePtr make_core(const RingTotalsPtr& totals) {
  const proto::ShellInfo shell{"sh", "sh", "/bin/sh", "", true, proto::ShellKind::Posix};
  auto core = std::make_shared<CoreCell>(common::Uuid::new_v4(), 1, "/tmp", std::nullopt, shell, 0, 50, 200,
                                         broker::Broker::kRingCapacity);
  totals->lock()->cores.emplace(core->lock()->id, core);
  return core;
}

// One session with one live subscriber that keeps up.
void BM_DrainChunk(benchmark::State& state) {
  asio::io_context io;
  auto totals = std::make_shared<Guarded<broker::RingTotals>>();
  auto events = common::Broadcast<broker::BrokerEvent>::create(io.get_executor(), broker::kEventCapacity);
  auto core = make_core(totals);
  const auto id = core->lock()->id;
  auto [live_tx, live] = broker::LiveChannel::create(io.get_executor(), broker::kLiveCapacity);
  core->lock()->subscribers.push_back(broker::channel_target(std::move(live_tx)));
  const auto chunk = shell_chunk();
  for (auto _ : state) {
    broker::drain_chunk(core, totals, events, broker::Broker::kTotalBudget, chunk, id);
    benchmark::DoNotOptimize(live.try_recv());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
  if (core->lock()->subscribers.size() != 1) state.SkipWithError("subscriber was dropped");
}
BENCHMARK(BM_DrainChunk);

// The screen model's share of the above: the same chunks fed alone.
void BM_DrainChunkTrackerShare(benchmark::State& state) {
  vt::VtTracker tracker(50, 200);
  const auto chunk = shell_chunk();
  for (auto _ : state) {
    auto copy = chunk;  // drain_chunk takes its chunk by value too
    tracker.feed(copy);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_DrainChunkTrackerShare);

// The rest of drain_chunk without the screen model: numbering and keeping
// the chunk (evicting at capacity) and one subscriber's copy, sent and taken.
void BM_DrainChunkWithoutTracker(benchmark::State& state) {
  asio::io_context io;
  broker::ReplayRing ring(broker::Broker::kRingCapacity);
  auto [live_tx, live] = broker::LiveChannel::create(io.get_executor(), broker::kLiveCapacity);
  const auto chunk = shell_chunk();
  for (auto _ : state) {
    const auto seq = ring.push(chunk);
    ring.evict_to_capacity();
    live_tx.try_send(broker::NumberedChunk{seq, ring.newest().bytes});
    benchmark::DoNotOptimize(live.try_recv());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_DrainChunkWithoutTracker);

// Nine sessions over the 64 MiB budget: every chunk evicts from the least
// recently active session.
void BM_DrainChunkOverBudget(benchmark::State& state) {
  asio::io_context io;
  auto totals = std::make_shared<Guarded<broker::RingTotals>>();
  auto events = common::Broadcast<broker::BrokerEvent>::create(io.get_executor(), broker::kEventCapacity);
  std::vector<std::pair<CorePtr, common::Uuid>> cores;
  for (int i = 0; i < 9; ++i) {
    auto core = make_core(totals);
    cores.emplace_back(core, core->lock()->id);
  }
  const auto chunk = shell_chunk();
  std::size_t next = 0;
  const auto push = [&] {
    auto& [core, id] = cores[next++ % cores.size()];
    broker::drain_chunk(core, totals, events, broker::Broker::kTotalBudget, chunk, id);
  };
  while (totals->lock()->total_bytes < broker::Broker::kTotalBudget) push();
  for (auto _ : state) push();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
  state.counters["total_MiB"] = static_cast<double>(totals->lock()->total_bytes) / (1 << 20);
}
BENCHMARK(BM_DrainChunkOverBudget);

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return -1;
}

// A script printing `bytes` of 100-character lines (the terminal makes each 101).
std::string flood_script(std::size_t bytes) {
  const auto path = std::filesystem::temp_directory_path() / ("tovik-bench-flood-" + std::to_string(::getpid()));
  std::ofstream(path) << "#!/bin/sh\nyes " << std::string(99, 'x') << " | head -c " << bytes << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

constexpr std::size_t kFloodBytes = 256u << 20;

// How fast this machine's pseudo terminals deliver, read by a plain loop.
void BM_PtyRawRead(benchmark::State& state) {
  const auto script = flood_script(kFloodBytes);
  std::int64_t total = 0;
  for (auto _ : state) {
    auto child = pty::PtyProcess::spawn(script, "/tmp", 50, 200);
    if (!child) {
      state.SkipWithError(child.error().full().c_str());
      break;
    }
    while (auto chunk = child->output.recv()) total += static_cast<std::int64_t>(chunk->size());
  }
  std::filesystem::remove(script);
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_PtyRawRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same output through a broker session: read, drained, fed to the
// screen model and kept, until the session has exited.
void BM_BrokerSessionFlood(benchmark::State& state) {
  const auto script = flood_script(kFloodBytes);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const std::vector<proto::ShellInfo> shells{{"flood", "flood", script, "", true, proto::ShellKind::Posix}};
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    auto b = broker::Broker::create(io.get_executor(), 1, 1);
    proto::SessionCreateReq request;
    request.project_path = "/tmp";
    request.shell_id = "flood";
    request.rows = 50;
    request.cols = 200;
    auto created = b->create(shells, request);
    if (!created) {
      state.SkipWithError(created.error().display().c_str());
      break;
    }
    auto core = b->session_core(created->session_id);
    while (!core->lock()->exit_code) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    chunks += core->lock()->ring.next_seq() - 1;
  }
  work.reset();
  runner.join();
  std::filesystem::remove(script);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFloodBytes + kFloodBytes / 100));
  state.counters["chunks"] = static_cast<double>(chunks);
  // Run alone for a meaningful figure: the peak is the process's.
  state.counters["peak_rss_MiB"] = status_mib("VmHWM");
}
BENCHMARK(BM_BrokerSessionFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
