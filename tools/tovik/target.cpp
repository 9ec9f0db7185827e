#include "tovik/target.hpp"

#include <charconv>
#include <map>

namespace tovik::cli {

namespace {

common::Res<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value == 0 || value > 65535)
    return common::fail(common::Error("invalid port '" + std::string(text) + "'"));
  return static_cast<std::uint16_t>(value);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Endpoint::text() const {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

common::Res<Endpoint> parse_endpoint(std::string_view text) {
  Endpoint endpoint;
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return common::fail(common::Error("missing ']' in '" + std::string(text) + "'"));
    endpoint.host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return common::fail(common::Error("invalid address '" + std::string(text) + "'"));
      auto port = parse_port(rest.substr(1));
      if (!port) return common::fail(std::move(port).error());
      endpoint.port = *port;
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    endpoint.host = std::string(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return common::fail(std::move(port).error());
    endpoint.port = *port;
  } else {
    endpoint.host = std::string(text);  // a name, IPv4, or an IPv6 address without port
  }
  if (endpoint.host.empty()) return common::fail(common::Error("no host in '" + std::string(text) + "'"));
  return endpoint;
}

common::Res<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return common::fail(common::Error("malformed %-escape in '" + std::string(text) + "'"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

common::Res<PairingLink> parse_pairing_link(std::string_view text) {
  const auto bad = [&](const std::string& why) {
    return common::fail(common::Error(why).context("invalid pairing link"));
  };
  constexpr std::string_view kPrefix = "tovik://pair?";
  text = common::trim_blanks(text);
  if (!text.starts_with(kPrefix)) return bad("it does not start with tovik://pair?");
  std::map<std::string, std::string> fields;
  std::string_view query = text.substr(kPrefix.size());
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return bad("'" + std::string(part) + "' has no value");
    auto key = percent_decode(part.substr(0, eq));
    auto value = percent_decode(part.substr(eq + 1));
    if (!key || !value) return bad("malformed %-escape");
    if (!fields.emplace(*key, *value).second) return bad("'" + *key + "' given twice");
  }
  for (const char* required : {"host", "port", "token", "pcid"})
    if (!fields.contains(required)) return bad(std::string("no ") + required);

  PairingLink link;
  link.endpoint.host = fields["host"];
  if (link.endpoint.host.empty()) return bad("empty host");
  auto port = parse_port(fields["port"]);
  if (!port) return bad(port.error().message());
  link.endpoint.port = *port;
  link.token = fields["token"];
  auto bytes = common::base64_decode(link.token, common::Base64Alphabet::UrlSafe, common::Base64Padding::Without);
  if (!bytes || bytes->size() != 16) return bad("the token is not 16 bytes of URL-safe base64");
  link.token_bytes = std::move(*bytes);
  auto pc_id = common::Uuid::parse(fields["pcid"]);
  if (!pc_id) return bad("pcid is not a UUID");
  link.pc_id = *pc_id;
  link.name = fields["name"];
  return link;
}

}  // namespace tovik::cli
