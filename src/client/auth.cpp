#include "client/auth.hpp"

namespace tovik::client {

proto::AuthHello auth_hello(const common::Uuid& device_id, const DeviceKey& key) {
  return proto::AuthHello{device_id.to_string(), common::base64_encode(key.spki())};
}

common::Res<proto::AuthResponse> answer_challenge(const proto::AuthChallenge& challenge, const DeviceKey& key,
                                                  const crypto::Sha256& pc_pin) {
  auto nonce = common::base64_decode(challenge.nonce);
  if (!nonce || nonce->size() != 32) return common::fail(common::Error(std::string(kMalformedNonce)));
  common::Bytes message = std::move(*nonce);
  message.insert(message.end(), pc_pin.begin(), pc_pin.end());
  auto signature = key.sign(message);
  if (!signature) return common::fail(std::move(signature).error());
  return proto::AuthResponse{common::base64_encode(*signature)};
}

}  // namespace tovik::client
