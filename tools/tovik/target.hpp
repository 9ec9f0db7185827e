#pragma once
// Where a PC is: HOST[:PORT] as typed, and the pairing link the PC shows.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"

namespace tovik::cli {

inline constexpr std::uint16_t kDefaultPort = 47077;

struct Endpoint {
  std::string host;
  std::uint16_t port = kDefaultPort;
  // host:port, with brackets around an IPv6 address.
  std::string text() const;
};

// "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address has no port.
common::Res<Endpoint> parse_endpoint(std::string_view text);

struct PairingLink {
  Endpoint endpoint;
  std::string token;         // as in the link
  common::Bytes token_bytes; // its 16 bytes, for the verification phrase
  common::Uuid pc_id;
  std::string name;          // the PC's display name, decoded
};

// tovik://pair?host=..&port=..&token=..&pcid=..&name=.. (any order; name optional).
common::Res<PairingLink> parse_pairing_link(std::string_view text);

// %XX escapes decoded; a malformed escape is refused.
common::Res<std::string> percent_decode(std::string_view text);

}  // namespace tovik::cli
