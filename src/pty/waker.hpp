#pragma once
// A wake-up callback that its owner can withdraw: once retire() has
// returned, the callback is not running and never runs again, and what it
// captured was released on the retiring thread. So a drain that ends can let
// its runtime go while a terminal's thread may still be about to wake it.
// A callback must not retire its own waker.

#include <functional>
#include <memory>
#include <mutex>

namespace tovik::pty {

class Waker {
 public:
  explicit Waker(std::function<void()> callback) : callback_(std::move(callback)) {}

  void operator()() {
    std::lock_guard lock(mutex_);
    if (callback_) callback_();
  }
  void retire() {
    std::function<void()> gone;
    std::lock_guard lock(mutex_);
    gone.swap(callback_);
  }

 private:
  std::mutex mutex_;
  std::function<void()> callback_;
};

using WakerPtr = std::shared_ptr<Waker>;

}  // namespace tovik::pty
