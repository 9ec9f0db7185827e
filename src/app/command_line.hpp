#pragma once
// The command line of tovik-companion: no command runs the companion; a
// command controls the running one or edits the stored settings. Parsing
// is pure so every rule can be tested without a companion.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tovik::app {

enum class Verb {
  Run,
  Status,
  Pair,
  Devices,
  Revoke,
  Sessions,
  End,
  Pause,
  Resume,
  Roots,
  RootsAdd,
  RootsRemove,
  Quit,
  ConfigShow,
  ConfigSet,
  Autostart,
};

struct CommandLine {
  Verb verb = Verb::Run;
  std::vector<std::string> operands;
  bool json = false;
  bool help = false;
  bool version = false;
};

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;

// argv without the program name; a usage error is one line saying what is wrong.
common::Res<CommandLine> parse_command_line(const std::vector<std::string_view>& args);

// The request name on the control channel; nothing for the commands that
// do not talk to the running companion.
std::optional<std::string_view> control_request(Verb verb);

std::string usage();
// Two lines for standard error after a usage error.
std::string short_usage();

}  // namespace tovik::app
