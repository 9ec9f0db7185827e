#include "app/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/auth.hpp"
#include "app/handlers.hpp"
#include "app/pairing_conversation.hpp"
#include "app/ws_outbound.hpp"
#include "common/log.hpp"

namespace tovik::app {

namespace asio = boost::asio;
namespace log = common::log;
using proto::ErrorCode;

bool RateLimiter::check(Clock::time_point now) {
  while (!hits_.empty()) {
    const auto age = now > hits_.front() ? now - hits_.front() : Clock::duration::zero();
    if (age < window_) break;
    hits_.pop_front();
  }
  if (hits_.size() >= max_) return false;
  hits_.push_back(now);
  return true;
}

namespace {

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, transport::TlsServer tls,
                                       std::shared_ptr<Shared> shared) {
  std::string peer;
  boost::system::error_code ec;
  if (auto ep = socket.remote_endpoint(ec); !ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  auto conn = co_await tls.accept(std::move(socket));
  if (!conn) {
    log::debug(kServerTarget, "TLS/WebSocket handshake failed", {{"peer", peer}, {"error", conn.error().full()}});
    co_return;
  }
  // On the connection's strand, so reading a message needs no thread hop.
  const auto strand = conn->executor();
  asio::co_spawn(strand, handle_connection(std::move(*conn), std::move(shared)), asio::detached);
}

// Phase 2: an authenticated device's requests and terminal frames.
asio::awaitable<void> serve_device(transport::WsConn& conn, Shared& shared, const AuthenticatedDevice& device) {
  const common::Uuid connection_id = common::Uuid::new_v4();
  const transport::WsSender sender = conn.sender();
  shared.registry.add(device.device_id, connection_id, sender);
  log::info(kServerTarget, "connection authenticated", {{"peer", conn.peer_text()}, {"device", device.name}});

  ForwarderTable forwarders;
  RateLimiter limiter;
  ConnContext ctx{device.device_id, std::make_shared<WsOutbound>(sender), &forwarders};
  const RouterDeps deps{*shared.dispatch, *shared.records, shared.paused};
  for (;;) {
    auto in = co_await conn.next();
    if (std::holds_alternative<transport::Inbound::Closed>(in.item)) break;
    if (auto* binary = std::get_if<transport::Inbound::Binary>(&in.item)) {
      handle_binary(shared, device.device_id, binary->bytes);
      continue;
    }
    const auto& env = std::get<transport::Inbound::Control>(in.item).envelope;
    // Requests may write the store or start a shell; keystrokes never block.
    shared.before_blocking();
    if (!limiter.check()) {
      co_await send_err(sender, env.id, env.ty, ErrorCode::RateLimited, std::string("too many requests"));
      continue;
    }
    co_await route(deps, ctx, env);
  }

  for (auto& [session, handle] : forwarders) handle.abort();
  forwarders.clear();
  shared.registry.remove(connection_id);
  log::info(kServerTarget, "connection closed", {{"peer", conn.peer_text()}, {"device", device.name}});
}

}  // namespace

asio::awaitable<void> run_listener(asio::ip::tcp::acceptor acceptor, transport::TlsServer tls,
                                   std::shared_ptr<Shared> shared) {
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  log::info(kServerTarget, "listening for companions",
            {{"local", ec ? std::string() : local.address().to_string() + ":" + std::to_string(local.port())}});
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::ip::tcp::socket socket(executor);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log::warn(kServerTarget, "accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(executor, std::chrono::milliseconds(200));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(executor, serve_connection(std::move(socket), tls, shared), asio::detached);
  }
}

asio::awaitable<void> handle_connection(transport::WsConn conn, std::shared_ptr<Shared> shared) {
  const transport::WsSender sender = conn.sender();
  const PcFacts pc{shared->pc_id(), shared->pc_pin, shared->computer_name, shared->account_context};
  Handshake handshake;
  for (;;) {
    auto in = co_await conn.next();
    if (std::holds_alternative<transport::Inbound::Closed>(in.item)) co_return;
    if (std::holds_alternative<transport::Inbound::Binary>(in.item)) continue;
    const auto& env = std::get<transport::Inbound::Control>(in.item).envelope;
    // Authentication reads the store; an approved pairing writes it.
    shared->before_blocking();

    if (env.ty == "pair.request") {
      std::string peer_ip = conn.peer().address().to_string();
      co_await handle_pair_request(shared, sender, std::move(peer_ip), env);
    } else if (env.ty.starts_with("pair.")) {
      co_await send_err(sender, env.id, env.ty, ErrorCode::PairingExpired, "unknown pairing message");
    } else if (env.ty.starts_with("auth.")) {
      auto outcome = handshake.handle(*shared->store, pc, env);
      if (auto* reply = std::get_if<Handshake::Reply>(&outcome)) {
        std::string text = reply->response.encode();
        (void)co_await sender.push_control(std::move(text));
      } else if (auto* reject = std::get_if<Handshake::Reject>(&outcome)) {
        std::string text = reject->response.encode();
        (void)co_await sender.push_control(std::move(text));
        co_await conn.close();
        co_return;
      } else {
        auto& ok = std::get<Handshake::Authenticated>(outcome);
        std::string text = ok.response.encode();
        (void)co_await sender.push_control(std::move(text));
        co_await serve_device(conn, *shared, ok.device);
        co_return;
      }
    } else {
      co_await send_err(sender, env.id, env.ty, ErrorCode::AccessRevoked,
                        "device authentication required (send auth.hello first)");
    }
  }
}

}  // namespace tovik::app
