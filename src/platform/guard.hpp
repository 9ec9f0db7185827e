#pragma once
// The process-tree guard: a small supervisor process per terminal session
// (the tovik-pty-guard executable). It is a child subreaper, so every process
// the program starts stays below it even after setsid() or when orphaned.
// It ends and reaps the whole tree when the companion releases the guard, and
// also when the companion dies in any way, SIGKILL included, because it
// watches a pipe whose only write end the companion holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/owned_fd.hpp"

namespace tovik::platform {

// Ownership of a tree: releasing it ends every process of the tree.
class ProcessTreeGuard {
 public:
  ProcessTreeGuard() = default;
  explicit ProcessTreeGuard(OwnedFd control) : control_(std::move(control)) {}

  bool active() const { return control_.valid(); }
  // Ends the tree now; the supervisor kills and reaps it asynchronously.
  void release() { control_.reset(); }

 private:
  OwnedFd control_;
};

// The supervisor process and its status channel.
class GuardWatch {
 public:
  GuardWatch() = default;
  GuardWatch(int supervisor_pid, OwnedFd status) : supervisor_(supervisor_pid), status_(std::move(status)) {}
  GuardWatch(GuardWatch&& other) noexcept;
  GuardWatch& operator=(GuardWatch&& other) noexcept;
  GuardWatch(const GuardWatch&) = delete;
  GuardWatch& operator=(const GuardWatch&) = delete;
  // Not reaped yet: asks the supervisor to end the tree, then reaps it.
  ~GuardWatch();

  // Blocks until the program ends and returns its exit code (128 + N after
  // signal N); nothing when the supervisor vanished before reporting it.
  std::optional<std::uint32_t> wait_exit();
  // Blocks until the supervisor has ended (after the tree is gone) and reaps it.
  void reap();

 private:
  int supervisor_ = -1;
  OwnedFd status_;
};

struct GuardedSpawn {
  std::string helper;    // the tovik-pty-guard executable
  std::string program;   // started with no arguments
  std::string argv0;
  std::string cwd;
  const OwnedFd* terminal = nullptr;  // slave side: controlling terminal and standard streams
  std::vector<std::string> environment;   // "NAME=value" entries
};

struct GuardedProcess {
  ProcessTreeGuard guard;
  GuardWatch watch;
  std::uint32_t pid = 0;  // the program, a session leader
};

struct GuardStartError {
  enum class Stage { Guard, Program } stage;
  common::Error error;
};

// Starts the supervisor and, below it, the program. Failures of the
// supervisor itself are in Stage::Guard; failures to start the program are
// in Stage::Program (its execve error bare, earlier steps with their name).
// Nothing stays running after a failure.
common::Result<GuardedProcess, GuardStartError> start_guarded(const GuardedSpawn& spawn);

// The first executable file found: `file_name` in each of `relative_dirs`,
// taken from the running program's own folder (so an installed tree works
// wherever it was unpacked), then `fallback`.
std::optional<std::string> find_helper(const std::string& file_name, const std::vector<std::string>& relative_dirs,
                                       const std::string& fallback);

}  // namespace tovik::platform
