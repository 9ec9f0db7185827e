#pragma once
// Speaks the control protocol the way the phone app does, for tests and
// tools: requests with their responses, events and terminal frames, pairing
// and device authentication.

#include <array>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/device_key.hpp"
#include "client/ws_client.hpp"
#include "common/uuid.hpp"
#include "proto/envelope.hpp"
#include "proto/events.hpp"

namespace tovik::client {

class Phone {
 public:
  static asio::awaitable<common::Res<Phone>> connect(asio::any_io_executor executor, ClientOptions options);

  // Sends one request (a fresh id unless one is given) and returns its
  // response; events and frames that arrive first are kept for later.
  // Not coroutines themselves, so that `type` is copied before the caller's text can go.
  asio::awaitable<common::Res<proto::Response>> request(std::string_view type, proto::JsonValue payload,
                                                        std::string id = {}) {
    return exchange(std::string(type), std::move(payload), std::move(id));
  }
  template <class Payload>
  asio::awaitable<common::Res<proto::Response>> request(std::string_view type, const Payload& payload) {
    return request(type, proto::to_json(payload));
  }
  // Sends raw text, as a misbehaving phone might.
  asio::awaitable<common::Res<void>> send_text(std::string text);

  asio::awaitable<common::Res<proto::Envelope>> next_event();
  // The events that already arrived (while waiting for responses or frames),
  // without reading: after a request, every event sent before its response.
  std::vector<proto::Envelope> take_events();
  // Forgets the frames that already arrived: after an attach, the older
  // subscription's frames, which its response followed.
  void discard_frames();
  asio::awaitable<common::Res<common::Bytes>> next_binary();
  asio::awaitable<common::Res<void>> send_binary(common::Bytes frame);
  // Blocking forms (see WsClient::receive_blocking), for benchmarks.
  common::Res<common::Bytes> next_binary_blocking();
  common::Res<void> send_binary_blocking(std::span<const std::uint8_t> frame) { return ws_.send_binary_blocking(frame); }
  // Makes a blocking call of another thread return with an error.
  void interrupt() { ws_.interrupt(); }
  // The next response, whatever its id (after raw sends).
  asio::awaitable<common::Res<proto::Response>> next_response();

  // "pair.request" with the offer's token or code; the pending reply.
  asio::awaitable<common::Res<proto::PairPending>> request_pairing(std::string token, std::string device_name,
                                                                   const DeviceKey& key);
  // "auth.hello" and "auth.response" signed over nonce || pin.
  asio::awaitable<common::Res<proto::AuthAccepted>> authenticate(const common::Uuid& device_id, const DeviceKey& key,
                                                                 const std::array<std::uint8_t, 32>& pc_pin);

  asio::awaitable<common::Res<void>> close();
  // Whether the PC has closed the connection.
  bool closed() const { return closed_; }
  // See WsClient::executor.
  asio::any_io_executor executor() const { return ws_.executor(); }

 private:
  explicit Phone(WsClient ws) : ws_(std::move(ws)) {}
  asio::awaitable<common::Res<proto::Response>> exchange(std::string type, proto::JsonValue payload, std::string id);
  // Reads one message into the right queue.
  asio::awaitable<common::Res<void>> pump();
  common::Res<void> file(common::Res<Received> got);

  WsClient ws_;
  std::deque<proto::Response> responses_;
  std::deque<proto::Envelope> events_;
  std::deque<common::Bytes> frames_;
  bool closed_ = false;
};

// The response's result as T, or its error as "CODE: message".
template <class T>
common::Res<T> result_of(const proto::Response& response) {
  if (response.error) return common::fail(common::Error(std::string(proto::wire_name(response.error->code)) + ": " +
                                                        response.error->message));
  auto decoded = proto::from_json<T>(*response.result);
  if (!decoded) return common::fail(common::Error(decoded.error().message).context("unexpected " + response.type));
  return std::move(*decoded);
}

}  // namespace tovik::client
