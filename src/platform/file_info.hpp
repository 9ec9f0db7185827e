#pragma once
// File-system look-ups used to find and check executables.

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tovik::platform {

enum class FileKind { Missing, Regular, Directory, Other };

// What `path` names, following symbolic links; Missing when it cannot be looked up.
FileKind file_kind(const std::string& path);

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::string& path);

// The absolute path with every link and "."/".." resolved; nothing when a
// component is missing.
std::optional<std::string> real_path(const std::string& path);

struct FolderEntry {
  std::string name;
  bool is_directory = false;  // a real directory, not a link to one
};
// The entries of a folder in the order the file system returns them,
// without "." and "..".
common::Res<std::vector<FolderEntry>> list_folder(const std::string& path);

// The whole content of a (small) file.
common::Res<std::string> read_whole_file(const std::string& path);

}  // namespace tovik::platform
