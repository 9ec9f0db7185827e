// Every Beast and TLS-stream template of the server lives in this file.
#include <openssl/ssl.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "transport/tls_config.hpp"
#include "transport/server.hpp"

namespace tovik::transport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace log = common::log;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

using TlsStream = beast::ssl_stream<tcp::socket>;
using WsStream = websocket::stream<TlsStream>;

constexpr std::size_t kIoBufferBytes = 131072;
constexpr auto kCloseGrace = std::chrono::seconds(5);

auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string handshake_error_text(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "unexpected end of stream (" + ec.message() + ")";
  return ec.message();
}

}  // namespace

struct TlsServer::Impl {
  Impl(SSL_CTX* native, ConnOptions conn_options) : ssl(native), options(conn_options) {}
  // SSL_new only reads the shared configuration, so connections on any thread may use it.
  mutable asio::ssl::context ssl;
  ConnOptions options;
};

struct WsConn::Core {
  Core(tcp::socket socket, const tcp::endpoint& peer_endpoint, std::shared_ptr<const TlsServer::Impl> server_impl)
      : Core(socket.get_executor(), std::move(socket), peer_endpoint, std::move(server_impl)) {}

  Core(const asio::any_io_executor& executor, tcp::socket socket, const tcp::endpoint& peer_endpoint,
       std::shared_ptr<const TlsServer::Impl> server_impl)
      : strand(asio::make_strand(executor)),
        ws(std::move(socket), server_impl->ssl),
        peer(peer_endpoint),
        peer_text(endpoint_text(peer_endpoint)),
        queue(OutQueue::create(executor)),
        writer_done(strand),
        stall_watch(strand),
        server(std::move(server_impl)) {
    // Keeping the record buffers saves an allocation per message on busy connections.
    SSL_clear_mode(ws.next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

  // Reader and writer share the stream; both run only on this strand, so
  // Beast's own pong and close replies never interleave with our frames.
  asio::strand<asio::any_io_executor> strand;
  WsStream ws;
  tcp::endpoint peer;
  std::string peer_text;
  std::shared_ptr<OutQueue> queue;
  beast::flat_buffer read_buffer;
  asio::steady_timer writer_done;  // cancelled by the writer when it stops
  bool writer_finished = false;
  // The stall watch is armed at most once per stall limit, not per write,
  // so a busy connection pays a clock read per message and nothing more.
  asio::steady_timer stall_watch;
  bool stall_watch_armed = false;
  bool write_pending = false;
  std::chrono::steady_clock::time_point write_started;
  // Until the handshake is over: closes the socket at the caller's deadline.
  std::optional<asio::steady_timer> handshake_deadline;
  bool handshake_over = false;
  bool handshake_timed_out = false;
  std::shared_ptr<const TlsServer::Impl> server;
};

namespace {

void configure(WsStream& ws) {
  ws.read_message_max(kMaxMessageBytes);
  ws.write_buffer_bytes(kIoBufferBytes);
  ws.auto_fragment(false);
  websocket::permessage_deflate no_compression;
  no_compression.server_enable = false;
  no_compression.client_enable = false;
  ws.set_option(no_compression);
  // A silent phone is waited for until the socket fails; we send no pings.
  websocket::stream_base::timeout no_limits{};
  no_limits.handshake_timeout = websocket::stream_base::none();
  no_limits.idle_timeout = websocket::stream_base::none();
  no_limits.keep_alive_pings = false;
  ws.set_option(no_limits);
}

asio::awaitable<common::Res<void>> upgrade(WsConn::Core& core) {
  error_code ec;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  co_await http::async_read(core.ws.next_layer(), buffer, parser, redirect(ec));
  if (ec) co_return common::fail(common::Error(ec.message()));
  const auto& request = parser.get();

  // The path is checked only on a real upgrade request; Beast answers any
  // other request itself.
  if (websocket::is_upgrade(request)) {
    const auto target = request.target();
    if (auto body = enforce_ws_path(std::string_view(target.data(), target.size()))) {
      http::response<http::string_body> refusal{http::status::not_found, request.version()};
      refusal.set(http::field::content_type, "text/plain; charset=utf-8");
      refusal.keep_alive(false);
      refusal.body() = std::move(*body);
      refusal.prepare_payload();
      error_code ignored;  // the refusal stands whether or not it arrives
      co_await http::async_write(core.ws.next_layer(), refusal, redirect(ignored));
      co_return common::fail(common::Error("HTTP error: 404 Not Found"));
    }
  }
  configure(core.ws);
  co_await core.ws.async_accept(request, redirect(ec));
  if (ec) co_return common::fail(common::Error(ec.message()));
  co_return common::Res<void>{};
}

void abort_connection(WsConn::Core& core);

// On the strand: checks, at the deadline of the write that armed it, whether
// the writer still waits on that or a later write for longer than the limit.
void arm_stall_watch(const std::shared_ptr<WsConn::Core>& core, std::chrono::steady_clock::time_point deadline) {
  core->stall_watch_armed = true;
  core->stall_watch.expires_at(deadline);
  core->stall_watch.async_wait([core](const error_code& ec) {
    core->stall_watch_armed = false;
    if (ec || core->writer_finished || !core->write_pending) return;
    const auto limit = core->server->options.write_stall_limit;
    if (std::chrono::steady_clock::now() - core->write_started < limit) {
      arm_stall_watch(core, core->write_started + limit);
      return;
    }
    log::info(kConnTarget, "peer takes no data; closing",
              {{"peer", core->peer_text},
               {"stalled_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
    abort_connection(*core);
  });
}

void begin_write(const std::shared_ptr<WsConn::Core>& core) {
  core->write_pending = true;
  core->write_started = std::chrono::steady_clock::now();
  if (!core->stall_watch_armed) arm_stall_watch(core, core->write_started + core->server->options.write_stall_limit);
}

// The connection's only writer: sends queued items one by one, each flushed on its own.
asio::awaitable<void> writer_task(std::shared_ptr<WsConn::Core> core) {
  for (;;) {
    auto msg = co_await core->queue->take();
    if (!msg) break;
    error_code ec;
    begin_write(core);
    if (auto* control = std::get_if<OutMsg::Control>(&msg->item)) {
      core->ws.text(true);
      co_await core->ws.async_write(asio::buffer(control->text), redirect(ec));
    } else if (auto* binary = std::get_if<OutMsg::Binary>(&msg->item)) {
      core->ws.binary(true);
      co_await core->ws.async_write(asio::buffer(binary->bytes), redirect(ec));
    } else {
      // No status code, no reason; Beast then waits for the peer's reply
      // and tears the TLS session down. Errors change nothing now.
      const websocket::close_reason no_status;
      co_await core->ws.async_close(no_status, redirect(ec));
      break;
    }
    core->write_pending = false;
    if (ec) {
      log::debug(kConnTarget, "websocket writer stopped", {{"error", ec.message()}});
      break;
    }
  }
  core->queue->shutdown();
  core->writer_finished = true;
  core->write_pending = false;
  core->writer_done.cancel();
  core->stall_watch.cancel();
}

// On the strand: ends every pending operation of the connection.
void abort_connection(WsConn::Core& core) {
  core.queue->shutdown();
  error_code ignored;
  beast::get_lowest_layer(core.ws).close(ignored);
}

asio::awaitable<void> await_writer(std::shared_ptr<WsConn::Core> core) {
  if (core->writer_finished) co_return;
  core->writer_done.expires_after(kCloseGrace);
  error_code ec;
  co_await core->writer_done.async_wait(redirect(ec));
  if (core->writer_finished) co_return;
  log::debug(kConnTarget, "writer did not flush close in time; aborting", {{"peer", core->peer_text}});
  abort_connection(*core);
}

// On the strand: the next message worth returning, or Closed.
asio::awaitable<Inbound> read_next(std::shared_ptr<WsConn::Core> core) {
  auto& buffer = core->read_buffer;
  for (;;) {
    buffer.consume(buffer.size());
    error_code ec;
    co_await core->ws.async_read(buffer, redirect(ec));
    if (ec == websocket::error::closed) co_return Inbound{};  // the peer's Close, already answered by Beast
    if (ec) {
      log::debug(kConnTarget, "websocket read failed; closing", {{"peer", core->peer_text}, {"error", ec.message()}});
      co_return Inbound{};
    }
    const auto data = buffer.data();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    if (core->ws.got_text()) {
      const std::string_view text(reinterpret_cast<const char*>(bytes), data.size());
      if (text.size() > kMaxControlBytes) {
        // Named, not a temporary: GCC 12 destroys some temporaries of a co_await expression twice.
        const proto::ProtoError too_long{proto::ErrorCode::Internal,
                                         fmt::format("control frame exceeds the {} byte limit", kMaxControlBytes)};
        co_await report_bad_message(*core->queue, core->peer_text, text, too_long);
        continue;
      }
      auto envelope = proto::Envelope::decode(text);
      if (envelope) co_return Inbound{Inbound::Control{std::move(*envelope)}};
      co_await report_bad_message(*core->queue, core->peer_text, text, envelope.error());
      continue;
    }
    // Beast refuses larger messages before they get here; kept as a last guard.
    if (data.size() > kMaxMessageBytes) {
      log::warn(kConnTarget, "oversize binary frame; closing", {{"peer", core->peer_text}, {"len", data.size()}});
      co_return Inbound{};
    }
    co_return Inbound{Inbound::Binary{common::Bytes(bytes, bytes + data.size())}};
  }
}

}  // namespace

common::Res<TlsServer> TlsServer::create(const ServerIdentity& identity, ConnOptions options) {
  auto ctx = ossl::make_server_context(identity);
  if (!ctx) return common::fail(std::move(ctx).error());
  return TlsServer(std::make_shared<const Impl>(ctx->release(), options));
}

namespace {

void end_handshake(WsConn::Core& core) {
  core.handshake_over = true;
  if (core.handshake_deadline) core.handshake_deadline->cancel();
}

// On the connection's strand, where the deadline's timer runs too.
asio::awaitable<common::Res<void>> handshake(std::shared_ptr<WsConn::Core> core) {
  error_code ec;
  co_await core->ws.next_layer().async_handshake(asio::ssl::stream_base::server, redirect(ec));
  if (ec) {
    end_handshake(*core);
    co_return common::fail(common::Error(core->handshake_timed_out ? "timed out" : handshake_error_text(ec))
                               .context(fmt::format("TLS handshake with {} failed", core->peer_text)));
  }
  auto upgraded = co_await upgrade(*core);
  end_handshake(*core);
  if (!upgraded)
    co_return common::fail((core->handshake_timed_out ? common::Error("timed out") : std::move(upgraded).error())
                               .context(fmt::format("WebSocket handshake with {} failed", core->peer_text)));
  co_return common::Res<void>{};
}

// Closes the socket at `deadline` unless the handshake is over by then.
void arm_handshake_deadline(const std::shared_ptr<WsConn::Core>& core, std::chrono::steady_clock::time_point deadline) {
  core->handshake_deadline.emplace(core->strand, deadline);
  core->handshake_deadline->async_wait([core](const error_code& ec) {
    if (ec || core->handshake_over) return;
    core->handshake_timed_out = true;
    error_code ignored;
    beast::get_lowest_layer(core->ws).close(ignored);
  });
}

}  // namespace

asio::awaitable<common::Res<WsConn>> TlsServer::accept(
    tcp::socket socket, std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto impl = impl_;  // the server object may go away while this runs
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return common::fail(common::Error(ec.message()).context("accepted stream has no peer address"));
  // Keystrokes and screen updates are small; do not hold them back.
  socket.set_option(tcp::no_delay(true), ec);

  auto core = std::make_shared<WsConn::Core>(std::move(socket), peer, std::move(impl));
  if (deadline) arm_handshake_deadline(core, *deadline);
  auto done = co_await asio::co_spawn(core->strand, handshake(core), asio::use_awaitable);
  if (!done) co_return common::fail(std::move(done).error());
  log::debug(kServerTarget, "accepted TLS 1.3 WebSocket connection", {{"peer", core->peer_text}});
  co_return WsConn::create(std::move(core));
}

std::string request_path(std::string_view target) {
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: skip scheme and authority.
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
      rest.remove_prefix(scheme + 3);
      const auto path = rest.find_first_of("/?#");
      rest = path == std::string_view::npos || rest[path] != '/' ? std::string_view() : rest.substr(path);
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

std::optional<std::string> enforce_ws_path(std::string_view target) {
  const auto path = request_path(target);
  if (path == kWsPath) return std::nullopt;
  return fmt::format("unknown path {}; use {}", path, kWsPath);
}

WsConn WsConn::create(std::shared_ptr<Core> core) {
  core->queue->set_abort_hook([weak = std::weak_ptr<Core>(core)] {
    if (auto c = weak.lock()) asio::post(c->strand, [c] { abort_connection(*c); });
  });
  asio::co_spawn(core->strand, writer_task(core), asio::detached);
  return WsConn(std::move(core));
}

WsConn::WsConn(WsConn&& other) noexcept
    : core_(std::move(other.core_)), closed_(other.closed_), writer_taken_(other.writer_taken_) {}

WsConn& WsConn::operator=(WsConn&& other) noexcept {
  if (this != &other) {
    WsConn previous(std::move(*this));
    core_ = std::move(other.core_);
    closed_ = other.closed_;
    writer_taken_ = other.writer_taken_;
  }
  return *this;
}

WsConn::~WsConn() {
  if (!core_) return;
  // Producers fail from now on; the socket goes on the strand, where it is used.
  core_->queue->shutdown();
  auto strand = core_->strand;
  asio::post(strand, [core = std::move(core_)] { abort_connection(*core); });
}

const tcp::endpoint& WsConn::peer() const { return core_->peer; }
const std::string& WsConn::peer_text() const { return core_->peer_text; }
WsSender WsConn::sender() const { return WsSender(core_->queue); }
asio::any_io_executor WsConn::executor() const { return core_->strand; }

asio::awaitable<Inbound> WsConn::next() {
  if (closed_ || !core_) co_return Inbound{};
  Inbound in;
  if (core_->strand.running_in_this_thread())
    in = co_await read_next(core_);
  else
    in = co_await asio::co_spawn(core_->strand, read_next(core_), asio::use_awaitable);
  if (std::holds_alternative<Inbound::Closed>(in.item)) co_return enter_closed();
  co_return in;
}

Inbound WsConn::enter_closed() {
  closed_ = true;
  core_->queue->push_close();
  return Inbound{};
}

asio::awaitable<void> WsConn::close() {
  if (!core_) co_return;
  if (!closed_) {
    closed_ = true;
    core_->queue->push_close();
  }
  if (writer_taken_) co_return;
  writer_taken_ = true;
  co_await asio::co_spawn(core_->strand, await_writer(core_), asio::use_awaitable);
}

}  // namespace tovik::transport
