#pragma once
// The channel kinds the program's tasks talk through, all safe between
// threads and awaitable from Asio coroutines:
//   BoundedChannel<T>   fixed room, try_send never waits (live output); one
//                       object, or a Sender and a Receiver that each see
//                       the other go
//   UnboundedQueue<T>   many senders, one async receiver (UI nudges, prompts)
//   Broadcast<T>        every receiver sees every value; a receiver that falls
//                       more than `capacity` behind is told how many it missed
//   Oneshot<T>          one value from any thread to one awaiting task
// A receiver learns that a channel is closed once every sender is gone and
// everything sent has been received.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/queue_core.hpp"

namespace tovik::common {

namespace asio = boost::asio;

namespace detail {

// Waiters parked in signals are handlers Asio does not know about. When an
// io_context goes away with such a waiter, Asio cannot destroy it, and a
// later wake-up from another thread would post to the freed context. This
// service, one per context that has waited on a signal, destroys the parked
// waiters at the context's shutdown and stops their signals posting there.
class SignalWaiters : public boost::asio::execution_context::service {
 public:
  using key_type = SignalWaiters;
  // What a signal gives up when its waiters' context shuts down.
  class Parked {
   public:
    virtual ~Parked() = default;
    // Marks the signal as not posting to the context any more and hands
    // over its waiter, to be destroyed by the caller outside any lock.
    virtual std::optional<boost::asio::any_completion_handler<void(bool)>> shut_down() = 0;
  };

  explicit SignalWaiters(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(std::weak_ptr<Parked> parked) {
    std::lock_guard lock(mutex_);
    // Signals come and go; drop the dead entries whenever the list doubles.
    if (parked_.size() >= 2 * live_after_prune_ + 16) {
      std::erase_if(parked_, [](const std::weak_ptr<Parked>& p) { return p.expired(); });
      live_after_prune_ = parked_.size();
    }
    parked_.push_back(std::move(parked));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Parked>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(parked_);
    }
    std::vector<boost::asio::any_completion_handler<void(bool)>> waiters;
    for (auto& weak : all)
      if (auto parked = weak.lock())
        if (auto waiter = parked->shut_down()) waiters.push_back(std::move(*waiter));
    // Destroying a waiter destroys its coroutine frame, which may wake other
    // signals; every signal of this context is already marked by now.
    waiters.clear();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Parked>> parked_;
  std::size_t live_after_prune_ = 0;
};

}  // namespace detail

// A coalescing wake-up: any number of notify() calls before a wait() wake it
// once. Safe from any thread; one waiter at a time; waits are not
// cancellable (time limits wake the signal instead). The waiter resumes on
// its own executor; a waiter whose io_context is destroyed first is
// destroyed with it, and later wake-ups are dropped.
//
// Hand-made rather than an Asio experimental channel: Boost 1.81's channels
// crash under concurrent sends and cancelled receives.
class AsyncSignal {
  using Handler = asio::any_completion_handler<void(bool)>;

  struct State final : detail::SignalWaiters::Parked {
    std::mutex mutex;
    bool pending = false;
    bool closed = false;
    bool context_gone = false;
    const asio::execution_context* registered = nullptr;
    std::optional<Handler> waiter;
    std::optional<asio::any_io_executor> waiter_executor;

    std::optional<Handler> shut_down() override {
      std::lock_guard lock(mutex);
      context_gone = true;
      std::optional<Handler> taken = std::move(waiter);
      waiter.reset();
      waiter_executor.reset();
      return taken;
    }
  };

 public:
  explicit AsyncSignal(asio::any_io_executor ex) : executor_(std::move(ex)), state_(std::make_shared<State>()) {}

  void notify() { wake(true); }
  void close() { wake(false); }

  // True when notified; false once closed.
  asio::awaitable<bool> wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [state = state_, ex = executor_](auto handler) {
          asio::any_io_executor own = asio::get_associated_executor(handler, ex);
          auto& ctx = asio::query(own, asio::execution::context);
          std::lock_guard lock(state->mutex);
          if (state->pending || state->closed) {
            const bool notified = state->pending;
            state->pending = false;
            complete(own, std::move(handler), notified);
            return;
          }
          // A context that shut down may be followed by another at its address.
          if (state->registered != &ctx || state->context_gone) {
            state->registered = &ctx;
            state->context_gone = false;
            asio::use_service<detail::SignalWaiters>(ctx).add(state);
          }
          state->waiter.emplace(std::move(handler));
          state->waiter_executor.emplace(std::move(own));
        },
        asio::use_awaitable);
  }

