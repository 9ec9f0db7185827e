#pragma once
// The phone's side of device authentication, whatever carries the messages:
// "auth.hello" names the device and its key, "auth.response" answers the
// PC's challenge with a signature over nonce || pin.

#include <string_view>

#include "client/device_key.hpp"
#include "common/uuid.hpp"
#include "crypto/sha256.hpp"
#include "proto/events.hpp"

namespace tovik::client {

// The error of answer_challenge when the nonce is not 32 bytes of base64.
inline constexpr std::string_view kMalformedNonce = "the PC sent a malformed nonce";

proto::AuthHello auth_hello(const common::Uuid& device_id, const DeviceKey& key);

// The "auth.response" payload for the challenge of the PC with `pc_pin`.
common::Res<proto::AuthResponse> answer_challenge(const proto::AuthChallenge& challenge, const DeviceKey& key,
                                                  const crypto::Sha256& pc_pin);

}  // namespace tovik::client
