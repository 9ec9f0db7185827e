#pragma once
// What every many-sender, one-receiver queue shares: the items, how many
// senders are left, whether the receiver is still there, and the copyable
// Sender. The queue kinds differ only in how a receiver waits, which the
// `Wake` policy stands for: `wake()` is called, without the lock, after a
// value arrives and after the last sender has gone.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovik::common::detail {

template <class T, class Wake>
struct QueueCore {
  template <class... Args>
  explicit QueueCore(Args&&... args) : wake(std::forward<Args>(args)...) {}

  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Wake wake;

  // With `mutex` held: the oldest item, if any.
  std::optional<T> take_locked() {
    if (items.empty()) return std::nullopt;
    std::optional<T> value(std::move(items.front()));
    items.pop_front();
    return value;
  }

  // Called by the receiver as it goes; later sends fail.
  void drop_receiver() {
    std::deque<T> dropped;  // released outside the lock
    std::lock_guard lock(mutex);
    receiver_alive = false;
    dropped.swap(items);
  }
};

template <class T, class Wake>
class QueueSender {
  using Core = QueueCore<T, Wake>;

 public:
  explicit QueueSender(std::shared_ptr<Core> core) : core_(std::move(core)) { attach(); }
  QueueSender(const QueueSender& other) : core_(other.core_) { attach(); }
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender(QueueSender&& other) noexcept : core_(std::move(other.core_)) {}
  ~QueueSender() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->wake.wake();
  }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(value));
    }
    core_->wake.wake();
    return true;
  }

 private:
  void attach() {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<Core> core_;
};

}  // namespace tovik::common::detail
