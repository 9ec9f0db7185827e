#pragma once
#include <filesystem>

#include "common/error.hpp"

namespace tovik::platform {

// Opens the file with the desktop's default program (xdg-open) without
// waiting for it.
common::Res<void> open_with_default_program(const std::filesystem::path& file);

}  // namespace tovik::platform
