#include "pty/output_reader.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <utility>

#include "common/log.hpp"
#include "platform/pty.hpp"
#include "platform/thread.hpp"
#include "pty/waker.hpp"

namespace tovik::pty {

namespace {

constexpr const char* kTarget = "conpty::imp";

// A read at least this large says more output is on its way: the next read
// is tried at once to fill the chunk, since the terminal hands out at most
// about 4 KiB per read. Smaller reads (echoes, prompts) go out alone.
constexpr std::size_t kJoinFrom = 1024;

struct Read {
  Chunk chunk;  // empty: nothing there (or the end)
  bool ended = false;
  bool drained = false;  // the reads stopped short of a full chunk: nothing more was there
};

Read read_chunk(const platform::OwnedFd& master, bool join) {
  Chunk chunk(kChunkLimit);
  std::size_t filled = 0;
  bool ended = false;
  for (;;) {
    auto got = platform::try_read_pty(master, std::span(chunk).subspan(filled));
    if (!got) {
      common::log::debug(kTarget, "conpty output pipe closed", {{"error", got.error().full()}});
      ended = true;
      break;
    }
    filled += got->bytes;
    ended = got->ended;
    if (!join || got->bytes < kJoinFrom || filled == chunk.size()) break;
  }
  chunk.resize(filled);
  // What came before the end is given first; the next read finds the end again.
  return Read{std::move(chunk), ended && filled == 0, !ended && filled < kChunkLimit};
}

}  // namespace

struct OutputReader::State {
  State(platform::OwnedFd handle, std::string name) : master(std::move(handle)), thread_name(std::move(name)) {}

  // Read by the drain while `threaded` is false, by the thread while it is true.
  platform::OwnedFd master;
  std::string thread_name;

  std::mutex mutex;
  std::condition_variable changed;
  bool threaded = false;
  bool thread_started = false;
  bool ended = false;  // the end was read; nothing more comes after `queue`
  bool stopping = false;
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  WakerPtr waker;

  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = waker;
    lock.unlock();
    changed.notify_all();
    if (w) (*w)();
    lock.lock();
  }

  // Streams output into the queue while `threaded`, then hands back and waits.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || threaded; });
      if (stopping) return;
      lock.unlock();
      for (;;) {
        Read got = read_chunk(master, true);
        lock.lock();
        if (stopping) return;
        if (got.ended) {
          ended = true;
          wake(lock);
          return;
        }
        if (!got.chunk.empty()) {
          changed.wait(lock, [&] { return stopping || queued < kQueueLimit; });
          if (stopping) return;
          queued += got.chunk.size();
          // Reads that wait behind each other join, up to a chunk.
          if (!queue.empty() && queue.back().size() + got.chunk.size() <= kChunkLimit)
            queue.back().insert(queue.back().end(), got.chunk.begin(), got.chunk.end());
          else
            queue.push_back(std::move(got.chunk));
          wake(lock);
          lock.unlock();
          continue;
        }
        lock.unlock();
        auto ready = platform::wait_pty_readable(master, kQuietSpell);
        lock.lock();
        if (stopping) return;
        if (ready && !*ready) break;  // quiet: the drain reads again
        lock.unlock();
      }
      threaded = false;
      wake(lock);
    }
  }

  // Called by the drain when a read filled a chunk; holds the lock.
  void hand_to_thread(std::unique_lock<std::mutex>& lock, const std::shared_ptr<State>& self) {
    if (!thread_started) {
      auto started = platform::spawn_thread(thread_name, [self] { self->run(); });
      if (!started) {
        common::log::debug(kTarget, "spawn conpty-reader thread failed", {{"error", started.error().full()}});
        return;
      }
      thread_started = true;
    }
    threaded = true;
    lock.unlock();
    changed.notify_all();
    lock.lock();
  }
};

OutputReader::OutputReader(platform::OwnedFd master, std::string thread_name)
    : state_(std::make_shared<State>(std::move(master), std::move(thread_name))) {}

OutputReader& OutputReader::operator=(OutputReader&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutputReader::~OutputReader() { stop(); }

void OutputReader::stop() {
  if (!state_) return;
  WakerPtr waker;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    waker = std::move(state_->waker);
    state_->queue.clear();
    state_->queued = 0;
  }
  state_->changed.notify_all();
  if (waker) waker->retire();
  state_.reset();
}

Received OutputReader::try_recv() {
  if (!state_) return {RecvStatus::Closed, {}};
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.queue.empty()) {
    Chunk chunk = std::move(s.queue.front());
    s.queue.pop_front();
    s.queued -= chunk.size();
    lock.unlock();
    s.changed.notify_all();  // room for the thread
    chunk.shrink_to_fit();   // the replay ring keeps it for long
    return {RecvStatus::Item, std::move(chunk)};
  }
  if (s.ended) return {RecvStatus::Closed, {}};
  if (s.threaded) return {RecvStatus::Empty, {}};
  // The thread is parked, so reading here cannot overtake it.
  lock.unlock();
  Read got = read_chunk(s.master, true);
  if (got.ended) {
    lock.lock();
    s.ended = true;
    return {RecvStatus::Closed, {}};
  }
  if (got.chunk.empty()) return {RecvStatus::Empty, {}};
  if (got.chunk.size() == kChunkLimit) {
    lock.lock();
    s.hand_to_thread(lock, state_);
  }
  got.chunk.shrink_to_fit();
  return {RecvStatus::Item, std::move(got.chunk), got.drained};
}

Received OutputReader::recv_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = try_recv();
    const auto now = std::chrono::steady_clock::now();
    if (got.status != RecvStatus::Empty || now >= deadline) return got;
    // Whoever reads may change while waiting; look again at least this often.
    const auto slice =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
                 kQuietSpell);
    if (reads_directly()) {
      (void)platform::wait_pty_readable(state_->master, slice);
    } else {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_for(lock, slice, [&] { return !state_->queue.empty() || state_->ended || !state_->threaded; });
    }
  }
}

std::optional<Chunk> OutputReader::recv() {
  for (;;) {
    auto got = recv_for(std::chrono::hours(1));
    if (got.status == RecvStatus::Item) return std::move(got.chunk);
    if (got.status == RecvStatus::Closed) return std::nullopt;
  }
}

bool OutputReader::reads_directly() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->threaded;
}

void OutputReader::set_waker(std::function<void()> waker) {
  if (!state_) return;
  WakerPtr replaced;
  {
    std::lock_guard lock(state_->mutex);
    replaced = std::exchange(state_->waker, waker ? std::make_shared<Waker>(std::move(waker)) : nullptr);
  }
  if (replaced) replaced->retire();
}

common::Res<platform::OwnedFd> OutputReader::watch_fd() const {
  if (!state_) return common::fail(common::Error("terminal output closed"));
  std::lock_guard lock(state_->mutex);
  if (state_->ended) return common::fail(common::Error("terminal output closed"));
  return state_->master.duplicate();
}

}  // namespace tovik::pty
