#pragma once
// How this platform names and compares file-system entries.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tovik::platform {

// Whether two path components name the same entry. POSIX file systems are
// case-sensitive, so this is exact; comparing without case would let an
// approved /home/me/Work admit /home/me/work.
bool same_path_component(std::string_view a, std::string_view b);

// The canonical form of a path given as text: absolute, links resolved. A
// text holding a NUL names no file here (the system would read it only up to
// the NUL, another path): that is an invalid argument, never a lookup.
std::filesystem::path canonical(std::string_view text, std::error_code& ec);

// Hidden by the platform's convention: a leading dot on POSIX.
bool is_hidden(const std::filesystem::path& entry);

}  // namespace tovik::platform