 private:
  // Never resumes the waiter inside notify(), whose caller may hold locks.
  // `own` is the waiter's executor, which need not be the signal's.
  template <class H>
  static void complete(const asio::any_io_executor& own, H handler, bool value) {
    asio::post(own, asio::append(std::move(handler), value));
  }

  void wake(bool notified) {
    std::lock_guard lock(state_->mutex);
    if (!notified) state_->closed = true;
    if (!state_->waiter) {
      if (notified) state_->pending = true;
      return;
    }
    Handler taken = std::move(*state_->waiter);
    asio::any_io_executor own = std::move(*state_->waiter_executor);
    state_->waiter.reset();
    state_->waiter_executor.reset();
    // Posted under the lock so the waiter's context cannot shut down between
    // the check and the post.
    if (!state_->context_gone) complete(own, std::move(taken), notified);
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// ---- bounded ----

// Room for `capacity` items; try_send never waits. Used either as one object
// (both ends in one, close() discards what is queued) or split by create()
// into a Sender and a Receiver: dropping the Sender ends the stream after the
// queued items, dropping the Receiver discards them and turns the Sender's
// try_send into Closed.
template <class T>
class BoundedChannel {
  struct State {
    State(asio::any_io_executor ex, std::size_t cap) : capacity(cap), signal(std::move(ex)) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> items;
    bool closed = false;  // by close(): nothing more is sent or received
    bool sender_gone = false;
    bool receiver_gone = false;
    AsyncSignal signal;  // one receiver waits on it
  };

 public:
  enum class TrySend { Sent, Full, Closed };

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { finish(); }

    TrySend try_send(T value) const { return BoundedChannel::push(*state_, std::move(value)); }
    // False once the receiving end has gone away.
    bool receiver_alive() const {
      std::lock_guard lock(state_->mutex);
      return !state_->receiver_gone && !state_->closed;
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void finish() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->signal.notify();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { finish(); }

    // Nothing once the sender is gone and everything queued was taken.
    asio::awaitable<std::optional<T>> recv() { return BoundedChannel::pop(state_); }
    // Never waits: nothing while the channel is empty.
    std::optional<T> try_recv() { return BoundedChannel::take(*state_); }
    // The sender is gone and nothing is queued.
    bool finished() const {
      std::lock_guard lock(state_->mutex);
      return state_->closed || (state_->sender_gone && state_->items.empty());
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void finish() {
      if (!state_) return;
      std::deque<T> dropped;  // released outside the lock
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->items);
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create(asio::any_io_executor ex, std::size_t capacity) {
    auto state = std::make_shared<State>(std::move(ex), capacity);
    return {Sender(state), Receiver(state)};
  }

  BoundedChannel(asio::any_io_executor ex, std::size_t capacity)
      : state_(std::make_shared<State>(std::move(ex), capacity)) {}

  TrySend try_send(T value) { return push(*state_, std::move(value)); }
  // Nothing once the channel is closed.
  asio::awaitable<std::optional<T>> recv() { return pop(state_); }
  // Either side may close; pending items are discarded.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->items);
    }
    state_->signal.notify();
  }
  bool is_open() const {
    std::lock_guard lock(state_->mutex);
    return !state_->closed;
  }

 private:
  static TrySend push(State& state, T value) {
    {
      std::lock_guard lock(state.mutex);
      if (state.closed || state.receiver_gone) return TrySend::Closed;
      if (state.items.size() >= state.capacity) return TrySend::Full;
      state.items.push_back(std::move(value));
    }
    state.signal.notify();
    return TrySend::Sent;
  }
  static std::optional<T> take(State& state) {
    std::lock_guard lock(state.mutex);
    if (state.closed || state.items.empty()) return std::nullopt;
    T value = std::move(state.items.front());
    state.items.pop_front();
    return value;
  }
  // Holds the state itself so a receiver moved away mid-wait stays sound.
  static asio::awaitable<std::optional<T>> pop(std::shared_ptr<State> state) {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return std::nullopt;
        if (!state->items.empty()) {
          T value = std::move(state->items.front());
          state->items.pop_front();
          co_return std::optional<T>(std::move(value));
        }
        if (state->sender_gone) co_return std::nullopt;
      }
      co_await state->signal.wait();
    }
  }

  std::shared_ptr<State> state_;
};

// ---- unbounded ----

