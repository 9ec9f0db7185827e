#pragma once
// The signed-in user's folders and owner-only files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovik::platform {

// Holds the database, the identity key file, logs and the pairing image.
inline constexpr std::string_view kAppFolderName = "TovikShell";

struct UserFolders {
  std::filesystem::path profile;  // the user's home
  std::filesystem::path config;   // per-user configuration (Windows: roaming application data)
};

// What the folders are derived from; each value is nothing when unset.
struct UserFolderSources {
  std::optional<std::string> home;             // $HOME
  std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME
  std::optional<std::string> passwd_home;      // the home of the user's password entry
};

// profile: $HOME, else the password entry's home. config: $XDG_CONFIG_HOME,
// else <profile>/.config. Empty or relative values count as unset, as the
// XDG rules ask. Nothing when no home can be found.
std::optional<UserFolders> resolve_user_folders(const UserFolderSources& sources);
// The same for the calling process's user.
std::optional<UserFolders> user_folders();
inline std::filesystem::path app_folder(const UserFolders& folders) { return folders.config / kAppFolderName; }

// Creates `folder` and any missing ancestors; each folder created gets mode
// 0700 whatever the umask. Existing folders are left as they are.
common::Res<void> create_private_folders(const std::filesystem::path& folder);

// Creates `file` empty with mode 0600 unless it exists. SQLite gives its
// -wal and -shm files the mode of the database, so creating the database
// this way first keeps all three owner-only.
common::Res<void> create_private_file(const std::filesystem::path& file);

// Replaces `file` with `content`, mode 0600 whatever the umask: written to a
// temporary file beside it and renamed over it, so readers see the old or
// the new content whole.
common::Res<void> replace_private_file(const std::filesystem::path& file, std::string_view content);

// A path as UTF-8 text for display and storage; invalid sequences become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tovik::platform
