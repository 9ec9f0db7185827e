#include "tovik/args.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace tovik::cli {

namespace {

struct CommandInfo {
  CommandKind kind;
  std::string_view name;
  std::string_view alias;
  std::size_t min_operands;
  std::size_t max_operands;
  std::vector<std::string_view> options;  // besides the ones every command takes
};

const std::array<CommandInfo, 10>& commands() {
  static const std::array<CommandInfo, 10> table{{
      {CommandKind::Pair, "pair", "", 1, 2, {"--name", "--new-key"}},
      {CommandKind::List, "ls", "list", 0, 1, {}},
      {CommandKind::New, "new", "", 0, 0, {"--shell", "--path", "--label"}},
      {CommandKind::Attach, "attach", "", 1, 1, {"--takeover", "--idle"}},
      {CommandKind::End, "end", "", 1, 1, {}},
      {CommandKind::Folders, "folders", "", 0, 1, {"--hidden"}},
      {CommandKind::Mkdir, "mkdir", "", 1, 1, {}},
      {CommandKind::Shells, "shells", "", 0, 0, {}},
      {CommandKind::Pcs, "pcs", "", 0, 3, {}},
      {CommandKind::Forget, "forget", "", 1, 1, {}},
  }};
  return table;
}

const CommandInfo* find_command(std::string_view word) {
  for (const auto& info : commands())
    if (word == info.name || (!info.alias.empty() && word == info.alias)) return &info;
  return nullptr;
}

bool takes_value(std::string_view option) {
  return option == "--pc" || option == "--name" || option == "--shell" || option == "--path" || option == "--label" ||
         option == "--idle";
}

// Seconds as a whole or decimal number, more than 0 and at most a day.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) return std::nullopt;
  if (seconds <= 0 || seconds > 86400) return std::nullopt;
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

common::Error usage_error(std::string message) { return common::Error(std::move(message)); }

}  // namespace

std::string_view command_name(CommandKind command) {
  for (const auto& info : commands())
    if (info.kind == command) return info.name;
  return "?";
}

common::Res<Invocation> parse_args(const std::vector<std::string_view>& args) {
  Invocation inv;
  const CommandInfo* info = nullptr;
  std::vector<std::string> operands;
  bool options_ended = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      if (!info) {
        info = find_command(arg);
        if (!info) return common::fail(usage_error("unknown command '" + std::string(arg) + "' (see tovik --help)"));
        inv.command = info->kind;
      } else {
        operands.emplace_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name(arg);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos && name.starts_with("--")) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "-h" || name == "--help") {
      inv.help = true;
      continue;
    }
    if (name == "-V" || name == "--version") {
      inv.version = true;
      continue;
    }
    const std::string where = info ? " for 'tovik " + std::string(info->name) + "'" : "";
    const bool general = name == "--json" || name == "--pc";
    bool known = general;
    if (info)
      for (auto option : info->options) known = known || option == name;
    if (!known) return common::fail(usage_error("unknown option '" + name + "'" + where));
    if (takes_value(name)) {
      if (!value) {
        if (i + 1 >= args.size()) return common::fail(usage_error("option '" + name + "' needs a value"));
        value = std::string(args[++i]);
      }
    } else if (value) {
      return common::fail(usage_error("option '" + name + "' takes no value"));
    }
    if (name == "--json") inv.json = true;
    else if (name == "--pc") inv.pc = *value;
    else if (name == "--name") inv.device_name = *value;
    else if (name == "--shell") inv.shell = *value;
    else if (name == "--path") inv.path = *value;
    else if (name == "--label") inv.label = *value;
    else if (name == "--takeover") inv.takeover = true;
    else if (name == "--hidden") inv.hidden = true;
    else if (name == "--new-key") inv.new_key = true;
    else if (name == "--idle") {
      const auto idle = parse_seconds(*value);
      if (!idle) return common::fail(usage_error("option '--idle' takes seconds, more than 0 and at most 86400"));
      inv.idle = *idle;
    }
  }

  if (inv.help || inv.version) return inv;
  if (!info) return common::fail(usage_error("no command given (see tovik --help)"));
  const std::string cmd = "'tovik " + std::string(info->name) + "'";
  if (operands.size() < info->min_operands)
    return common::fail(usage_error("missing operand for " + cmd + " (see tovik " + std::string(info->name) + " --help)"));
  if (operands.size() > info->max_operands)
    return common::fail(usage_error("unexpected operand '" + operands[info->max_operands] + "' for " + cmd));

  switch (info->kind) {
    case CommandKind::Pair:
      inv.target = operands[0];
      if (inv.target.starts_with("tovik:")) {
        if (operands.size() > 1) return common::fail(usage_error("a pairing link needs no code"));
      } else if (operands.size() < 2) {
        return common::fail(usage_error("missing pairing code for 'tovik pair HOST[:PORT] CODE'"));
      } else {
        inv.code = operands[1];
      }
      break;
    case CommandKind::List:
    case CommandKind::Forget:
      if (!operands.empty()) {
        if (inv.pc && *inv.pc != operands[0]) return common::fail(usage_error("two different PCs given"));
        inv.pc = operands[0];
      }
      break;
    case CommandKind::Pcs: {
      if (operands.empty()) break;
      inv.pcs_action = operands[0];
      const std::size_t wanted = inv.pcs_action == "set-address" ? 3 : inv.pcs_action == "default" ? 2 : 0;
      if (wanted == 0) return common::fail(usage_error("unknown 'tovik pcs' action '" + operands[0] + "' (see tovik pcs --help)"));
      if (operands.size() != wanted)
        return common::fail(usage_error("'tovik pcs " + operands[0] + "' takes " +
                                        (wanted == 3 ? "PC HOST[:PORT]" : "PC") + " (see tovik pcs --help)"));
      if (inv.pc && *inv.pc != operands[1]) return common::fail(usage_error("two different PCs given"));
      inv.pc = operands[1];
      if (wanted == 3) inv.address = operands[2];
      break;
    }
    case CommandKind::Attach:
    case CommandKind::End:
      inv.session = operands[0];
      break;
    case CommandKind::Folders:
    case CommandKind::Mkdir:
      if (!operands.empty()) inv.folder = operands[0];
      break;
    case CommandKind::New:
    case CommandKind::Shells:
      break;
  }
  return inv;
}

