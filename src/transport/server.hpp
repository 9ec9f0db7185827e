#pragma once
// The TLS 1.3 server with the PC identity and the WebSocket upgrade on /ws.

#include <chrono>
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

// A peer that takes no data for this long while a message is being written
// is gone or stuck (a phone out of range keeps the socket open for minutes);
// its connection is dropped so that producers waiting on its queue go on.
inline constexpr std::chrono::milliseconds kWriteStallLimit = std::chrono::seconds(60);

struct ConnOptions {
  std::chrono::milliseconds write_stall_limit = kWriteStallLimit;
};

class TlsServer {
 public:
  // The configuration is built once and shared by every connection.
  static common::Res<TlsServer> create(const ServerIdentity& identity, ConnOptions options = {});

  // TLS handshake, then the WebSocket upgrade. A peer that has not finished
  // both by `deadline` is dropped ("timed out").
  asio::awaitable<common::Res<WsConn>> accept(
      asio::ip::tcp::socket socket, std::optional<std::chrono::steady_clock::time_point> deadline = {}) const;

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
