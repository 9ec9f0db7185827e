#pragma once
// The process's own terminal, for the desktop client: raw mode, its size,
// and blocking reads and writes of the standard streams.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "platform/owned_fd.hpp"

namespace tovik::platform {

struct TerminalSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// Whether standard input is a terminal.
bool stdin_is_terminal();
bool stdout_is_terminal();
// The size of the terminal on standard output, else standard input; nothing
// when neither is a terminal or it reports no size.
std::optional<TerminalSize> terminal_size();

// Standard input in raw mode (no echo, no line editing, no signals from
// keys, no output processing) until the guard is released or destroyed.
class RawMode {
 public:
  static common::Res<RawMode> enter();
  RawMode(RawMode&&) noexcept;
  RawMode& operator=(RawMode&&) noexcept;
  ~RawMode();
  // Restores the saved settings now; safe to call more than once.
  void restore();

  struct Saved;

 private:
  explicit RawMode(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;
};

// Blocks until some bytes arrive; 0 at the end of input.
common::Res<std::size_t> read_stdin(std::span<std::uint8_t> buffer);
// The terminal on standard input, opened again for an event loop to wait on
// (it may make that descriptor non-blocking; standard input and output stay
// as they are). Only for waiting: reads go through read_stdin_now.
common::Res<OwnedFd> stdin_watch_fd();
// What standard input holds now, without waiting: nothing when it holds
// nothing, 0 at the end of input.
common::Res<std::optional<std::size_t>> read_stdin_now(std::span<std::uint8_t> buffer);
// Writes everything, waiting when the stream is non-blocking and full.
common::Res<void> write_stdout(std::span<const std::uint8_t> bytes);
common::Res<void> write_stderr(std::span<const std::uint8_t> bytes);

}  // namespace tovik::platform
