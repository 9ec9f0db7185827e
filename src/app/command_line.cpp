#include "app/command_line.hpp"

#include <array>

namespace tovik::app {

namespace {

struct CommandRow {
  std::string_view words;  // one or two words
  Verb verb;
  std::size_t operands;
  bool json;                // takes --json
  std::string_view request; // on the control channel; empty: local
};

constexpr std::array<CommandRow, 16> kCommands{{
    {"status", Verb::Status, 0, true, "status"},
    {"pair", Verb::Pair, 0, false, "pair"},
    {"devices", Verb::Devices, 0, true, "devices"},
    {"revoke", Verb::Revoke, 1, false, "revoke"},
    {"sessions", Verb::Sessions, 0, true, "sessions"},
    {"end", Verb::End, 1, false, "end"},
    {"pause", Verb::Pause, 0, false, "pause"},
    {"resume", Verb::Resume, 0, false, "resume"},
    {"roots add", Verb::RootsAdd, 1, false, "roots.add"},
    {"roots remove", Verb::RootsRemove, 1, false, "roots.remove"},
    {"roots", Verb::Roots, 0, true, "roots"},
    {"quit", Verb::Quit, 0, false, "quit"},
    {"config show", Verb::ConfigShow, 0, true, ""},
    {"config set", Verb::ConfigSet, 2, false, ""},
    {"autostart", Verb::Autostart, 1, false, ""},
    {"", Verb::Run, 0, false, ""},
}};

// The longest row whose words start `words`.
const CommandRow* find_row(const std::vector<std::string>& words, std::size_t& used) {
  for (const auto& row : kCommands) {
    if (row.words.empty()) continue;
    const auto space = row.words.find(' ');
    const std::string_view first = row.words.substr(0, space);
    if (words.empty() || words[0] != first) continue;
    if (space == std::string_view::npos) {
      used = 1;
      return &row;
    }
    if (words.size() >= 2 && words[1] == row.words.substr(space + 1)) {
      used = 2;
      return &row;
    }
  }
  return nullptr;
}

common::Error usage_error(std::string text) { return common::Error(std::move(text)); }

}  // namespace

common::Res<CommandLine> parse_command_line(const std::vector<std::string_view>& args) {
  CommandLine out;
  std::vector<std::string> words;
  bool options_ended = false;
  for (const auto arg : args) {
    if (options_ended || !arg.starts_with("-") || arg == "-") {
      words.emplace_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--json") {
      out.json = true;
    } else if (arg == "-h" || arg == "--help") {
      out.help = true;
    } else if (arg == "-V" || arg == "--version") {
      out.version = true;
    } else {
      return common::fail(usage_error("unknown option '" + std::string(arg) + "'"));
    }
  }
  if (words.empty()) {
    if (out.json && !out.help && !out.version) return common::fail(usage_error("--json needs a command that lists"));
    return out;
  }
  std::size_t used = 0;
  const CommandRow* row = find_row(words, used);
  if (!row) {
    const bool group = words[0] == "roots" || words[0] == "config";
    const std::string named = words[0] + (group && words.size() > 1 ? " " + words[1] : "");
    return common::fail(usage_error("unknown command '" + named + "'"));
  }
  out.verb = row->verb;
  out.operands.assign(words.begin() + static_cast<std::ptrdiff_t>(used), words.end());
  if (out.help || out.version) return out;
  const std::string name(row->words);
  if (out.operands.size() < row->operands) return common::fail(usage_error("missing operand for '" + name + "'"));
  if (out.operands.size() > row->operands)
    return common::fail(usage_error("unexpected operand '" + out.operands[row->operands] + "' for '" + name + "'"));
  if (out.json && !row->json) return common::fail(usage_error("'" + name + "' takes no --json"));
  if (out.verb == Verb::Autostart && out.operands[0] != "on" && out.operands[0] != "off")
    return common::fail(usage_error("autostart takes 'on' or 'off'"));
  return out;
}

std::optional<std::string_view> control_request(Verb verb) {
  for (const auto& row : kCommands)
    if (row.verb == verb && !row.request.empty()) return row.request;
  return std::nullopt;
}

std::string short_usage() {
  return "Usage: tovik-companion [COMMAND [ARGUMENTS]] [--json]\n"
         "Try 'tovik-companion --help' for the commands.\n";
}

std::string usage() {
  return "Usage: tovik-companion [COMMAND [ARGUMENTS]] [--json]\n"
         "Without a command, runs TOVIK Shell Companion: a tray icon on a desktop, else a\n"
         "text menu in this terminal. A command controls the companion running for this user.\n"
         "\n"
         "Commands for the running companion:\n"
         "  status              address and port, PC id and key, pause, devices, sessions\n"
         "  pair                open a pairing offer and answer the phone's request here\n"
         "                      (Ctrl+C withdraws the offer)\n"
         "  devices             paired devices\n"
         "  revoke DEVICE       revoke a device's access\n"
         "  sessions            shell sessions\n"
         "  end SESSION         end a shell session\n"
         "  pause, resume       pause or resume remote access\n"
         "  roots               approved folders\n"
         "  roots add PATH      approve a folder\n"
         "  roots remove PATH   remove an approved folder\n"
         "  quit                end every session and stop the companion\n"
         "\n"
         "Stored settings (whether or not the companion runs; used at its next start):\n"
         "  config show                        the stored settings\n"
         "  config set port N                  TCP port, 1 to 65535\n"
         "  config set listen ADDR[,ADDR...]   addresses or host names to listen on\n"
         "  config set max-sessions N          session limit, 1 to 256\n"
         "  autostart on|off                   start the companion when you sign in\n"
         "\n"
         "Options:\n"
         "  --json          machine-readable output (status, devices, sessions, roots,\n"
         "                  config show)\n"
         "  -h, --help      this help\n"
         "  -V, --version   the version\n"
         "\n"
         "DEVICE is a device id, a unique prefix of it of at least 4 characters, or a\n"
         "device's name when no other device has it; SESSION a session id or such a prefix.\n"
         "Exit codes: 0 done, 1 refused or failed, 2 usage error, 3 no companion running.\n";
}

}  // namespace tovik::app
