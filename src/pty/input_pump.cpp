#include "pty/input_pump.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "platform/thread.hpp"

namespace tovik::pty {

namespace {
// Written in pieces no larger than this, so that stop() has at most one
// piece to free once it has dropped the queue.
constexpr std::size_t kPiece = 4096;
constexpr auto kStopBound = std::chrono::seconds(2);
constexpr auto kStopRetry = std::chrono::milliseconds(10);
}  // namespace

struct InputPump::State {
  explicit State(PtyWriter w) : writer(std::move(w)) {}
  PtyWriter writer;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> queue;
  std::size_t backlog = 0;
  // The thread holds bytes it has not finished writing; input that comes
  // meanwhile must queue behind them.
  bool writing = false;
  bool stopping = false;
  bool finished = false;
  // A write of the thread's that failed; the terminal takes nothing more,
  // so every later push reports it.
  std::optional<common::Error> failed;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) break;
      std::vector<std::uint8_t> bytes = std::move(queue.front());
      queue.pop_front();
      writing = true;
      std::span<const std::uint8_t> left(bytes);
      while (!left.empty() && !stopping) {
        const auto piece = left.first(std::min(left.size(), kPiece));
        lock.unlock();
        auto written = writer.write(piece);
        lock.lock();
        if (!written) {
          common::log::debug("pty", "input write failed", {{"error", written.error().full()}});
          failed = written.error();
          break;
        }
        left = left.subspan(piece.size());
      }
      backlog -= bytes.size();
      writing = false;
    }
    finished = true;
    changed.notify_all();
  }
};

common::Res<std::shared_ptr<InputPump>> InputPump::start(PtyWriter writer, std::string thread_name) {
  auto state = std::make_shared<State>(std::move(writer));
  // The thread keeps the state, so a pump that is dropped first never leaves it dangling.
  if (auto started = platform::spawn_thread(std::move(thread_name), [state] { state->run(); }); !started)
    return common::fail(std::move(started).error().context("spawn input thread"));
  return std::shared_ptr<InputPump>(new InputPump(std::move(state)));
}

InputPump::~InputPump() { stop(); }

common::Res<void> InputPump::push(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return common::fail(common::Error("input closed"));
  if (state_->failed) return common::fail(*state_->failed);
  if (state_->queue.empty() && !state_->writing) {
    // Nothing is ahead of these bytes: what the terminal takes at once is
    // written here, which spares waking the thread for a keystroke.
    auto written = state_->writer.try_write(bytes);
    if (!written) {
      state_->failed = written.error();
      return common::fail(std::move(written).error());
    }
    bytes = bytes.subspan(*written);
    if (bytes.empty()) return {};
  }
  if (state_->backlog + bytes.size() > kBacklogLimit)
    return common::fail(common::Error("input backlog full: the program is not reading its input"));
  state_->queue.emplace_back(bytes.begin(), bytes.end());
  state_->backlog += bytes.size();
  state_->changed.notify_all();
  return {};
}

void InputPump::stop() {
  std::unique_lock lock(state_->mutex);
  if (!state_->stopping) {
    state_->stopping = true;
    for (const auto& bytes : state_->queue) state_->backlog -= bytes.size();
    state_->queue.clear();
    state_->changed.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  while (!state_->finished && std::chrono::steady_clock::now() < deadline) {
    if (state_->changed.wait_for(lock, kStopRetry, [&] { return state_->finished; })) break;
    lock.unlock();
    (void)state_->writer.discard_unread_input();  // frees a write stuck on a full terminal
    lock.lock();
  }
}

std::size_t InputPump::backlog() const {
  std::lock_guard lock(state_->mutex);
  return state_->backlog;
}

}  // namespace tovik::pty
