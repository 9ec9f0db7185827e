#pragma once
// The child's exit status: one optional code, written at most once by the
// waiter thread, watched by any number of receivers. Each receiver can
// block for a change or register a waker, and learns when the writer has
// gone without writing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tovik::pty {

using ExitCode = std::uint32_t;

namespace detail {
struct ExitState;
}

class ExitSender {
 public:
  ExitSender() = default;
  explicit ExitSender(std::shared_ptr<detail::ExitState> state) : state_(std::move(state)) {}
  ExitSender(ExitSender&&) noexcept = default;
  ExitSender& operator=(ExitSender&& other) noexcept;
  ExitSender(const ExitSender&) = delete;
  ExitSender& operator=(const ExitSender&) = delete;
  // Receivers then see the writer as gone.
  ~ExitSender();

  std::size_t receiver_count() const;
  // Stores `code` and wakes every receiver; stores nothing and returns false
  // when no receiver is left.
  bool send(ExitCode code);

 private:
  void close();
  std::shared_ptr<detail::ExitState> state_;
};

enum class ExitWait { Changed, TimedOut, Closed };

class ExitReceiver {
 public:
  ExitReceiver() = default;
  explicit ExitReceiver(std::shared_ptr<detail::ExitState> state);
  // A further receiver that has seen what `other` has seen.
  ExitReceiver(const ExitReceiver& other);
  ExitReceiver& operator=(const ExitReceiver& other);
  ExitReceiver(ExitReceiver&& other) noexcept;
  ExitReceiver& operator=(ExitReceiver&& other) noexcept;
  ~ExitReceiver();

  // The current value, seen or not.
  std::optional<ExitCode> value() const;
  // A value is there that this receiver has not taken through changed().
  bool has_changed() const;
  bool writer_gone() const;

  // Waits for a value this receiver has not seen and marks it seen. Closed:
  // the writer went away without writing one.
  ExitWait changed();
  ExitWait changed_for(std::chrono::milliseconds timeout);

  // `waker` runs after the value is written and when the writer goes, on the
  // writing thread and without the cell's lock held; at once if either
  // already happened unseen. It must not block. Once a later set_waker (or
  // the receiver's end) has returned, the one before is not running and
  // never runs again.
  void set_waker(std::function<void()> waker);

 private:
  void attach();
  void detach();
  std::shared_ptr<detail::ExitState> state_;
  std::uint64_t id_ = 0;
  std::uint64_t seen_ = 0;
};

std::pair<ExitSender, ExitReceiver> make_exit_cell();

}  // namespace tovik::pty
