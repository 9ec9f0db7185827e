#pragma once
// POSIX pseudo terminals: the master side stays with the companion, the slave
// side becomes the shell's controlling terminal.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "platform/owned_handle.hpp"

namespace tovik::platform {

struct PtyPair {
  OwnedHandle master;
  OwnedHandle slave;
};

// A new pseudo terminal of the given size. Both ends are close-on-exec and
// the slave does not become this process's controlling terminal. The master
// is non-blocking (also its duplicates); read_pty and write_pty still wait.
common::Res<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);

// Sets the window size; the terminal's foreground job receives SIGWINCH.
common::Res<void> set_pty_size(const OwnedHandle& master, std::uint16_t rows, std::uint16_t cols);

// Blocks for output. 0 means the stream has ended: EIO on the master says
// that every holder of the slave side has gone.
common::Res<std::size_t> read_pty(const OwnedHandle& master, std::span<std::uint8_t> buffer);

// Never waits: how many of `bytes` the terminal took, 0 when its input is full.
common::Res<std::size_t> try_write_pty(const OwnedHandle& master, std::span<const std::uint8_t> bytes);

// Blocks until the terminal accepts some of `bytes`; returns how many.
common::Res<std::size_t> write_pty(const OwnedHandle& master, std::span<const std::uint8_t> bytes);

// Throws away what was written to the terminal and not yet read by the
// program on it.
common::Res<void> discard_pty_input(const OwnedHandle& master);

}  // namespace tovik::platform
