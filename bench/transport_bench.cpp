// Loopback cost of the secure transport: 8 KiB terminal frames from the PC's
// outbound queue through its writer, TLS 1.3 and WebSocket to one client, and
// round trips of small control messages through the reader and the queue.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/ws_client.hpp"
#include "crypto/der.hpp"
#include "transport/server.hpp"

namespace {

using namespace tovik;
namespace asio = boost::asio;

constexpr std::size_t kFrameBytes = 8192;
constexpr int kChunk = 32;          // half the queue: a chunk is pushed only once the one before last arrived
constexpr int kChunksPerBatch = 8;  // 256 frames, 2 MiB per iteration
constexpr int kRoundTripsPerBatch = 100;

// A fresh P-256 key and its self-signed certificate, both DER.
std::pair<common::Bytes, common::Bytes> make_identity() {
  crypto::Pkey key(EVP_EC_gen("P-256"));
  crypto::Certificate cert(X509_new());
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  crypto::Pkcs8 p8(EVP_PKEY2PKCS8(key.get()));
  return {*crypto::to_der(cert.get(), i2d_X509), *crypto::to_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO)};
}

// Answers every control message with a response carrying its payload.
asio::awaitable<void> echo(transport::WsConn conn) {
  auto sender = conn.sender();
  for (;;) {
    auto in = co_await conn.next();
    auto* control = std::get_if<transport::Inbound::Control>(&in.item);
    if (control == nullptr) break;
    const proto::Response response{control->envelope.id, proto::Response::response_type(control->envelope.type),
                                   proto::kProtocolVersion, control->envelope.payload, std::nullopt};
    std::string text = response.encode();
    if (!co_await sender.push_control(std::move(text))) break;
  }
  co_await conn.close();
}

asio::awaitable<std::optional<transport::WsConn>> accept_one(asio::ip::tcp::acceptor& acceptor,
                                                             const transport::TlsServer& server) {
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  auto conn = co_await server.accept(std::move(socket));
  if (!conn) co_return std::nullopt;
  co_return std::move(*conn);
}

asio::awaitable<std::optional<client::WsClient>> connect(asio::any_io_executor executor, client::ClientOptions options) {
  auto c = co_await client::WsClient::connect(std::move(executor), std::move(options));
  if (!c) co_return std::nullopt;
  co_return std::move(*c);
}

// One server connection (served by echo) and its client on 127.0.0.1,
// shared by every run.
class Loopback {
 public:
  static Loopback& get() {
    static Loopback instance;
    return instance;
  }

  ~Loopback() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(
        ioc_, [done, task = std::move(task)]() mutable -> asio::awaitable<void> { done->set_value(co_await std::move(task)); },
        asio::detached);
    return result;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

  bool ok() const { return sender_.has_value() && client_.has_value(); }
  transport::WsSender& sender() { return *sender_; }
  client::WsClient& client() { return *client_; }

 private:
  Loopback() : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    auto [cert, key] = make_identity();
    auto identity = transport::ServerIdentity::from_der(std::move(cert), std::move(key));
    if (!identity) return;
    auto server = transport::TlsServer::create(*identity);
    if (!server) return;
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});

    auto accepted = start(accept_one(acceptor, *server));
    client::ClientOptions options;
    options.port = acceptor.local_endpoint().port();
    options.pin = identity->spki_sha256;
    client_ = run(connect(ioc_.get_executor(), options));
    auto conn = accepted.get();
    if (!conn || !client_) {
      client_.reset();
      return;
    }
    sender_.emplace(conn->sender());
    asio::co_spawn(ioc_, echo(std::move(*conn)), asio::detached);
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::optional<transport::WsSender> sender_;
  std::optional<client::WsClient> client_;
};

asio::awaitable<bool> push_chunk(transport::WsSender sender, const common::Bytes& frame) {
  for (int i = 0; i < kChunk; ++i) {
    common::Bytes copy = frame;
    if (!co_await sender.send_binary(std::move(copy))) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> receive_chunk(client::WsClient& client) {
  for (int i = 0; i < kChunk; ++i) {
    auto r = co_await client.receive();
    if (!r || r->kind != client::Received::Kind::Binary || r->bytes.size() != kFrameBytes) co_return false;
  }
  co_return true;
}

// Keeps at most two chunks (64 frames) between queue and client, so nothing is dropped.
asio::awaitable<bool> binary_batch(transport::WsSender sender, client::WsClient& client, const common::Bytes& frame) {
  if (!co_await push_chunk(sender, frame)) co_return false;
  for (int c = 1; c < kChunksPerBatch; ++c) {
    if (!co_await push_chunk(sender, frame)) co_return false;
    if (!co_await receive_chunk(client)) co_return false;
  }
  co_return co_await receive_chunk(client);
}

asio::awaitable<bool> round_trips(client::WsClient& client) {
  for (int i = 0; i < kRoundTripsPerBatch; ++i) {
    std::string request = R"({"id":"7f1c2d3e-0000-4000-8000-000000000001","type":"health.get","v":1,"payload":{}})";
    if (!co_await client.send_text(std::move(request))) co_return false;
    auto r = co_await client.receive();
    if (!r || r->kind != client::Received::Kind::Text) co_return false;
  }
  co_return true;
}

void BM_TlsBinaryThroughput8KiB(benchmark::State& state) {
  auto& loop = Loopback::get();
  if (!loop.ok()) {
    state.SkipWithError("loopback connection could not be set up");
    return;
  }
  const common::Bytes frame(kFrameBytes, 0x5a);
  for (auto _ : state) {
    if (!loop.run(binary_batch(loop.sender(), loop.client(), frame))) {
      state.SkipWithError("frame lost or connection failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kChunk * kChunksPerBatch * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_TlsBinaryThroughput8KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TlsControlRoundTrip(benchmark::State& state) {
  auto& loop = Loopback::get();
  if (!loop.ok()) {
    state.SkipWithError("loopback connection could not be set up");
    return;
  }
  for (auto _ : state) {
    if (!loop.run(round_trips(loop.client()))) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRoundTripsPerBatch);
}
BENCHMARK(BM_TlsControlRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
