#include "phone_server/server.hpp"

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "phone_server/auth.hpp"
#include "phone_server/rate_limiter.hpp"
#include "phone_server/replies.hpp"
#include "phone_server/terminal_input.hpp"
#include "phone_server/pairing_conversation.hpp"
#include "phone_server/peer_text.hpp"
#include "phone_server/ws_outbound.hpp"
#include "common/log.hpp"

namespace tovik::phone_server {

namespace asio = boost::asio;
namespace log = common::log;
using proto::ErrorCode;


namespace {

using SteadyClock = std::chrono::steady_clock;

// The time a connection has to authenticate; runs on the connection's
// strand. While a pairing request waits for the local user's answer the
// clock stands still; once the answer is in, it starts again with the whole
// limit, so the phone can authenticate on the same connection.
class LoginClock : public std::enable_shared_from_this<LoginClock> {
 public:
  LoginClock(const asio::any_io_executor& strand, transport::WsSender sender, std::string peer)
      : timer_(strand), sender_(std::move(sender)), peer_(std::move(peer)) {}

  void start(SteadyClock::time_point deadline) { arm(deadline); }
  // Stops the clock until the returned hold is let go of (on the strand).
  std::shared_ptr<void> hold() {
    ++holds_;
    timer_.cancel();
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
      if (--self->holds_ == 0 && !self->stopped_) self->arm(SteadyClock::now() + kLoginLimit);
    });
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm(SteadyClock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped_ || self->holds_ > 0) return;
      log::debug(kServerTarget, "connection did not authenticate in time; closing", {{"peer", self->peer_}});
      self->sender_.abort();
    });
  }

  asio::steady_timer timer_;
  transport::WsSender sender_;
  std::string peer_;
  int holds_ = 0;
  bool stopped_ = false;
};

asio::awaitable<void> handle_connection(transport::WsConn conn, std::shared_ptr<Shared> shared,
                                        LoginSlots::Ticket ticket, SteadyClock::time_point deadline);

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, transport::TlsServer tls,
                                       std::shared_ptr<Shared> shared, LoginSlots::Ticket ticket) {
  const auto deadline = SteadyClock::now() + kLoginLimit;
  std::string peer;
  boost::system::error_code ec;
  if (auto ep = socket.remote_endpoint(ec); !ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  auto conn = co_await tls.accept(std::move(socket), deadline);
  if (!conn) {
    log::debug(kServerTarget, "TLS/WebSocket handshake failed", {{"peer", peer}, {"error", conn.error().full()}});
    co_return;
  }
  // On the connection's strand, so reading a message needs no thread hop.
  const auto strand = conn->executor();
  asio::co_spawn(strand, handle_connection(std::move(*conn), std::move(shared), std::move(ticket), deadline),
                 asio::detached);
}

// Runs at the end of a connection's task however it ends, a failure
// escaping a handler included: what the connection holds elsewhere goes.
class ConnectionEnd {
 public:
  ConnectionEnd(Shared& shared, common::Uuid connection_id) : shared_(shared), connection_id_(connection_id) {}
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;
  ~ConnectionEnd() {
    for (auto& [session, handle] : forwarders) handle.abort();
    shared_.registry.remove(connection_id_);
    if (closed_log_) closed_log_();
    // What the connection's queues and catch-ups held is being let go of.
    shared_.return_memory_soon();
  }
  void log_when_closed(std::function<void()> log) { closed_log_ = std::move(log); }

  // The session output this connection receives.
  ForwarderTable forwarders;

 private:
  Shared& shared_;
  common::Uuid connection_id_;
  std::function<void()> closed_log_;
};

// Phase 2: an authenticated device's requests and terminal frames.
asio::awaitable<void> serve_device(transport::WsConn& conn, Shared& shared, const AuthenticatedDevice& device,
                                   ConnectionEnd& end) {
  const transport::WsSender sender = conn.sender();
  log::info(kServerTarget, "connection authenticated", {{"peer", conn.peer_text()}, {"device", logged_name(device.name)}});
  end.log_when_closed([peer = conn.peer_text(), name = logged_name(device.name)] {
    log::info(kServerTarget, "connection closed", {{"peer", peer}, {"device", name}});
  });

  RateLimiter limiter;
  ConnContext ctx{device.device_id, std::make_shared<WsOutbound>(sender), &end.forwarders};
  const RouterDeps deps{*shared.requests, *shared.records, shared.paused};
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
      co_await send_err(sender, env.id, env.type, ErrorCode::RateLimited, std::string("too many requests"));
      continue;
    }
    co_await route(deps, ctx, env);
  }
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
    const auto remote = socket.remote_endpoint(ec);
    auto ticket = shared->login_slots->take(ec ? std::string() : remote.address().to_string());
    if (!ticket) continue;  // closed with the socket
    asio::co_spawn(executor, serve_connection(std::move(socket), tls, shared, std::move(*ticket)), asio::detached);
  }
}

