#pragma once
// Events the PC pushes, and the payloads exchanged before authentication
// (pairing and device authentication).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/messages.hpp"

namespace tovik::proto {

namespace event_type {
inline constexpr std::string_view kSessionState = "event.session.state";
inline constexpr std::string_view kOutputGap = "event.output.gap";
inline constexpr std::string_view kLeaseRevoked = "event.lease.revoked";
inline constexpr std::string_view kAccessRevoked = "event.access.revoked";
inline constexpr std::string_view kPairApproved = "event.pair.approved";
inline constexpr std::string_view kPairRejected = "event.pair.rejected";
inline constexpr std::string_view kPairExpired = "event.pair.expired";
}  // namespace event_type

struct SessionStateEvent {
  Uuid session_id;
  SessionState state = SessionState::Running;
  std::optional<std::int32_t> exit_status;
  static constexpr auto json_fields() {
    return std::tuple{field("sessionId", &SessionStateEvent::session_id),
                      field("state", &SessionStateEvent::state),
                      field("exitStatus", &SessionStateEvent::exit_status)};
  }
};

struct OutputGapEvent {
  Uuid session_id;
  std::uint64_t dropped_before_seq = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("sessionId", &OutputGapEvent::session_id),
                      field("droppedBeforeSeq", &OutputGapEvent::dropped_before_seq)};
  }
};

struct LeaseRevokedEvent {
  Uuid session_id;
  static constexpr auto json_fields() { return std::tuple{field("sessionId", &LeaseRevokedEvent::session_id)}; }
};

// "event.access.revoked", "event.pair.rejected" and "event.pair.expired" carry {}.
using EmptyEvent = EmptyResult;

struct PairApproved {
  Uuid pc_id;
  Uuid enrolled_device_id;
  std::string account_context;
  std::vector<std::string> approved_roots;
  std::vector<ShellInfo> shells;
  static constexpr auto json_fields() {
    using P = PairApproved;
    return std::tuple{field("pcId", &P::pc_id), field("enrolledDeviceId", &P::enrolled_device_id),
                      field("accountContext", &P::account_context),
                      field("approvedRoots", &P::approved_roots), field("shells", &P::shells)};
  }
};

// ---- pairing ----

struct PairRequest {
  std::string token;
  std::string device_name;
  std::string device_public_key_spki;  // standard base64 of the DER SubjectPublicKeyInfo
  static constexpr auto json_fields() {
    return std::tuple{field("token", &PairRequest::token), field("deviceName", &PairRequest::device_name),
                      field("devicePublicKeySpki", &PairRequest::device_public_key_spki)};
  }
};

struct PairPending {
  Uuid pairing_id;
  std::string verification_phrase;
  std::string pc_display_name;
  std::int64_t expires_at = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("pairingId", &PairPending::pairing_id),
                      field("verificationPhrase", &PairPending::verification_phrase),
                      field("pcDisplayName", &PairPending::pc_display_name),
                      field("expiresAt", &PairPending::expires_at)};
  }
};

// ---- authentication ----

struct AuthHello {
  std::string device_id;
  std::string device_public_key_spki;
  static constexpr auto json_fields() {
    return std::tuple{field("deviceId", &AuthHello::device_id),
                      field("devicePublicKeySpki", &AuthHello::device_public_key_spki)};
  }
};

struct AuthChallenge {
  std::string nonce;  // 32 random bytes, standard base64 with padding
  static constexpr auto json_fields() { return std::tuple{field("nonce", &AuthChallenge::nonce)}; }
};

struct AuthResponse {
  std::string signature;  // DER ECDSA P-256 SHA-256 signature, standard base64
  static constexpr auto json_fields() { return std::tuple{field("signature", &AuthResponse::signature)}; }
};

struct AuthAccepted {
  Uuid pc_id;
  std::string display_name;
  std::string account_context;
  std::uint64_t server_time = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("pcId", &AuthAccepted::pc_id), field("displayName", &AuthAccepted::display_name),
                      field("accountContext", &AuthAccepted::account_context),
                      field("serverTime", &AuthAccepted::server_time)};
  }
};

}  // namespace tovik::proto
