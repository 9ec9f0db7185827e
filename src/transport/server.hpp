#pragma once
// The TLS 1.3 server with the PC identity and the WebSocket upgrade on /ws.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "transport/conn.hpp"
#include "transport/identity.hpp"

namespace tovik::transport {

inline constexpr std::string_view kServerTarget = "transport::server";
inline constexpr std::string_view kWsPath = "/ws";

class TlsServer {
 public:
  // The configuration is built once and shared by every connection.
  static common::Res<TlsServer> create(const ServerIdentity& identity);

  // TLS handshake, then the WebSocket upgrade; neither has a time limit.
  asio::awaitable<common::Res<WsConn>> accept(asio::ip::tcp::socket socket) const;

  struct Impl;

 private:
  explicit TlsServer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The path of a request target: without the query, "/" when empty; the path
// of an absolute URI.
std::string request_path(std::string_view target);
// The 404 body for a refused path, or nothing when the path is /ws.
std::optional<std::string> enforce_ws_path(std::string_view target);

}  // namespace tovik::transport
