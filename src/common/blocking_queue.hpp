#pragma once
// An unbounded many-sender queue whose one receiver blocks its thread, for
// workers that live outside the asynchronous runtime (the UI command thread).
// The receiver learns that the queue is closed once every sender is gone and
// everything sent has been received.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovik::common {

template <class T>
class BlockingQueue {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->ready.notify_all();
    }
    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(value));
      state_->ready.notify_all();
      return true;
    }

   private:
    friend class BlockingQueue;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
    // The next value; nothing once the queue is closed and drained.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      return take(lock);
    }
    // As recv, but also nothing when `limit` passes first.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_for(lock, limit, [&] { return !state_->items.empty() || state_->senders == 0; });
      return take(lock);
    }

   private:
    friend class BlockingQueue;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::optional<T> take(std::unique_lock<std::mutex>&) {
      if (state_->items.empty()) return std::nullopt;
      std::optional<T> value(std::move(state_->items.front()));
      state_->items.pop_front();
      return value;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tovik::common
