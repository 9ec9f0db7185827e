#pragma once
// The companion's settings: one JSON document in the database, changed only
// from the tray.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.hpp"
#include "proto/codec.hpp"

namespace tovik::store {

struct CompanionConfig {
  std::vector<std::string> listen_addrs{"0.0.0.0"};
  std::uint16_t port = 47077;
  // Folders inside which phones may browse and open shells.
  std::vector<std::string> approved_roots;
  std::uint64_t max_sessions = 4;
  // Kept across rewrites; nothing here acts on it.
  bool launch_at_sign_in = false;
  bool paused = false;

  // The stored order of the members.
  static constexpr auto json_fields() {
    return std::tuple{proto::field("listenAddrs", &CompanionConfig::listen_addrs),
                      proto::field("port", &CompanionConfig::port),
                      proto::field("approvedRoots", &CompanionConfig::approved_roots),
                      proto::field("maxSessions", &CompanionConfig::max_sessions),
                      proto::field("launchAtSignIn", &CompanionConfig::launch_at_sign_in),
                      proto::field("paused", &CompanionConfig::paused)};
  }

  friend bool operator==(const CompanionConfig&, const CompanionConfig&) = default;
};

// The configuration before anything was saved: the user's home as the one
// approved folder, or none when the home cannot be found.
CompanionConfig default_config();

// Compact JSON with the members in the order of json_fields().
std::string config_to_json(const CompanionConfig& config);
// One JSON object, white space around it allowed. Unknown members are
// ignored and missing ones take their defaults; a repeated member, a wrong
// type, a value out of range and trailing text are errors, reported as the
// reader's text with its position.
common::Result<CompanionConfig, std::string> config_from_json(std::string_view text);

}  // namespace tovik::store
