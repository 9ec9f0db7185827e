#pragma once
// Finding the shells a phone may start: PowerShell 7 (from its install
// folders and PATH, checked by asking it for its version) and the POSIX
// login shells of this machine.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.hpp"

namespace tovik::shells {

// How long one version probe may take.
inline constexpr std::chrono::milliseconds kProbeLimit{2000};

// Where detection looks. from_system() gives the real places; tests point
// them at temporary folders.
struct DetectConfig {
  std::string powershell_root = "/opt/microsoft/powershell";
  std::optional<std::string> path;  // the PATH value; nothing when unset
  std::string shells_file = "/etc/shells";
  std::optional<std::string> login_shell;  // the user's login shell

  static DetectConfig from_system();
};

// PowerShell 7 first (if found), then the POSIX shells. Never fails; blocks
// for up to kProbeLimit per probed executable.
std::vector<proto::ShellInfo> detect_shells();
std::vector<proto::ShellInfo> detect_shells(const DetectConfig& config);

// PowerShell 7 executables to probe, in order and without duplicates: the
// newest version folder under the install root, then PATH entries.
std::vector<std::string> pwsh7_candidates(const DetectConfig& config);

// The first candidate whose version probe succeeds, available; if all fail,
// the first candidate, unavailable with an empty version; nothing without
// candidates. Failed probes are logged.
std::optional<proto::ShellInfo> probe_first(const std::vector<std::string>& candidates, const std::string& id,
                                            const std::string& name, proto::ShellKind kind);

// The login shells of the shells file (and the user's own, first) that are
// executable, without restricted shells and non-shells, one per resolved
// executable and per name.
std::vector<proto::ShellInfo> posix_shells(const DetectConfig& config);

// A record; `path` with invalid UTF-8 replaced by U+FFFD.
proto::ShellInfo shell_info(const std::string& id, const std::string& name, std::string_view path,
                            const std::string& version, bool available, proto::ShellKind kind);

// `text` as valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace tovik::shells
