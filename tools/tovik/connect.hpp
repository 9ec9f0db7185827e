#pragma once
// Failures with their exit codes, and reaching a paired PC: TLS with its
// stored pin, then device authentication.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "proto/events.hpp"
#include "tovik/link.hpp"
#include "tovik/pc_store.hpp"

namespace tovik::cli {

enum class Exit : int { Ok = 0, Refused = 1, Usage = 2, Unreachable = 3, Denied = 4, IdentityChanged = 5 };

struct Failure {
  Exit code = Exit::Refused;
  std::string message;  // one line
  std::string detail;   // more lines after it, or empty
  std::optional<proto::ErrorCode> pc_error;  // the PC's code, when the PC refused
  bool nothing_listens = false;              // the PC's address refused the connection
};
template <class T>
using Out = common::Result<T, Failure>;

inline Failure failure(Exit code, std::string message, std::string detail = {}) {
  return Failure{code, std::move(message), std::move(detail), std::nullopt, false};
}
// The PC's error response: access refusals (revoked, paused, unknown key) are Denied.
Failure refused_by_pc(const proto::ErrorBody& error);
// Text from the PC or another device, made safe to show on this terminal.
std::string shown(std::string_view text);
// A request that got no response.
Failure lost(const common::Error& error);
// The response's result as T, or its error.
template <class T>
Out<T> result_as(const proto::Response& response) {
  if (response.error) return common::fail(refused_by_pc(*response.error));
  auto decoded = proto::from_json<T>(response.result ? *response.result : proto::JsonValue());
  if (!decoded)
    return common::fail(failure(Exit::Refused, "unexpected " + response.type + ": " + decoded.error().message));
  return std::move(*decoded);
}

inline constexpr std::chrono::seconds kConnectTimeout{10};

// Connection options for a stored PC, its pin enforced.
client::ClientOptions options_for(const PcRecord& pc);
// The warning for a PC that presents another key than the stored one.
Failure identity_changed(const PcRecord& pc, const std::optional<Pin>& presented);

struct Connected {
  std::shared_ptr<Link> link;
  proto::AuthAccepted accepted;
  PcRecord pc;
};
// TLS to the PC with its stored pin, then "auth.hello"/"auth.response" with the stored key.
asio::awaitable<Out<Connected>> connect_to(asio::any_io_executor executor, const PcStore& store, const PcRecord& pc,
                                           Link::Sink sink);
// Device authentication on an open link.
asio::awaitable<Out<proto::AuthAccepted>> authenticate(Link& link, const common::Uuid& device_id,
                                                       const client::DeviceKey& key, const Pin& pin);

}  // namespace tovik::cli
