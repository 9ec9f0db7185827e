#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "common/uuid.hpp"

namespace tovik::crypto {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> data);

// A PC is pinned by the SHA-256 of its key's DER SubjectPublicKeyInfo; its
// id is the UUID made of the pin's first 16 bytes, as they are.
common::Uuid pc_id_from_pin(const Sha256& pin);

}  // namespace tovik::crypto
