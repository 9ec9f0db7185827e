#pragma once
// POSIX pseudo terminals: the master side stays with the companion, the slave
// side becomes the shell's controlling terminal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "platform/owned_fd.hpp"

namespace tovik::platform {

struct PtyPair {
  OwnedFd master;
  OwnedFd slave;
};

// A new pseudo terminal of the given size. Both ends are close-on-exec and
// the slave does not become this process's controlling terminal. The master
// is non-blocking (also its duplicates); write_pty still waits.
common::Res<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);

// Sets the window size; the terminal's foreground job receives SIGWINCH.
common::Res<void> set_pty_size(const OwnedFd& master, std::uint16_t rows, std::uint16_t cols);

struct PtyRead {
  std::size_t bytes = 0;
  // EIO on the master: every holder of the slave side has gone and all
  // output was read.
  bool ended = false;
};

// Never waits: no bytes and not ended means nothing is there yet.
common::Res<PtyRead> try_read_pty(const OwnedFd& master, std::span<std::uint8_t> buffer);

// Waits until output (or the end of it) can be read, at most `timeout`;
// false when the time ran out.
common::Res<bool> wait_pty_readable(const OwnedFd& master, std::chrono::milliseconds timeout);

// Never waits: how many of `bytes` the terminal took, 0 when its input is full.
common::Res<std::size_t> try_write_pty(const OwnedFd& master, std::span<const std::uint8_t> bytes);

// Blocks until the terminal accepts some of `bytes`; returns how many.
common::Res<std::size_t> write_pty(const OwnedFd& master, std::span<const std::uint8_t> bytes);

// Throws away what was written to the terminal and not yet read by the
// program on it.
common::Res<void> discard_pty_input(const OwnedFd& master);

}  // namespace tovik::platform
