// The commands that edit the stored settings; the companion need not run.
#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>

#include <boost/asio/ip/address.hpp>

#include "app/commands.hpp"
#include "common/encoding.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "proto/json.hpp"
#include "store/store.hpp"

namespace tovik::app {

namespace {

constexpr std::uint64_t kMaxSessionsLimit = 256;
constexpr std::size_t kMaxListenAddrs = 16;
constexpr std::string_view kAutostartFile = "tovik-companion.desktop";

std::optional<std::uint64_t> number(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < low || value > high)
    return std::nullopt;
  return value;
}

// A host name: labels of 1 to 63 letters, digits and "-", no label starting
// or ending with "-", joined by "."; a final "." allowed.
bool host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (text.back() == '.') text.remove_suffix(1);
  std::size_t at = 0;
  for (;;) {
    const auto dot = text.find('.', at);
    const auto label = text.substr(at, dot == std::string_view::npos ? dot : dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

bool listen_address(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(text), ec);
  return !ec || host_name(text);
}

using Parser = common::Result<SettingChange, std::string> (*)(std::string_view);

common::Result<SettingChange, std::string> port_setting(std::string_view value) {
  const auto port = number(value, 1, 65535);
  if (!port) return common::fail("port must be a number from 1 to 65535, not '" + common::printable(value, 64) + "'");
  return SettingChange{[p = static_cast<std::uint16_t>(*port)](store::CompanionConfig& c) { c.port = p; },
                       "port " + std::to_string(*port)};
}

common::Result<SettingChange, std::string> max_sessions_setting(std::string_view value) {
  const auto n = number(value, 1, kMaxSessionsLimit);
  if (!n)
    return common::fail("max-sessions must be a number from 1 to " + std::to_string(kMaxSessionsLimit) + ", not '" +
                        common::printable(value, 64) + "'");
  return SettingChange{[n = *n](store::CompanionConfig& c) { c.max_sessions = n; },
                       "max-sessions " + std::to_string(*n)};
}

common::Result<SettingChange, std::string> listen_setting(std::string_view value) {
  std::vector<std::string> addrs;
  std::size_t at = 0;
  for (;;) {
    const auto comma = value.find(',', at);
    const std::string addr(common::trim_blanks(value.substr(at, comma == std::string_view::npos ? comma : comma - at)));
    if (!listen_address(addr))
      return common::fail("not an address or host name to listen on: '" + common::printable(addr, 64) + "'");
    if (std::find(addrs.begin(), addrs.end(), addr) != addrs.end())
      return common::fail("address given twice: " + addr);
    addrs.push_back(addr);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (addrs.size() > kMaxListenAddrs)
    return common::fail("at most " + std::to_string(kMaxListenAddrs) + " listen addresses");
  std::string shown;
  for (const auto& a : addrs) shown += (shown.empty() ? "" : ",") + a;
  return SettingChange{[addrs](store::CompanionConfig& c) { c.listen_addrs = addrs; }, "listen " + shown};
}

struct SettingRow {
  std::string_view key;
  Parser parse;
};
constexpr std::array<SettingRow, 3> kSettings{{
    {"port", port_setting},
    {"listen", listen_setting},
    {"max-sessions", max_sessions_setting},
}};

common::Res<std::shared_ptr<store::Store>> open_store() { return store::Store::open(); }

std::string yes_no(bool value) { return value ? "yes" : "no"; }

int config_show(bool json) {
  auto opened = open_store();
  if (!opened) {
    std::cerr << "Cannot open the stored settings: " << terminal_text(opened.error().full()) << "\n";
    return kExitFailed;
  }
  auto config = (*opened)->config();
  if (!config) {
    std::cerr << terminal_text(config.error().full()) << "\n";
    return kExitFailed;
  }
  if (json) {
    std::cout << proto::write_json(proto::to_json(*config)) << "\n";
    return kExitOk;
  }
  std::string addrs, roots;
  for (const auto& a : config->listen_addrs) addrs += (addrs.empty() ? "" : ",") + a;
  for (const auto& r : config->approved_roots) roots += "\n  " + r;
  std::cout << terminal_text("port: " + std::to_string(config->port) + "\nlisten: " + addrs +
                             "\nmax-sessions: " + std::to_string(config->max_sessions) +
                             "\napproved folders:" + (roots.empty() ? " (none)" : roots) +
                             "\npaused: " + yes_no(config->paused) +
                             "\nautostart: " + (config->launch_at_sign_in ? "on" : "off"))
            << "\n";
  return kExitOk;
}

int config_set(std::string_view key, std::string_view value) {
  const SettingRow* row = nullptr;
  for (const auto& r : kSettings)
    if (r.key == key) row = &r;
  if (!row) {
    std::cerr << "Unknown setting '" << common::printable(key, 64) << "': port, listen or max-sessions.\n";
    return kExitUsage;
  }
  auto change = row->parse(value);
  if (!change) {
    std::cerr << change.error() << "; nothing stored.\n";
    return kExitFailed;
  }
  auto opened = open_store();
  if (!opened) {
    std::cerr << "Cannot open the stored settings: " << terminal_text(opened.error().full()) << "\n";
    return kExitFailed;
  }
  if (auto saved = (*opened)->update_config(change->apply); !saved) {
    std::cerr << terminal_text(saved.error().full()) << "\n";
    return kExitFailed;
  }
  std::cout << "Stored " << terminal_text(change->description)
            << ". It takes effect at the next start of the companion.\n";
  return kExitOk;
}

int autostart(bool on) {
  const auto user = platform::user_folders();
  if (!user) {
    std::cerr << "cannot locate the per-user config directory\n";
    return kExitFailed;
  }
  const auto folder = user->config / "autostart";
  const auto file = folder / kAutostartFile;
  if (on) {
    const auto self = platform::own_executable();
    auto entry = self ? autostart_entry(self->string()) : common::fail(std::string("cannot find this program's path"));
    if (!entry) {
      std::cerr << entry.error() << "\n";
      return kExitFailed;
    }
    auto written = platform::create_private_folders(folder);
    if (written) written = platform::replace_private_file(file, *entry);
    if (!written) {
      std::cerr << "Cannot write " << terminal_text(file.string()) << ": " << terminal_text(written.error().full())
                << "\n";
      return kExitFailed;
    }
  } else {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) {
      std::cerr << "Cannot remove " << terminal_text(file.string()) << ": " << ec.message() << "\n";
      return kExitFailed;
    }
  }
  auto opened = open_store();
  auto saved = opened ? (*opened)->update_config([on](store::CompanionConfig& c) { c.launch_at_sign_in = on; })
                      : common::Res<store::CompanionConfig>(common::fail(std::move(opened).error()));
  if (!saved) {
    std::cerr << terminal_text(saved.error().full()) << "\n";
    return kExitFailed;
  }
  std::cout << (on ? "Autostart on: " : "Autostart off: removed ") << terminal_text(file.string()) << "\n";
  return kExitOk;
}

}  // namespace

common::Result<SettingChange, std::string> parse_setting(std::string_view key, std::string_view value) {
  for (const auto& r : kSettings)
    if (r.key == key) return r.parse(value);
  return common::fail("unknown setting '" + common::printable(key, 64) + "'");
}

common::Result<std::string, std::string> autostart_entry(const std::string& executable) {
  // Exec quoting of the desktop entry rules, then the escapes of a string value.
  std::string quoted;
  bool needs_quotes = false;
  for (char c : executable) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return common::fail(std::string("this program's path holds a control character"));
    if (std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needs_quotes = true;
    if (std::string_view("\"`$\\").find(c) != std::string_view::npos) quoted += '\\';
    quoted += c == '%' ? std::string("%%") : std::string(1, c);
  }
  if (needs_quotes) quoted = "\"" + quoted + "\"";
  std::string exec;
  for (char c : quoted) exec += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=TOVIK Shell Companion\n"
         "Comment=Lets your paired phones open shell sessions on this computer\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

int run_command(const CommandLine& cl) {
  switch (cl.verb) {
    case Verb::ConfigShow: return config_show(cl.json);
    case Verb::ConfigSet: return config_set(cl.operands[0], cl.operands[1]);
    case Verb::Autostart: return autostart(cl.operands[0] == "on");
    default: return run_remote(cl);
  }
}

}  // namespace tovik::app
