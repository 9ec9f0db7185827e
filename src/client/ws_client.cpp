// Every Beast and TLS-stream template of the client lives in this file.
#include "client/ws_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include "common/openssl_error.hpp"
#include "crypto/der.hpp"
#include "crypto/sha256.hpp"
#include "transport/tls_config.hpp"

namespace tovik::client {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ossl = transport::ossl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using WsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct PinCheck {
  std::array<std::uint8_t, 32> expected{};
  bool accept_any = false;
  std::function<void(std::span<const std::uint8_t>)> on_peer_key;
  bool mismatch = false;
};

// Replaces chain verification: the certificate is self-signed, what counts
// is that its key is the pinned one.
int verify_pin(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  const auto spki = leaf != nullptr ? crypto::to_der(X509_get_X509_PUBKEY(leaf), i2d_X509_PUBKEY) : std::nullopt;
  if (spki) {
    if (pin->on_peer_key) pin->on_peer_key(*spki);
    if (pin->accept_any || crypto::sha256(*spki) == pin->expected) return 1;
  }
  pin->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Results crossing onto the strand must be default-constructible.
template <class T>
struct Outcome {
  error_code ec;
  T value{};
};

}  // namespace

struct WsClient::Core {
  Core(const asio::any_io_executor& executor, asio::ssl::context context)
      : strand(asio::make_strand(executor)), ssl(std::move(context)), ws(strand, ssl) {}

  asio::strand<asio::any_io_executor> strand;
  PinCheck pin;  // read by the verify callback during the handshake
  asio::ssl::context ssl;
  WsStream ws;
  beast::flat_buffer buffer;
  bool timed_out = false;
};

WsClient::WsClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() {
  if (!core_) return;
  auto strand = core_->strand;
  asio::post(strand, [core = std::move(core_)] {
    error_code ignored;
    beast::get_lowest_layer(core->ws).close(ignored);
  });
}

asio::awaitable<common::Res<WsClient>> WsClient::connect(asio::any_io_executor executor, ClientOptions options) {
  const std::string where = fmt::format("{}:{}", options.host, options.port);
  crypto::SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    auto cause = common::openssl_reason("out of memory");
    co_return common::fail(std::move(cause).context("cannot create the TLS client configuration"));
  }
  if (auto tls13 = ossl::restrict_to_tls13(ctx.get()); !tls13) co_return common::fail(std::move(tls13).error());

  auto core = std::make_shared<Core>(executor, asio::ssl::context(ctx.release()));
  core->pin.expected = options.pin;
  core->pin.accept_any = options.accept_any_key;
  core->pin.on_peer_key = std::move(options.on_peer_key);
  // The callback is looked up on the context at verification time; the
  // mode was copied into the connection when Beast created it.
  SSL_CTX_set_cert_verify_callback(core->ssl.native_handle(), verify_pin, &core->pin);
  SSL_set_verify(core->ws.next_layer().native_handle(), SSL_VERIFY_PEER, nullptr);

  // Closing the socket on the strand aborts whichever step is waiting.
  asio::steady_timer deadline(core->strand);
  if (options.connect_timeout.count() > 0) {
    deadline.expires_after(options.connect_timeout);
    deadline.async_wait([weak = std::weak_ptr<Core>(core)](error_code waited) {
      auto alive = weak.lock();
      if (waited || !alive) return;
      alive->timed_out = true;
      error_code ignored;
      beast::get_lowest_layer(alive->ws).close(ignored);
    });
  }
  const auto failure = [&](const error_code& e) {
    return common::Error(core->timed_out ? std::string("timed out") : e.message());
  };

  error_code ec;
  tcp::resolver resolver(executor);
  const auto endpoints = co_await resolver.async_resolve(options.host, std::to_string(options.port), redirect(ec));
  if (ec) co_return common::fail(common::Error(ec.message()).context("cannot resolve " + where));
  auto& socket = beast::get_lowest_layer(core->ws);
  if (options.local_address.empty()) {
    co_await asio::async_connect(socket, endpoints, redirect(ec));
  } else if (endpoints.empty()) {
    ec = asio::error::host_not_found;
  } else {
    const tcp::endpoint remote = *endpoints.begin();
    const tcp::endpoint local(asio::ip::make_address(options.local_address, ec), 0);
    if (!ec) socket.open(remote.protocol(), ec);
    if (!ec) socket.bind(local, ec);
    if (!ec) co_await socket.async_connect(remote, redirect(ec));
  }
  if (ec == asio::error::connection_refused && !core->timed_out)
    co_return common::fail(common::Error(std::string(kNothingListens)).context("cannot connect to " + where));
  if (ec || core->timed_out) co_return common::fail(failure(ec).context("cannot connect to " + where));
  socket.set_option(tcp::no_delay(true), ec);
  if (options.receive_buffer_bytes > 0)
    socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes), ec);

  co_await core->ws.next_layer().async_handshake(asio::ssl::stream_base::client, redirect(ec));
  if (ec) {
    auto cause = core->pin.mismatch ? common::Error(std::string(kPinMismatch)) : failure(ec);
    co_return common::fail(std::move(cause).context(fmt::format("TLS handshake with {} failed", where)));
  }

  core->ws.auto_fragment(false);
  websocket::response_type response;
  co_await core->ws.async_handshake(response, where, options.target, redirect(ec));
  if (ec) {
    auto cause = response.result() != http::status::unknown && response.result() != http::status::switching_protocols
                     ? common::Error(fmt::format("HTTP {}: {}", response.result_int(), response.body()))
                     : failure(ec);
    co_return common::fail(std::move(cause).context(fmt::format("WebSocket handshake with {} failed", where)));
  }
  deadline.cancel();
  co_return WsClient(std::move(core));
}

