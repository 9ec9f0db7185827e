#pragma once
#include "common/error.hpp"

namespace tovik::platform {

// "{system message} (os error {N})" for an errno value.
common::Error os_error(int error_number);
// The same for the calling thread's current errno.
common::Error last_os_error();

}  // namespace tovik::platform