template <class T>
class UnboundedQueue {
  struct SignalWake {
    explicit SignalWake(asio::any_io_executor ex) : signal(std::move(ex)) {}
    AsyncSignal signal;
    void wake() { signal.notify(); }
  };
  using Core = detail::QueueCore<T, SignalWake>;

 public:
  using Sender = detail::QueueSender<T, SignalWake>;

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (core_) core_->drop_receiver();
    }
    // Nothing once every sender is gone and the queue is drained.
    asio::awaitable<std::optional<T>> recv() {
      for (;;) {
        {
          std::lock_guard lock(core_->mutex);
          if (auto value = core_->take_locked()) co_return std::move(value);
          if (core_->senders == 0) co_return std::nullopt;
        }
        co_await core_->wake.signal.wait();
      }
    }
    std::optional<T> try_recv() {
      std::lock_guard lock(core_->mutex);
      return core_->take_locked();
    }

   private:
    friend class UnboundedQueue;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> create(asio::any_io_executor ex) {
    auto core = std::make_shared<Core>(std::move(ex));
    return {Sender(core), Receiver(core)};
  }
};

// ---- broadcast ----

template <class T>
class Broadcast {
  struct Waiter;
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> ring;        // the last `capacity` values
    std::uint64_t next = 0;    // number of the next value sent
    std::size_t senders = 0;
    std::list<std::shared_ptr<AsyncSignal>> waiters;
  };

 public:
  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Closed {};
  using Received = std::variant<T, Lagged, Closed>;

  class Receiver;

  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_), ex_(other.ex_) { attach(); }
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)), ex_(other.ex_) {}
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0)
        for (auto& w : state_->waiters) w->notify();
    }
    // Never waits: the oldest value falls out when the ring is full.
    void send(T value) const {
      std::lock_guard lock(state_->mutex);
      state_->ring.push_back(std::move(value));
      if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
      ++state_->next;
      for (auto& w : state_->waiters) w->notify();
    }
    // A receiver that sees only what is sent from now on.
    Receiver subscribe() const { return Receiver(state_, ex_); }

   private:
    friend class Broadcast;
    Sender(std::shared_ptr<State> s, asio::any_io_executor ex) : state_(std::move(s)), ex_(std::move(ex)) {
      attach();
    }
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
    asio::any_io_executor ex_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->waiters.remove(signal_);
    }

    asio::awaitable<Received> recv() {
      for (;;) {
        if (auto got = try_recv()) co_return std::move(*got);
        co_await signal_->wait();
      }
    }
    // Never waits: nothing while no value is newer than the last one taken.
    std::optional<Received> try_recv() {
      std::lock_guard lock(state_->mutex);
      const std::uint64_t oldest = state_->next - state_->ring.size();
      if (cursor_ < oldest) {
        const std::uint64_t missed = oldest - cursor_;
        cursor_ = oldest;
        return Received(Lagged{missed});
      }
      if (cursor_ < state_->next) {
        T value = state_->ring[static_cast<std::size_t>(cursor_ - oldest)];
        ++cursor_;
        return Received(std::move(value));
      }
      if (state_->senders == 0) return Received(Closed{});
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, asio::any_io_executor ex)
        : state_(std::move(s)), signal_(std::make_shared<AsyncSignal>(std::move(ex))) {
      std::lock_guard lock(state_->mutex);
      cursor_ = state_->next;
      state_->waiters.push_back(signal_);
    }
    std::shared_ptr<State> state_;
    std::shared_ptr<AsyncSignal> signal_;
    std::uint64_t cursor_ = 0;
  };

  static Sender create(asio::any_io_executor ex, std::size_t capacity) {
    return Sender(std::make_shared<State>(capacity), std::move(ex));
  }
};

// ---- one-shot ----

template <class T>
class Oneshot {
  struct State {
    explicit State(asio::any_io_executor ex) : signal(std::move(ex)) {}
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    AsyncSignal signal;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->signal.notify();
    }
    // False when the receiver is gone (the value is dropped).
    bool send(T value) && {
      auto state = std::move(state_);
      {
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        if (state->receiver_gone) return false;
        state->value = std::move(value);
      }
      state->signal.notify();
      return true;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    // The value, or nothing when the sender went away without sending.
    asio::awaitable<std::optional<T>> recv() {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->value) {
            std::optional<T> out = std::move(state_->value);
            state_->value.reset();
            co_return out;
          }
          if (state_->sender_gone) co_return std::nullopt;
        }
        co_await state_->signal.wait();
      }
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create(asio::any_io_executor ex) {
    auto state = std::make_shared<State>(std::move(ex));
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tovik::common
