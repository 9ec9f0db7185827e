#pragma once
// The phone's side of the transport, for tests and tools: TLS 1.3 to the PC
// with its key pinned by the SHA-256 of its SubjectPublicKeyInfo, then a
// WebSocket on /ws. Not safe for concurrent calls of the same kind: one
// receive and one send may be in flight at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/encoding.hpp"
#include "common/error.hpp"

namespace tovik::client {

namespace asio = boost::asio;

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 47077;
  std::array<std::uint8_t, 32> pin{};  // SHA-256 of the PC's DER SubjectPublicKeyInfo
  std::string target = "/ws";
  // Trust on first use: any key is accepted (the caller learns it through
  // on_peer_key and must establish trust another way, e.g. the pairing phrase).
  bool accept_any_key = false;
  // Called during the handshake with the DER SubjectPublicKeyInfo the PC presents.
  std::function<void(std::span<const std::uint8_t>)> on_peer_key;
  // Gives up on TCP connect and the handshakes after this long; 0: never.
  // The timer closes the socket from the client's strand while connect()
  // runs on the caller's executor, so use it with a single-threaded one.
  std::chrono::milliseconds connect_timeout{0};
  // The socket's receive buffer; 0: the system's, which grows as needed.
  // Tests set it small to see what a phone on a slow network sees.
  int receive_buffer_bytes = 0;
  // The local address to connect from; empty: the system's choice. Tests
  // use it to appear as many peers on one machine.
  std::string local_address;
};

// The innermost message of a connect error caused by a key that is not the pinned one.
inline constexpr std::string_view kPinMismatch = "the PC's key does not match the pinned key";
// The innermost message of a connect error when nothing listens at the address.
inline constexpr std::string_view kNothingListens = "connection refused: nothing listens there";

struct Received {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Close;
  std::string data;             // the text; the close reason for Close
  common::Bytes bytes;          // a binary message
  std::uint16_t close_code = 0; // 0 when the Close frame carried no status
};

class WsClient {
 public:
  static asio::awaitable<common::Res<WsClient>> connect(asio::any_io_executor executor, ClientOptions options);

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  asio::awaitable<common::Res<void>> send_text(std::string text);
  asio::awaitable<common::Res<void>> send_binary(common::Bytes bytes);
  // The next data message, or Close once the PC closed the WebSocket.
  asio::awaitable<common::Res<Received>> receive();
  // Close handshake with status 1000; waits for the PC's reply.
  asio::awaitable<common::Res<void>> close();
  // Drops the TCP connection at once; a pending receive or send fails.
  void abort();

  // Blocking forms, for a caller that has the connection to itself (nothing
  // in flight on it, on any thread): the calling thread waits in the kernel
  // and no runtime thread takes part, as in a plain single-threaded client.
  // Benchmarks use them so that the client costs what a lean one would.
  common::Res<void> send_binary_blocking(std::span<const std::uint8_t> bytes);
  common::Res<Received> receive_blocking();
  // Shuts the TCP connection down from any thread, so that a blocking call
  // returns with an error.
  void interrupt();
  // The connection's strand: a task spawned there sends and receives
  // without a hop onto it and back for every message.
  asio::any_io_executor executor() const;

  struct Core;

 private:
  explicit WsClient(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace tovik::client
