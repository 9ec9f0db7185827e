#pragma once
// Device authentication: a paired phone proves on every connection that it
// holds the key of its grant, by signing a fresh nonce together with this
// PC's key pin.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "phone_server/login_slots.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "proto/envelope.hpp"
#include "store/grants.hpp"

namespace tovik::store {
class Store;
}

namespace tovik::phone_server {

inline constexpr std::string_view kAuthTarget = "tovik_companion::auth";

// What the PC says about itself to an authenticated phone.
struct PcFacts {
  common::Uuid pc_id;
  std::array<std::uint8_t, 32> pc_pin{};  // SHA-256 of the PC's SubjectPublicKeyInfo
  std::string computer_name;
  std::string account_context;
};

struct AuthenticatedDevice {
  common::Uuid device_id;
  std::string name;
  std::vector<std::uint8_t> spki;  // the key it proved
};

// A challenge older than this is refused: a response must follow its hello
// while the grant it was issued for is known to stand.
inline constexpr std::chrono::seconds kChallengeLife{30};

// Whether the device still holds an active grant for the key it proved:
// asked again once its connection is registered, so a revocation between
// the hello and the response cannot be missed.
bool grant_still_active(store::Store& store, const AuthenticatedDevice& device);

// One per connection, until it is authenticated.
class Handshake {
 public:
  Handshake() = default;
  // Warnings about this connection's `peer` address go through `warnings`,
  // which a peer could otherwise fill the log with.
  Handshake(std::string peer, LogLimiter* warnings) : peer_(std::move(peer)), warnings_(warnings) {}

  struct Reply {  // send; the connection stays unauthenticated
    proto::Response response;
  };
  struct Reject {  // send, then close the connection
    proto::Response response;
  };
  struct Authenticated {  // send; the connection now speaks for `device`
    proto::Response response;
    AuthenticatedDevice device;
  };
  using Outcome = std::variant<Reply, Reject, Authenticated>;

  // For every message whose type begins with "auth.".
  Outcome handle(store::Store& store, const PcFacts& pc, const proto::Envelope& env);
  // The device a pending challenge was issued for.
  std::optional<common::Uuid> challenged_device() const;

  std::chrono::steady_clock::duration challenge_life = kChallengeLife;

 private:
  struct PendingAuth {
    store::DeviceGrantRow grant;
    std::array<std::uint8_t, 32> nonce{};
    std::chrono::steady_clock::time_point issued;
  };
  void warn(std::string_view message, common::log::Fields fields);

  std::optional<PendingAuth> pending_;
  std::string peer_;
  LogLimiter* warnings_ = nullptr;
};

}  // namespace tovik::phone_server
