#pragma once
// Detached, named operating-system threads.

#include <functional>
#include <string>

#include "common/error.hpp"

namespace tovik::platform {

// Longest thread name the kernel keeps, without the terminating zero.
inline constexpr std::size_t kThreadNameMax = 15;

// Starts `body` on a new detached thread named `name` (cut to kThreadNameMax
// characters). A failed start is an OS error and `body` never runs.
common::Res<void> spawn_thread(std::string name, std::function<void()> body);

// Names the calling thread, for threads a caller must join and so starts
// itself (cut to kThreadNameMax characters).
void name_this_thread(std::string name);

}  // namespace tovik::platform
