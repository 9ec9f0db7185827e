#include "shells/detect.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

#include "common/log.hpp"
#include "platform/file_info.hpp"
#include "platform/process.hpp"

namespace tovik::shells {
namespace {

constexpr const char* kTarget = "shells::platform";
constexpr const char* kWhite = " \t\r\n\v\f";

// Leading "digits(.digits)*" of a folder name; `whole` when nothing follows.
struct VersionKey {
  std::vector<std::uint64_t> parts;
  bool whole = false;

  friend bool operator>(const VersionKey& a, const VersionKey& b) {
    if (a.parts != b.parts) return a.parts > b.parts;  // a proper prefix is smaller
    return a.whole && !b.whole;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

VersionKey version_key(std::string_view name) {
  VersionKey key;
  std::size_t i = 0;
  while (i < name.size() && is_digit(name[i])) {
    std::uint64_t value = 0;
    for (; i < name.size() && is_digit(name[i]); ++i) {
      const std::uint64_t digit = static_cast<std::uint64_t>(name[i] - '0');
      constexpr auto max = std::numeric_limits<std::uint64_t>::max();
      value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    key.parts.push_back(value);
    if (i + 1 < name.size() && name[i] == '.' && is_digit(name[i + 1])) ++i;
    else break;
  }
  key.whole = !key.parts.empty() && i == name.size();
  return key;
}

std::string trim(std::string_view s, const char* chars = kWhite) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(chars) - first + 1));
}

std::string join(std::string folder, const std::string& file) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  return folder + file;
}

std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first line with something on it, trimmed, CR before LF removed.
std::string first_line(const std::string& output) {
  const std::string text = utf8_lossy(output);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim(line);
    if (!line.empty()) return line;
    start = end + 1;
  }
  return {};
}

// The first number of the form digits(.digits)* that starts a word.
std::string leading_dotted_number(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!is_digit(line[i])) continue;
    if (i > 0 && std::isalnum(static_cast<unsigned char>(line[i - 1]))) continue;
    std::size_t end = i;
    for (;;) {
      while (end < line.size() && is_digit(line[end])) ++end;
      if (end + 1 < line.size() && line[end] == '.' && is_digit(line[end + 1])) ++end;
      else break;
    }
    return line.substr(i, end - i);
  }
  return {};
}

std::optional<std::string> pwsh_version(const std::string& exe) {
  auto run = platform::run_captured(
      exe, {"-NoProfile", "-NonInteractive", "-Command", "$PSVersionTable.PSVersion.ToString()"}, kProbeLimit);
  std::string why;
  if (!run) {
    why = run.error().full();
  } else if (run->exit_code != 0) {
    why = "exit code " + std::to_string(run->exit_code);
  } else {
    std::string line = first_line(run->output);
    if (!line.empty() && is_digit(line.front())) return line;
    why = "unexpected output";
  }
  common::log::warn(kTarget, "shell version probe failed", {{"exe", utf8_lossy(exe)}, {"error", why}});
  return std::nullopt;
}

