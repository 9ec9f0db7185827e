#pragma once
// User-scoped protection of a small secret such as the identity key: only the
// same user on the same machine gets it back. Windows offers its data
// protection API for this. The POSIX back end seals the secret with
// AES-256-GCM under a 256-bit key kept in an owner-only file, created on
// first use; a key file that is not exactly that (wrong size, open to group
// or others) is refused, never replaced, since replacing it would lose every
// secret sealed under it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/encoding.hpp"
#include "common/error.hpp"

namespace tovik::platform {

inline constexpr std::string_view kProtectionKeyFileName = "identity.key";

// Both take the folder of the key file (the application folder); a back end
// with a system facility ignores it. Errors read "protect failed: ..." and
// "unprotect failed: ...".
common::Res<common::Bytes> protect_data(std::span<const std::uint8_t> secret, const std::filesystem::path& key_folder);
common::Res<common::Bytes> unprotect_data(std::span<const std::uint8_t> blob, const std::filesystem::path& key_folder);

}  // namespace tovik::platform