namespace {

asio::awaitable<void> handle_connection(transport::WsConn conn, std::shared_ptr<Shared> shared,
                                        LoginSlots::Ticket ticket, SteadyClock::time_point deadline) {
  const transport::WsSender sender = conn.sender();
  const common::Uuid connection_id = common::Uuid::new_v4();
  ConnectionEnd end(*shared, connection_id);
  const PcFacts pc{shared->pc_id(), shared->pc_pin, shared->computer_name, shared->account_context};
  auto clock = std::make_shared<LoginClock>(conn.executor(), sender, conn.peer_text());
  clock->start(deadline);
  struct StopClock {
    LoginClock& clock;
    ~StopClock() { clock.stop(); }
  } stop_clock{*clock};
  Handshake handshake(conn.peer().address().to_string(), &shared->auth_warnings);
  for (;;) {
    auto in = co_await conn.next();
    if (std::holds_alternative<transport::Inbound::Closed>(in.item)) co_return;
    if (std::holds_alternative<transport::Inbound::Binary>(in.item)) continue;
    const auto& env = std::get<transport::Inbound::Control>(in.item).envelope;
    // Authentication reads the store; an approved pairing writes it.
    shared->before_blocking();

    if (env.type == proto::login_type::kPairRequest) {
      std::string peer_ip = conn.peer().address().to_string();
      co_await handle_pair_request(shared, sender, std::move(peer_ip), env, clock->hold());
    } else if (env.type.starts_with("pair.")) {
      co_await send_err(sender, env.id, env.type, ErrorCode::PairingExpired, "unknown pairing message");
    } else if (env.type.starts_with("auth.")) {
      auto outcome = handshake.handle(*shared->store, pc, env);
      if (auto* reply = std::get_if<Handshake::Reply>(&outcome)) {
        // A revocation of the device now also ends this login.
        if (auto device = handshake.challenged_device()) shared->registry.add_handshake(*device, connection_id, sender);
        std::string text = reply->response.encode();
        (void)co_await sender.push_control(std::move(text));
        continue;
      }
      auto* ok = std::get_if<Handshake::Authenticated>(&outcome);
      if (ok != nullptr) {
        shared->registry.add(ok->device.device_id, connection_id, sender);
        // Registered first: a revocation from now on closes this
        // connection, and one before it shows in the store.
        if (!grant_still_active(*shared->store, ok->device)) {
          log::warn(kAuthTarget, "auth rejected: device grant revoked",
                    {{"device_id", ok->device.device_id.to_string()}});
          outcome = Handshake::Reject{proto::Response::err(env.id, env.type, ErrorCode::AccessRevoked,
                                                           "this device's access was revoked on the PC")};
        }
      }
      if (auto* reject = std::get_if<Handshake::Reject>(&outcome)) {
        std::string text = reject->response.encode();
        (void)co_await sender.push_control(std::move(text));
        co_await conn.close();
        co_return;
      }
      clock->stop();
      ticket.release();
      std::string text = ok->response.encode();
      (void)co_await sender.push_control(std::move(text));
      co_await serve_device(conn, *shared, ok->device, end);
      co_return;
    } else {
      co_await send_err(sender, env.id, env.type, ErrorCode::AccessRevoked,
                        "device authentication required (send auth.hello first)");
    }
  }
}

}  // namespace

}  // namespace tovik::phone_server