std::string usage(std::optional<CommandKind> command) {
  const std::string_view common_options =
      "  --pc NAME     the paired PC to use (name, host, host:port or PC id prefix);\n"
      "                the default PC otherwise (see tovik pcs)\n"
      "  --json        machine-readable output\n"
      "  -h, --help    this help\n"
      "  -V, --version the version\n";
  std::string text;
  if (!command) {
    text =
        "Usage: tovik COMMAND [OPTIONS]\n"
        "Drives shell sessions on a PC running TOVIK Shell Companion, like the phone app.\n"
        "\n"
        "Commands:\n"
        "  pair HOST[:PORT] CODE [--name NAME]  pair with the code the PC shows\n"
        "  pair 'tovik://pair?...'              pair with the PC's pairing link\n"
        "  ls [PC]                              list the sessions\n"
        "  new [--shell ID] [--path DIR] [--label TEXT]  start a session\n"
        "  attach SESSION [--takeover] [--idle SECONDS]\n"
        "                                       work in a session (detach: Enter ~ .)\n"
        "  end SESSION                          end a session\n"
        "  folders [PATH] [--hidden]            list the approved folders or a folder's subfolders\n"
        "  mkdir PATH                           create a folder inside an approved folder\n"
        "  shells                               list the PC's shells and which is the default\n"
        "  pcs                                  list the paired PCs\n"
        "  pcs set-address PC HOST[:PORT]       the PC's new address (its key is still checked)\n"
        "  pcs default PC                       the PC commands use without --pc\n"
        "  forget PC                            forget a paired PC and this device's key for it\n"
        "\n"
        "Options of every command:\n";
    text += common_options;
    text +=
        "\n"
        "SESSION is a session's id, its label, or a unique prefix of its id; the whole\n"
        "id or a label wins over a prefix, and of sessions sharing a label the running one.\n"
        "Exit codes: 0 success, 1 the PC refused the request, 2 usage or local error\n"
        "(also: not paired yet, an ambiguous SESSION, a key file others may read, input\n"
        "piped to attach while another device holds the input), 3 PC unreachable,\n"
        "connection lost, or its companion went away, 4 access refused (unknown or\n"
        "revoked device, remote access paused), 5 the PC's identity changed.\n"
        "attach exits with the session's status once the session has exited.\n";
    return text;
  }
  switch (*command) {
    case CommandKind::Pair:
      text =
          "Usage: tovik pair HOST[:PORT] CODE [--name NAME]\n"
          "       tovik pair 'tovik://pair?host=...&port=...&token=...&pcid=...'\n"
          "Pairs this computer with a PC. Open a pairing offer on the PC first (tray menu,\n"
          "or `pair` in its console); it shows the 8-character code and the link.\n"
          "Compare the verification phrase shown here with the one on the PC before\n"
          "approving there. With a code the PC's key is trusted as first seen (the phrase\n"
          "protects it); with a link it must match the PC id in the link.\n"
          "The port defaults to 47077. Pairing a PC again keeps this device's key, so the\n"
          "PC replaces its earlier grant and lists the device once.\n"
          "\n"
          "  --name NAME   how the PC lists this device (default: tovik on <host name>)\n"
          "  --new-key     make a new key (when the old one may have leaked); then revoke\n"
          "                the old device on the PC\n";
      break;
    case CommandKind::List:
      text =
          "Usage: tovik ls [PC]\n"
          "Lists the PC's sessions under a header row: id, state (running, or exited with\n"
          "its status), shell, label, folder, and whether a device is attached.\n";
      break;
    case CommandKind::New:
      text =
          "Usage: tovik new [--shell ID] [--path DIR] [--label TEXT]\n"
          "Starts a session and prints its id; attach to it with `tovik attach`.\n"
          "\n"
          "  --shell ID    shell id as the PC lists it (default: the PC's first shell)\n"
          "  --path DIR    working folder inside an approved folder (default: the first\n"
          "                approved folder)\n"
          "  --label TEXT  label shown in session lists\n";
      break;
    case CommandKind::Attach:
      text =
          "Usage: tovik attach SESSION [--takeover] [--idle SECONDS]\n"
          "Connects this terminal to a session: keys go to the session, its output is\n"
          "shown. The terminal is in raw mode until you detach; the session keeps running.\n"
          "After a network loss the client reconnects by itself and catches up. Notices\n"
          "(connection lost, watching only, ...) show in the window title while attached\n"
          "and on standard error once the terminal is restored.\n"
          "\n"
          "Keys (after Enter, like ssh):  ~.  detach   ~~  send a ~   ~?  this list\n"
          "\n"
          "Input from a pipe or file is sent as it is (no escape keys), like ssh:\n"
          "  printf 'make\\n' | tovik attach build\n"
          "After its end, attach shows output until the session exits (then exits with\n"
          "its status) or output stays quiet for --idle seconds (then detaches, exit 0).\n"
          "While another device holds the input, piped input is refused (exit 2).\n"
          "\n"
          "  --takeover    take the input lease from another device that holds it\n"
          "                (without it you only watch while another device types)\n"
          "  --idle SECONDS  with piped input: quiet time after its end before\n"
          "                detaching (default 2)\n";
      break;
    case CommandKind::End:
      text =
          "Usage: tovik end SESSION\n"
          "Ends a session and every process it started. A session that had already\n"
          "exited is said so; that is no failure.\n";
      break;
    case CommandKind::Folders:
      text =
          "Usage: tovik folders [PATH] [--hidden]\n"
          "Lists the approved folders, or the subfolders of PATH, one per line.\n"
          "\n"
          "  --hidden      include hidden folders\n";
      break;
    case CommandKind::Mkdir:
      text =
          "Usage: tovik mkdir PATH\n"
          "Creates the folder PATH on the PC; its parent must be an approved folder or\n"
          "inside one. Prints the new folder's path.\n";
      break;
    case CommandKind::Pcs:
      text =
          "Usage: tovik pcs\n"
          "       tovik pcs set-address PC HOST[:PORT]\n"
          "       tovik pcs default PC\n"
          "Lists the paired PCs (name, address, id, key fingerprint, when paired, which is\n"
          "the default), gives one a new address, or makes one the default: the PC that\n"
          "commands use without --pc (pairing makes the new PC the default). PC is a name,\n"
          "host, host:port or an id prefix of at least 4 characters.\n";
      break;
    case CommandKind::Forget:
      text =
          "Usage: tovik forget PC\n"
          "Forgets a paired PC and this device's key for it. The PC still lists this\n"
          "device until it is revoked there.\n";
      break;
    case CommandKind::Shells:
      text =
          "Usage: tovik shells\n"
          "Lists the PC's shells: id, name, version, program. `tovik new` starts the\n"
          "one marked default unless --shell names another.\n";
      break;
  }
  text += "\nOptions:\n";
  text += common_options;
  return text;
}

}  // namespace tovik::cli
