#pragma once
// Real parts for the transport tests: a generated identity, an io_context on
// worker threads with deadline-bounded waits, a TLS server on 127.0.0.1 and a
// blocking OpenSSL client for what the WebSocket client must not do.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/ws_client.hpp"
#include "common/encoding.hpp"
#include "crypto/handles.hpp"
#include "transport/server.hpp"

namespace tovik::transport::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = std::chrono::milliseconds(10000);

enum class Curve { P256, P384 };
enum class PointForm { Uncompressed, Compressed };

struct KeyPair {
  common::Bytes cert_der;  // self-signed, for the key below
  common::Bytes key_der;   // PKCS#8
  common::Bytes sec1_der;  // the same key as a bare SEC1 ECPrivateKey
};
KeyPair generate_key_pair(Curve curve = Curve::P256, PointForm form = PointForm::Uncompressed);

// A result that a coroutine on another thread fills in.
template <class T>
class Pending {
 public:
  Pending(std::shared_ptr<std::optional<T>> slot, std::future<void> done) : slot_(std::move(slot)), done_(std::move(done)) {}
  // The result, or nothing when the deadline passed first.
  std::optional<T> get(std::chrono::milliseconds deadline = kDeadline) {
    if (done_.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return std::move(*slot_);
  }
  bool ready_within(std::chrono::milliseconds wait) { return done_.wait_for(wait) == std::future_status::ready; }

 private:
  std::shared_ptr<std::optional<T>> slot_;
  std::future<void> done_;
};

struct Done {};  // the result of a finished awaitable<void>

class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads() { stop(); }
  void stop();
  asio::io_context& context() { return ioc_; }
  asio::any_io_executor executor() { return ioc_.get_executor(); }

  template <class T>
  Pending<T> start(asio::awaitable<T> task) {
    return start_on(ioc_.get_executor(), std::move(task));
  }
  // On `executor`, which must run on this context (a strand of it, say).
  template <class T>
  Pending<T> start_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::co_spawn(
        executor,
        [slot, done, task = std::move(task)]() mutable -> asio::awaitable<void> {
          slot->emplace(co_await std::move(task));
          done->set_value();
        },
        asio::detached);
    return Pending<T>(std::move(slot), std::move(future));
  }
  Pending<Done> start(asio::awaitable<void> task) { return start(finish(std::move(task))); }

  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds deadline = kDeadline) {
    return start(std::move(task)).get(deadline);
  }
  bool run(asio::awaitable<void> task, std::chrono::milliseconds deadline = kDeadline) {
    return start(std::move(task)).get(deadline).has_value();
  }
  template <class T>
  std::optional<T> run_on(const asio::any_io_executor& executor, asio::awaitable<T> task,
                          std::chrono::milliseconds deadline = kDeadline) {
    return start_on(executor, std::move(task)).get(deadline);
  }

 private:
  static asio::awaitable<Done> finish(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return Done{};
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A TLS server with a fresh identity on 127.0.0.1 and an ephemeral port.
class Harness {
 public:
  explicit Harness(ConnOptions options = {});
  ~Harness() { io.stop(); }

  std::uint16_t port() const { return port_; }
  client::ClientOptions client_options(std::string target = "/ws") const;
  // Accepts the next TCP connection and runs TlsServer::accept on it.
  Pending<common::Res<WsConn>> accept_next();

  struct Pair {
    WsConn conn;
    client::WsClient client;
  };
  // Both ends of one fresh connection, or nothing (with the failure recorded).
  std::optional<Pair> connect(std::string target = "/ws");

  IoThreads io;
  KeyPair keys;
  ServerIdentity identity;
  std::optional<TlsServer> server;

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

struct RawTlsOptions {
  int min_version = 0;  // 0: the library's default
  int max_version = 0;
  std::string ciphersuites;  // TLS 1.3 suites; empty: default
  std::string groups;        // empty: default
};

// A blocking OpenSSL client with 10-second socket timeouts; verifies nothing.
class RawTlsClient {
 public:
  explicit RawTlsClient(std::uint16_t port);  // TCP connect
  ~RawTlsClient();
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Empty on success, else OpenSSL's reason.
  std::string handshake(const RawTlsOptions& options = {});
  std::string negotiated_group() const;
  std::string negotiated_suite() const;
  bool write(std::string_view bytes);
  // Reads until `delimiter` was seen, the peer closed, or an error.
  std::string read_until(std::string_view delimiter);
  std::string read_to_end();
  void close_tcp();

 private:
  int fd_ = -1;
  crypto::SslCtx ctx_;
  crypto::Ssl ssl_;
};

// An RFC 6455 upgrade request for `target` with a fixed key.
std::string upgrade_request(std::string_view target, std::uint16_t port);
// One client frame (FIN set) with the given opcode; masked with a fixed key or unmasked.
std::string raw_frame(std::uint8_t opcode, std::string_view payload, bool masked);

// A control envelope of exactly `size` bytes: {"id":id,"type":type,"v":1,"payload":"xxx..."}.
std::string envelope_of_size(std::string_view id, std::string_view type, std::size_t size);

}  // namespace tovik::transport::test
