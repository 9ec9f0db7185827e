#pragma once
// How much of a text that a phone chose (a claimed device id, a device name,
// a session label) reaches the log and the local user's screen. The log
// writer escapes control characters itself; what is shown has them replaced.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/encoding.hpp"

namespace tovik::phone_server {

inline constexpr std::size_t kLoggedIdChars = 128;
inline constexpr std::size_t kNameChars = 64;
inline constexpr std::size_t kShownPathChars = 4096;

inline std::string logged_id(std::string_view id) { return common::clipped(id, kLoggedIdChars); }
inline std::string logged_name(std::string_view name) { return common::clipped(name, kNameChars); }
// For menus, dialogs and the console.
inline std::string shown_name(std::string_view name) { return common::printable(name, kNameChars); }

}  // namespace tovik::phone_server