namespace {

asio::awaitable<error_code> write_on_strand(std::shared_ptr<WsClient::Core> core, bool text, asio::const_buffer data) {
  error_code ec;
  core->ws.text(text);
  co_await core->ws.async_write(data, redirect(ec));
  co_return ec;
}

// What a finished read of the stream into core.buffer produced.
void take_message(WsClient::Core& core, Outcome<Received>& out) {
  if (out.ec == websocket::error::closed) {
    out.ec = {};
    out.value.kind = Received::Kind::Close;
    out.value.close_code = static_cast<std::uint16_t>(core.ws.reason().code);
    out.value.data = std::string(core.ws.reason().reason.c_str());
    return;
  }
  if (out.ec) return;
  const auto* begin = static_cast<const std::uint8_t*>(core.buffer.data().data());
  if (core.ws.got_text()) {
    out.value.kind = Received::Kind::Text;
    out.value.data.assign(reinterpret_cast<const char*>(begin), core.buffer.size());
  } else {
    out.value.kind = Received::Kind::Binary;
    out.value.bytes.assign(begin, begin + core.buffer.size());
  }
}

asio::awaitable<Outcome<Received>> read_on_strand(std::shared_ptr<WsClient::Core> core) {
  Outcome<Received> out;
  core->buffer.consume(core->buffer.size());
  co_await core->ws.async_read(core->buffer, redirect(out.ec));
  take_message(*core, out);
  co_return out;
}

asio::awaitable<error_code> close_on_strand(std::shared_ptr<WsClient::Core> core) {
  error_code ec;
  co_await core->ws.async_close(websocket::close_code::normal, redirect(ec));
  co_return ec;
}

// Runs `op` on the connection's strand: directly when the caller already
// runs there, else by a hop onto it and back.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<WsClient::Core>& core, asio::awaitable<T> op) {
  if (core->strand.running_in_this_thread()) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(core->strand, std::move(op), asio::use_awaitable);
}

}  // namespace

asio::any_io_executor WsClient::executor() const { return core_->strand; }

asio::awaitable<common::Res<void>> WsClient::send_text(std::string text) {
  auto core = core_;
  const auto ec = co_await on_strand(core, write_on_strand(core, true, asio::buffer(text)));
  if (ec) co_return common::fail(common::Error(ec.message()).context("websocket write failed"));
  co_return common::Res<void>{};
}

asio::awaitable<common::Res<void>> WsClient::send_binary(common::Bytes bytes) {
  auto core = core_;
  const auto ec = co_await on_strand(core, write_on_strand(core, false, asio::buffer(bytes)));
  if (ec) co_return common::fail(common::Error(ec.message()).context("websocket write failed"));
  co_return common::Res<void>{};
}

asio::awaitable<common::Res<Received>> WsClient::receive() {
  auto core = core_;
  auto out = co_await on_strand(core, read_on_strand(core));
  if (out.ec) co_return common::fail(common::Error(out.ec.message()).context("websocket read failed"));
  co_return std::move(out.value);
}

void WsClient::abort() {
  if (!core_) return;
  asio::post(core_->strand, [core = core_] {
    error_code ignored;
    beast::get_lowest_layer(core->ws).close(ignored);
  });
}

common::Res<void> WsClient::send_binary_blocking(std::span<const std::uint8_t> bytes) {
  error_code ec;
  core_->ws.binary(true);
  core_->ws.write(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return common::fail(common::Error(ec.message()).context("websocket write failed"));
  return {};
}

common::Res<Received> WsClient::receive_blocking() {
  Outcome<Received> out;
  core_->buffer.consume(core_->buffer.size());
  core_->ws.read(core_->buffer, out.ec);
  take_message(*core_, out);
  if (out.ec) return common::fail(common::Error(out.ec.message()).context("websocket read failed"));
  return std::move(out.value);
}

void WsClient::interrupt() {
  // A shutdown, unlike a close, wakes a thread blocked on the socket and
  // leaves the descriptor to its owner.
  error_code ignored;
  beast::get_lowest_layer(core_->ws).shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<common::Res<void>> WsClient::close() {
  auto core = core_;
  const auto ec = co_await on_strand(core, close_on_strand(core));
  if (ec) co_return common::fail(common::Error(ec.message()).context("websocket close failed"));
  co_return common::Res<void>{};
}

}  // namespace tovik::client
