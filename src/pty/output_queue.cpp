#include "pty/output_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tovik::pty {
namespace detail {

struct OutputState {
  explicit OutputState(std::size_t max_bytes) : limit(max_bytes) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;  // the sender waits on it while the queue is full
  std::deque<Chunk> chunks;
  std::size_t queued = 0;  // bytes in `chunks`
  std::size_t limit;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Copied under the lock and run after unlocking, so a waker may call back in.
  std::shared_ptr<std::function<void()>> waker;
};

}  // namespace detail

namespace {

void wake(const std::shared_ptr<std::function<void()>>& waker) {
  if (waker && *waker) (*waker)();
}

// The oldest chunk; call with the lock held and a chunk waiting.
Chunk take(detail::OutputState& state) {
  Chunk chunk = std::move(state.chunks.front());
  state.chunks.pop_front();
  state.queued -= chunk.size();
  // A joined chunk may have grown with slack; the replay ring keeps it for long.
  if (chunk.capacity() > chunk.size() + chunk.size() / 4) chunk.shrink_to_fit();
  return chunk;
}

}  // namespace

OutputSender& OutputSender::operator=(OutputSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutputSender::~OutputSender() { close(); }

void OutputSender::close() {
  if (!state_) return;
  std::shared_ptr<std::function<void()>> waker;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    waker = state_->waker;
  }
  state_->ready.notify_all();
  wake(waker);
  state_.reset();
}

bool OutputSender::send(Chunk chunk) {
  if (!state_) return false;
  std::shared_ptr<std::function<void()>> waker;
  {
    std::unique_lock lock(state_->mutex);
    state_->room.wait(lock, [&] { return state_->receiver_gone || state_->queued < state_->limit; });
    if (state_->receiver_gone) return false;
    state_->queued += chunk.size();
    // Chunks are taken under the lock, so a waiting one can still grow.
    if (!state_->chunks.empty() && state_->chunks.back().size() + chunk.size() <= kChunkLimit)
      state_->chunks.back().insert(state_->chunks.back().end(), chunk.begin(), chunk.end());
    else
      state_->chunks.push_back(std::move(chunk));
    waker = state_->waker;
  }
  state_->ready.notify_one();
  wake(waker);
  return true;
}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutputReceiver::~OutputReceiver() { detach(); }

void OutputReceiver::detach() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->chunks.clear();
    state_->queued = 0;
    state_->waker.reset();
  }
  state_->room.notify_all();
}

std::optional<Chunk> OutputReceiver::recv() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->chunks.empty() || state_->sender_gone; });
  if (state_->chunks.empty()) return std::nullopt;
  Chunk chunk = take(*state_);
  lock.unlock();
  state_->room.notify_one();
  return chunk;
}

Received OutputReceiver::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

Received OutputReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!state_) return {RecvStatus::Closed, {}};
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, timeout, [&] { return !state_->chunks.empty() || state_->sender_gone; });
  if (!state_->chunks.empty()) {
    Received out{RecvStatus::Item, take(*state_)};
    lock.unlock();
    state_->room.notify_one();
    return out;
  }
  return {state_->sender_gone ? RecvStatus::Closed : RecvStatus::Empty, {}};
}

void OutputReceiver::set_waker(std::function<void()> waker) {
  if (!state_) return;
  bool pending = false;
  std::shared_ptr<std::function<void()>> installed;
  {
    std::lock_guard lock(state_->mutex);
    state_->waker = waker ? std::make_shared<std::function<void()>>(std::move(waker)) : nullptr;
    installed = state_->waker;
    pending = !state_->chunks.empty() || state_->sender_gone;
  }
  if (pending) wake(installed);
}

std::pair<OutputSender, OutputReceiver> make_output_queue(std::size_t limit) {
  auto state = std::make_shared<detail::OutputState>(limit);
  return {OutputSender(state), OutputReceiver(state)};
}

}  // namespace tovik::pty
