#pragma once
// Binary messages of an authenticated device: input frames reach the
// session if the device holds its lease; nothing is ever answered.

#include <cstdint>
#include <span>

#include "common/uuid.hpp"
#include "phone_server/state.hpp"

namespace tovik::phone_server {

void handle_binary(Shared& shared, const common::Uuid& device, std::span<const std::uint8_t> bytes);

}  // namespace tovik::phone_server
