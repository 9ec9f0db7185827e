#pragma once
// Keystrokes on their way to a terminal. What the terminal takes at once is
// written by the caller; the rest waits for a thread of its own: a program
// that stops reading its input fills the terminal's input queue, and the
// write that then blocks must hold neither a runtime thread nor the
// connection that sent the keys.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.hpp"
#include "pty/pty_process.hpp"

namespace tovik::pty {

class InputPump {
 public:
  // Input accepted but not yet written, at most; more is refused.
  static constexpr std::size_t kBacklogLimit = std::size_t{1} << 20;

  static common::Res<std::shared_ptr<InputPump>> start(PtyWriter writer, std::string thread_name);
  ~InputPump();
  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;

  // Writes what the terminal takes at once when nothing waits, and queues
  // the rest behind earlier input; fails once stopped, when the backlog
  // would pass kBacklogLimit, or with the error of a write that failed (the
  // terminal has gone), now or earlier on the thread.
  common::Res<void> push(std::span<const std::uint8_t> bytes);
  // Drops what is queued and frees a write that waits on a full terminal by
  // discarding the terminal's unread input; for a session that has ended.
  // Returns once the thread has let go of the terminal, or after a bound.
  void stop();

  // Bytes queued and not yet written.
  std::size_t backlog() const;

  struct State;

 private:
  explicit InputPump(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tovik::pty
