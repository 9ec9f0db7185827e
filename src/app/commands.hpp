#pragma once
// The commands of the command line (command_line.hpp): those that talk to
// the running companion and those that edit the stored settings.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.hpp"
#include "common/result.hpp"
#include "control/protocol.hpp"
#include "store/config.hpp"

namespace tovik::app {

// Runs a command that is not Verb::Run; the exit code.
int run_command(const CommandLine& command_line);
// The commands that talk to the running companion.
int run_remote(const CommandLine& command_line);

// The running companion, asked through its control socket; nothing when none answers.
struct RunningCopy {
  std::int64_t pid = 0;
  std::uint16_t port = 0;
};
std::optional<RunningCopy> find_running(const control::ControlPaths& paths);

// Text from the companion made safe for a terminal: every line through
// common::printable, the line breaks kept.
std::string terminal_text(std::string_view text);

// One setting of `config set`, checked: what to change and how to say it;
// a bad value is a line saying why.
struct SettingChange {
  std::function<void(store::CompanionConfig&)> apply;
  std::string description;  // "port 47078"
};
common::Result<SettingChange, std::string> parse_setting(std::string_view key, std::string_view value);

// The XDG autostart entry that starts `executable`.
common::Result<std::string, std::string> autostart_entry(const std::string& executable);

}  // namespace tovik::app
