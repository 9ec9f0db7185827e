#pragma once
// The command line of `tovik`: which command, its operands and options.
// Parsing is pure so each rule can be tested without a PC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tovik::cli {

enum class CommandKind { Pair, List, New, Attach, End, Folders, Mkdir, Shells, Pcs, Forget };

struct Invocation {
  // Nothing only with --help or --version before any command.
  std::optional<CommandKind> command;
  // Set when the user asked for help or the version; nothing else runs.
  bool help = false;
  bool version = false;
  bool json = false;
  std::optional<std::string> pc;  // --pc, or the PC operand of `ls`, `forget`, `pcs ...`

  // pair
  std::string target;  // HOST[:PORT] or a tovik://pair link
  std::string code;
  std::optional<std::string> device_name;  // --name
  bool new_key = false;                    // --new-key: not this device's key of an earlier pairing

  // new
  std::optional<std::string> shell;
  std::optional<std::string> path;
  std::optional<std::string> label;

  // attach, end
  std::string session;
  bool takeover = false;
  // --idle: with input from a pipe or file, how long output must stay quiet
  // after the input ended before attach detaches.
  std::chrono::milliseconds idle{2000};

  // folders, mkdir
  std::optional<std::string> folder;
  bool hidden = false;

  // pcs: "" (list), "set-address" or "default"
  std::string pcs_action;
  std::string address;  // set-address
};

// argv without the program name. A usage error says what is wrong in one line.
common::Res<Invocation> parse_args(const std::vector<std::string_view>& args);

// Help of the program (no command) or of one command.
std::string usage(std::optional<CommandKind> command);
std::string_view command_name(CommandKind command);

}  // namespace tovik::cli
