#include "platform/paths.hpp"

namespace tovik::platform {

bool same_path_component(std::string_view a, std::string_view b) { return a == b; }

bool is_hidden(const std::filesystem::path& entry) {
  const std::string name = entry.filename().native();
  return !name.empty() && name.front() == '.';
}

}  // namespace tovik::platform
