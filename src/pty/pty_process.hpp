#pragma once
// A shell on a pseudo terminal: its output, an input writer, its exit
// status and the guard that owns its whole process tree.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/guard.hpp"
#include "platform/owned_fd.hpp"
#include "pty/exit_cell.hpp"
#include "pty/output_reader.hpp"

namespace tovik::pty {

using platform::OwnedFd;

// How argv[0] is formed: the program path, or "-" and the file name, which
// makes a POSIX shell behave as a login shell.
enum class StartAs { Program, LoginShell };

// Input side of the terminal, shared: the descriptor closes with the last holder.
class PtyWriter {
 public:
  PtyWriter() = default;
  explicit PtyWriter(std::shared_ptr<OwnedFd> handle) : handle_(std::move(handle)) {}

  // Writes all of `bytes`, blocking while the terminal's input is full.
  // Callers serialise writes to one terminal.
  common::Res<void> write(std::span<const std::uint8_t> bytes) const;
  common::Res<void> write(std::string_view text) const;
  // Never waits: how many leading bytes of `bytes` the terminal took.
  common::Res<std::size_t> try_write(std::span<const std::uint8_t> bytes) const;
  // Throws away input the program has not read yet, which lets a blocked
  // write go on.
  common::Res<void> discard_unread_input() const;

 private:
  std::shared_ptr<OwnedFd> handle_;
};

// Changes the size of the terminal whose master side is `master`; the shell
// gets SIGWINCH.
common::Res<void> resize(const OwnedFd& master, std::uint16_t rows, std::uint16_t cols);

// Names of the per-child threads, cut so the pid always fits the kernel's
// 15-character limit.
std::string reader_thread_name(std::uint32_t pid);
std::string waiter_thread_name(std::uint32_t pid);
std::string input_thread_name(std::uint32_t pid);

struct PtyProcess {
  // Chunks of 1 to kChunkLimit bytes; closes after the terminal's last
  // holder has gone and everything was taken.
  OutputReader output;
  PtyWriter writer;
  // The terminal's master side, used for resizing; releasing it hangs up the terminal.
  OwnedFd master;
  // The shell's exit code once it has ended (128 + N after signal N).
  ExitReceiver exit;
  // Releasing it ends the shell and every process it started.
  platform::ProcessTreeGuard tree;
  std::uint32_t pid = 0;

  // Starts `program` (a full path, no arguments) in `cwd` on a new terminal
  // of `rows` x `cols`.
  static common::Res<PtyProcess> spawn(const std::string& program, const std::string& cwd, std::uint16_t rows,
                                       std::uint16_t cols, StartAs start_as = StartAs::Program);

  common::Res<void> resize(std::uint16_t rows, std::uint16_t cols) const { return pty::resize(master, rows, cols); }
};

}  // namespace tovik::pty
