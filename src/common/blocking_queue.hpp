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

#include "common/queue_core.hpp"

namespace tovik::common {

template <class T>
class BlockingQueue {
  struct CondWake {
    std::condition_variable ready;
    void wake() { ready.notify_all(); }
  };
  using Core = detail::QueueCore<T, CondWake>;

 public:
  using Sender = detail::QueueSender<T, CondWake>;

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (core_) core_->drop_receiver();
    }
    // The next value; nothing once the queue is closed and drained.
    std::optional<T> recv() {
      std::unique_lock lock(core_->mutex);
      core_->wake.ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
      return core_->take_locked();
    }
    // As recv, but also nothing when `limit` passes first.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
      std::unique_lock lock(core_->mutex);
      core_->wake.ready.wait_for(lock, limit, [&] { return !core_->items.empty() || core_->senders == 0; });
      return core_->take_locked();
    }

   private:
    friend class BlockingQueue;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> create() {
    auto core = std::make_shared<Core>();
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tovik::common
