#include "phone_server/auth.hpp"

#include <algorithm>

#include "phone_server/peer_text.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/time.hpp"
#include "crypto/ecdsa.hpp"
#include "proto/events.hpp"
#include "store/store.hpp"

namespace tovik::phone_server {

namespace log = common::log;
using proto::ErrorCode;
using proto::Response;

namespace {

Handshake::Outcome reject(const proto::Envelope& env, ErrorCode code, std::string message) {
  return Handshake::Reject{Response::err(env.id, env.type, code, std::move(message))};
}

}  // namespace

bool grant_still_active(store::Store& store, const AuthenticatedDevice& device) {
  auto grant = store.grant_by_spki(device.spki);
  return grant && grant->has_value() && (*grant)->status == store::kGrantActive &&
         (*grant)->device_id == device.device_id;
}

std::optional<common::Uuid> Handshake::challenged_device() const {
  if (!pending_) return std::nullopt;
  return pending_->grant.device_id;
}

void Handshake::warn(std::string_view message, log::Fields fields) {
  if (warnings_ == nullptr) return log::warn(kAuthTarget, message, fields);
  const auto admitted = warnings_->admit(peer_);
  if (admitted.held_back_before > 0)
    log::warn(kAuthTarget, "authentication warnings from this address were held back",
              {{"peer", peer_}, {"count", admitted.held_back_before}});
  if (admitted.log) log::warn(kAuthTarget, message, fields);
  else if (admitted.first_held_back)
    log::warn(kAuthTarget, "more authentication warnings from this address; holding them back for a minute",
              {{"peer", peer_}});
}

Handshake::Outcome Handshake::handle(store::Store& store, const PcFacts& pc, const proto::Envelope& env) {
  using common::Base64Alphabet;
  using common::Base64Padding;

  if (env.type == proto::login_type::kAuthHello) {
    auto hello = proto::from_json<proto::AuthHello>(env.payload);
    if (!hello) return reject(env, ErrorCode::Internal, "invalid auth.hello payload: " + hello.error().message);
    auto spki = common::base64_decode(common::trim_blanks(hello->device_public_key_spki), Base64Alphabet::Standard,
                                      Base64Padding::With);
    if (!spki) return reject(env, ErrorCode::AccessRevoked, "devicePublicKeySpki is not valid base64");

    auto grant = store.grant_by_spki(*spki);
    if (!grant) {
      log::error(kAuthTarget, "grant lookup failed: " + grant.error().full());
      return reject(env, ErrorCode::Internal, "grant lookup failed");
    }
    // The id is only a claim, and any size the peer liked.
    const std::string claimed_text = logged_id(hello->device_id);
    if (!grant->has_value()) {
      warn("auth rejected: unknown device key", {{"claimed_device_id", claimed_text}});
      return reject(env, ErrorCode::AccessRevoked, "unknown device key; pair this device first");
    }
    const store::DeviceGrantRow& row = **grant;
    if (row.status != store::kGrantActive) {
      warn("auth rejected: device grant revoked", {{"device_id", row.device_id.to_string()}});
      return reject(env, ErrorCode::AccessRevoked, "this device's access was revoked on the PC");
    }
    const auto claimed = common::Uuid::parse(common::trim_blanks(hello->device_id));
    if (!claimed || *claimed != row.device_id) {
      warn("auth rejected: deviceId does not match the grant for this key",
           {{"claimed_device_id", claimed_text}, {"grant_device_id", row.device_id.to_string()}});
      return reject(env, ErrorCode::AccessRevoked, "deviceId does not match the grant for this key");
    }

    PendingAuth pending{row, common::random_array<32>("could not retrieve random bytes for auth nonce"),
                        std::chrono::steady_clock::now()};
    proto::AuthChallenge challenge{common::base64_encode(pending.nonce)};
    pending_ = std::move(pending);
    return Reply{Response::ok(env.id, env.type, challenge)};
  }

  if (env.type == proto::login_type::kAuthResponse) {
    auto pending = std::move(pending_);
    pending_.reset();  // consumed whatever happens next
    if (!pending) return reject(env, ErrorCode::AccessRevoked, "auth.response without a preceding auth.hello");
    if (std::chrono::steady_clock::now() - pending->issued > challenge_life)
      return reject(env, ErrorCode::AccessRevoked, "authentication challenge expired; send auth.hello again");
    auto response = proto::from_json<proto::AuthResponse>(env.payload);
    if (!response)
      return reject(env, ErrorCode::Internal, "invalid auth.response payload: " + response.error().message);
    auto signature =
        common::base64_decode(common::trim_blanks(response->signature), Base64Alphabet::Standard, Base64Padding::With);
    if (!signature) return reject(env, ErrorCode::AccessRevoked, "signature is not valid base64");

    std::array<std::uint8_t, 64> message{};
    std::copy(pending->nonce.begin(), pending->nonce.end(), message.begin());
    std::copy(pc.pc_pin.begin(), pc.pc_pin.end(), message.begin() + 32);
    const std::string device_id = pending->grant.device_id.to_string();
    if (!crypto::verify_ecdsa_p256_sha256_der(pending->grant.spki, message, *signature)) {
      warn("auth signature verification failed", {{"device_id", device_id}});
      return reject(env, ErrorCode::AccessRevoked, "device signature verification failed");
    }
    log::info(kAuthTarget, "device authenticated",
              {{"device_id", device_id}, {"device", logged_name(pending->grant.name)}});
    proto::AuthAccepted accepted{pc.pc_id, pc.computer_name, pc.account_context,
                                 static_cast<std::uint64_t>(common::now_ms())};
    return Authenticated{Response::ok(env.id, env.type, accepted),
                         AuthenticatedDevice{pending->grant.device_id, pending->grant.name, pending->grant.spki}};
  }

  return Reply{Response::err(env.id, env.type, ErrorCode::AccessRevoked,
                             "device authentication required (send auth.hello first)")};
}

}  // namespace tovik::phone_server
