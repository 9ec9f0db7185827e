#include "platform/paths.hpp"

namespace tovik::platform {

bool same_path_component(std::string_view a, std::string_view b) { return a == b; }

std::filesystem::path canonical(std::string_view text, std::error_code& ec) {
  if (text.find('\0') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  return std::filesystem::canonical(std::filesystem::path(text), ec);
}

bool is_hidden(const std::filesystem::path& entry) {
  const std::string name = entry.filename().native();
  return !name.empty() && name.front() == '.';
}

}  // namespace tovik::platform