// Restricted shells and programs that are listed as login shells without being shells.
bool excluded(const std::string& name) {
  static const std::vector<std::string> names = {"rbash", "rksh", "rksh93", "rzsh", "nologin", "false", "true",
                                                 "git-shell", "tmux", "screen", "byobu", "scponly", "rssh",
                                                 "pwsh", "pwsh-preview"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

DetectConfig DetectConfig::from_system() {
  DetectConfig config;
  config.path = platform::env_value("PATH");
  config.login_shell = platform::user_login_shell();
  return config;
}

std::vector<proto::ShellInfo> detect_shells() { return detect_shells(DetectConfig::from_system()); }

std::vector<proto::ShellInfo> detect_shells(const DetectConfig& config) {
  std::vector<proto::ShellInfo> shells;
  if (auto pwsh = probe_first(pwsh7_candidates(config), "pwsh7", "PowerShell 7", proto::ShellKind::Pwsh7))
    shells.push_back(std::move(*pwsh));
  for (auto& shell : posix_shells(config)) shells.push_back(std::move(shell));
  return shells;
}

std::vector<std::string> pwsh7_candidates(const DetectConfig& config) {
  std::vector<std::string> candidates;
  if (auto entries = platform::list_folder(config.powershell_root)) {
    std::optional<VersionKey> best_key;
    std::string best;
    for (const auto& entry : *entries) {
      if (!entry.is_directory) continue;
      const std::string exe = join(join(config.powershell_root, entry.name), "pwsh");
      if (!platform::is_executable_file(exe)) continue;
      VersionKey key = version_key(entry.name);
      if (!best_key || key > *best_key) {
        best_key = std::move(key);
        best = exe;
      }
    }
    if (best_key) candidates.push_back(best);
  }
  if (config.path && utf8_lossy(*config.path) == *config.path) {
    std::size_t start = 0;
    while (start <= config.path->size()) {
      auto end = config.path->find(':', start);
      if (end == std::string::npos) end = config.path->size();
      const std::string piece = trim(trim(std::string_view(*config.path).substr(start, end - start)), "\"");
      start = end + 1;
      if (piece.empty()) continue;
      const std::string exe = join(piece, "pwsh");
      if (platform::is_executable_file(exe) && std::find(candidates.begin(), candidates.end(), exe) == candidates.end())
        candidates.push_back(exe);
    }
  }
  return candidates;
}

std::optional<proto::ShellInfo> probe_first(const std::vector<std::string>& candidates, const std::string& id,
                                            const std::string& name, proto::ShellKind kind) {
  if (candidates.empty()) return std::nullopt;
  for (const auto& exe : candidates) {
    if (auto version = pwsh_version(exe)) return shell_info(id, name, exe, *version, true, kind);
  }
  return shell_info(id, name, candidates.front(), "", false, kind);
}

std::vector<proto::ShellInfo> posix_shells(const DetectConfig& config) {
  std::vector<std::string> listed;
  if (config.login_shell) listed.push_back(*config.login_shell);
  if (auto text = platform::read_whole_file(config.shells_file)) {
    std::size_t start = 0;
    while (start < text->size()) {
      auto end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string line = trim(std::string_view(*text).substr(start, end - start));
      start = end + 1;
      if (!line.empty() && line.front() != '#') listed.push_back(std::move(line));
    }
  }

  std::vector<proto::ShellInfo> shells;
  std::vector<std::string> seen_paths;
  for (const auto& path : listed) {
    if (path.front() != '/' || !platform::is_executable_file(path)) continue;
    const auto resolved = platform::real_path(path);
    if (!resolved) continue;
    const std::string name = file_name(*resolved);
    if (excluded(file_name(path)) || excluded(name)) continue;
    if (std::find(seen_paths.begin(), seen_paths.end(), *resolved) != seen_paths.end()) continue;
    seen_paths.push_back(*resolved);
    // Ids choose the shell to start, so two executables of the same name keep the first.
    const std::string id = utf8_lossy(name);
    if (std::any_of(shells.begin(), shells.end(), [&](const auto& s) { return s.id == id; })) continue;

    std::string version;
    auto run = platform::run_captured(*resolved, {"--version"}, kProbeLimit);
    if (run && run->exit_code == 0) version = leading_dotted_number(first_line(run->output));
    shells.push_back(shell_info(id, id, *resolved, version, true, proto::ShellKind::Posix));
  }
  return shells;
}

proto::ShellInfo shell_info(const std::string& id, const std::string& name, std::string_view path,
                            const std::string& version, bool available, proto::ShellKind kind) {
  proto::ShellInfo info;
  info.id = id;
  info.name = name;
  info.exe_path = utf8_lossy(path);
  info.version = version;
  info.available = available;
  info.kind = kind;
  return info;
}

std::string utf8_lossy(std::string_view text) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;    // no overlong forms
      if (lead == 0xED) high = 0x9F;   // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;   // nothing above U+10FFFF
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid start of the sequence; replace it as one unit if incomplete.
    std::size_t valid = 1;
    while (valid < length && i + valid < text.size()) {
      const unsigned char b = byte(i + valid);
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xBF;
      if (b < lo || b > hi) break;
      ++valid;
    }
    if (valid == length) out.append(text.substr(i, length));
    else out += kReplacement;
    i += valid;
  }
  return out;
}

}  // namespace tovik::shells
