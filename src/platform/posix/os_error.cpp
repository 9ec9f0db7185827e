#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace tovik::platform {

common::Error os_error(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return common::Error(std::string(text) + " (os error " + std::to_string(error_number) + ")");
}

common::Error last_os_error() { return os_error(errno); }

}  // namespace tovik::platform
