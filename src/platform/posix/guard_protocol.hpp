#pragma once
// What the companion and its tovik-pty-guard supervisor pass to each other.
// The supervisor is started as: tovik-pty-guard <program> <argv0> <cwd>
// with the descriptors below; reports are fixed-size records on the status
// pipe (smaller than PIPE_BUF, so each write arrives whole).

#include <cstdint>

namespace tovik::platform::guard_protocol {

// Read end of the control pipe: end of file means "end the whole tree".
inline constexpr int kControlFd = 3;
// Write end of the status pipe.
inline constexpr int kStatusFd = 4;
// The pseudo terminal's slave side, handed on to the program.
inline constexpr int kTerminalFd = 5;

enum class Kind : std::int32_t { Started = 1, Failed = 2, Exited = 3 };

// The step at which starting the program failed.
enum class Step : std::int32_t {
  None = 0,
  Signals = 1,
  Subreaper = 2,
  Fork = 3,
  Setsid = 4,
  ControllingTerminal = 5,
  StandardStreams = 6,
  Chdir = 7,
  Exec = 8,
};

struct Report {
  Kind kind;
  std::int32_t value;  // Started: the program's pid; Exited: its wait status
  Step step;           // Failed only
  std::int32_t error;  // Failed only: errno
};

}  // namespace tovik::platform::guard_protocol
