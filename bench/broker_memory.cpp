// Resident memory of the broker's output store: N sessions (default 4) each
// produce M MiB (default 100) of shell-like output through drain_chunk,
// interleaved as if they ran side by side, with one live subscriber each
// that keeps up. Prints the resident set before and after, its peak, and
// what the rings hold. Usage: tovik_broker_memory [sessions [MiB each]]
// (more than 8 sessions are needed to reach the budget over all sessions).
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "broker/broker.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovik;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

double mib(double kib) { return kib / 1024.0; }

pty::Chunk shell_chunk(int variant) {
  std::string out;
  for (int line = variant; out.size() < pty::kChunkLimit; ++line)
    out += "\x1b[3" + std::to_string(line % 8) + "m-rw-r--r--\x1b[0m 1 me me 1234 Dec 15 11:34 file-" +
           std::to_string(line) + ".txt\r\n";
  out.resize(pty::kChunkLimit);
  return pty::Chunk(out.begin(), out.end());
}

}  // namespace

int main(int argc, char** argv) {
  const int kSessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const std::size_t kPerSession = (argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 100u) << 20;

  asio::io_context io;
  auto totals = std::make_shared<broker::Guarded<broker::RingTotals>>();
  auto events = common::Broadcast<broker::BrokerEvent>::create(io.get_executor(), broker::kEventCapacity);
  auto watcher = events.subscribe();  // a fan-out that never reads: at most 64 events held
  const proto::ShellInfo shell{"sh", "sh", "/bin/sh", "", true, proto::ShellKind::Posix};

  struct Session {
    broker::CorePtr core;
    common::Uuid id;
    broker::LiveReceiver live;
  };
  std::vector<Session> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto core = std::make_shared<broker::CoreCell>(common::Uuid::new_v4(), 1, "/tmp", std::nullopt, shell, 0, 50, 200,
                                                   broker::Broker::kRingCapacity);
    const auto id = core->lock()->id;
    totals->lock()->cores.emplace(id, core);
    auto [tx, rx] = broker::LiveChannel::create(io.get_executor(), broker::kLiveCapacity);
    core->lock()->subscribers.push_back(broker::channel_target(std::move(tx)));
    sessions.push_back(Session{core, id, std::move(rx)});
  }
  std::vector<pty::Chunk> chunks;
  for (int v = 0; v < 16; ++v) chunks.push_back(shell_chunk(v));

  const long before = status_kib("VmRSS");
  std::size_t produced = 0;
  for (std::size_t n = 0; produced < kPerSession * kSessions; ++n) {
    auto& s = sessions[n % sessions.size()];
    const auto& chunk = chunks[n % chunks.size()];
    broker::drain_chunk(s.core, totals, events, broker::Broker::kTotalBudget, chunk, s.id);
    while (s.live.try_recv()) {
    }
    produced += chunk.size();
  }
  const long after = status_kib("VmRSS");
  const long peak = status_kib("VmHWM");

  std::size_t held = 0;
  for (auto& s : sessions) held += s.core->lock()->ring.bytes();
  const double budget = static_cast<double>(broker::Broker::kTotalBudget) / (1 << 20);
  fmt::print("output produced      {:8.1f} MiB ({} sessions x {} MiB)\n", static_cast<double>(produced) / (1 << 20),
             kSessions, kPerSession >> 20);
  fmt::print("rings hold           {:8.1f} MiB (budget {:.0f} MiB, total_bytes {:.1f} MiB)\n",
             static_cast<double>(held) / (1 << 20), budget,
             static_cast<double>(totals->lock()->total_bytes) / (1 << 20));
  fmt::print("VmRSS before         {:8.1f} MiB\n", mib(before));
  fmt::print("VmRSS after          {:8.1f} MiB (growth {:.1f} MiB)\n", mib(after), mib(after - before));
  fmt::print("VmHWM (peak)         {:8.1f} MiB\n", mib(peak));
  return mib(after - before) < budget + 16 ? 0 : 1;
}
