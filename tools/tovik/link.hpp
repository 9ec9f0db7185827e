#pragma once
// One connection to a PC for the desktop client. The WebSocket allows one
// receive and one send at a time, so a reader task owns receiving and a
// writer task drains a queue of outgoing messages; requests wait for their
// response by id while events and output frames go, in arrival order, to a
// sink. Everything runs on one single-threaded io_context.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/ws_client.hpp"
#include "common/channels.hpp"
#include "common/error.hpp"
#include "proto/envelope.hpp"

namespace tovik::cli {

namespace asio = boost::asio;

struct LinkLost {
  common::Error error;
};
// An event, an output frame, or the end of the connection (always last).
using Inbound = std::variant<proto::Envelope, common::Bytes, LinkLost>;

class Link : public std::enable_shared_from_this<Link> {
 public:
  using Sink = std::function<void(Inbound)>;

  static asio::awaitable<common::Res<std::shared_ptr<Link>>> open(asio::any_io_executor executor,
                                                                   client::ClientOptions options, Sink sink);
  ~Link();

  // Sends a request and waits for its response; fails when the connection is lost first.
  // Not coroutines themselves, so that `type` is copied before the caller's text can go.
  asio::awaitable<common::Res<proto::Response>> request(std::string_view type, proto::JsonValue payload) {
    return exchange(std::string(type), std::move(payload));
  }
  template <class P>
  asio::awaitable<common::Res<proto::Response>> request(std::string_view type, const P& payload) {
    return request(type, proto::to_json(payload));
  }
  // Sends a request whose response nobody waits for.
  void post_request(std::string_view type, proto::JsonValue payload);
  void send_binary(common::Bytes frame);
  // Drops the connection; the sink hears nothing more.
  void close();
  bool lost() const { return lost_; }

 private:
  struct Waiting {
    explicit Waiting(asio::any_io_executor ex) : signal(std::move(ex)) {}
    std::optional<common::Res<proto::Response>> outcome;
    common::AsyncSignal signal;
  };
  struct Outgoing {
    bool text = true;
    std::string bytes;
  };

  Link(asio::any_io_executor executor, client::WsClient ws, Sink sink);
  asio::awaitable<common::Res<proto::Response>> exchange(std::string type, proto::JsonValue payload);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void queue(Outgoing message);
  void lose(common::Error error);

  asio::any_io_executor executor_;
  client::WsClient ws_;
  Sink sink_;
  std::deque<Outgoing> outbox_;
  common::AsyncSignal outbox_signal_;
  std::unordered_map<std::string, std::shared_ptr<Waiting>> waiting_;
  bool lost_ = false;
};

}  // namespace tovik::cli
