#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/encoding.hpp"
#include "common/uuid.hpp"

namespace tovik::store {

inline constexpr std::string_view kGrantActive = "active";
inline constexpr std::string_view kGrantRevoked = "revoked";

// One paired phone, identified by its public key.
struct DeviceGrantRow {
  common::Uuid device_id;
  std::string name;
  common::Bytes spki;  // DER SubjectPublicKeyInfo (P-256); unique across grants
  // "active" from pairing, "revoked" afterwards; anything else counts as revoked.
  std::string status;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::optional<std::int64_t> revoked_at;

  friend bool operator==(const DeviceGrantRow&, const DeviceGrantRow&) = default;
};

}  // namespace tovik::store
