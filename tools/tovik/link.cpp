#include "tovik/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/uuid.hpp"

namespace tovik::cli {

Link::Link(asio::any_io_executor executor, client::WsClient ws, Sink sink)
    : executor_(std::move(executor)), ws_(std::move(ws)), sink_(std::move(sink)), outbox_signal_(executor_) {}

Link::~Link() { ws_.abort(); }

asio::awaitable<common::Res<std::shared_ptr<Link>>> Link::open(asio::any_io_executor executor,
                                                                client::ClientOptions options, Sink sink) {
  auto ws = co_await client::WsClient::connect(executor, std::move(options));
  if (!ws) co_return common::fail(std::move(ws).error());
  std::shared_ptr<Link> link(new Link(executor, std::move(*ws), std::move(sink)));
  // On the connection's strand, so that a message costs no hop onto it and back.
  asio::co_spawn(link->ws_.executor(), link->read_loop(), asio::detached);
  asio::co_spawn(link->ws_.executor(), link->write_loop(), asio::detached);
  co_return link;
}

asio::awaitable<void> Link::read_loop() {
  auto self = shared_from_this();
  while (!lost_) {
    auto got = co_await ws_.receive();
    if (lost_) break;
    if (!got) {
      lose(std::move(got).error());
      break;
    }
    switch (got->kind) {
      case client::Received::Kind::Close:
        lose(common::Error("the PC closed the connection" + (got->data.empty() ? "" : " (" + got->data + ")")));
        break;
      case client::Received::Kind::Binary:
        if (sink_) sink_(std::move(got->bytes));
        break;
      case client::Received::Kind::Text:
        // Events carry a payload; responses a result or an error.
        if (auto event = proto::Envelope::decode(got->data)) {
          if (sink_) sink_(std::move(*event));
        } else if (auto response = proto::Response::decode(got->data)) {
          if (auto it = waiting_.find(response->id); it != waiting_.end()) {
            it->second->outcome = std::move(*response);
            it->second->signal.notify();
            waiting_.erase(it);
          }
        }
        break;
    }
  }
}

asio::awaitable<void> Link::write_loop() {
  auto self = shared_from_this();
  while (!lost_) {
    if (outbox_.empty()) {
      if (!co_await outbox_signal_.wait()) break;
      continue;
    }
    Outgoing next = std::move(outbox_.front());
    outbox_.pop_front();
    common::Res<void> sent;
    if (next.text) {
      sent = co_await ws_.send_text(std::move(next.bytes));
    } else {
      common::Bytes bytes(next.bytes.begin(), next.bytes.end());
      sent = co_await ws_.send_binary(std::move(bytes));
    }
    if (!sent) lose(std::move(sent).error());
  }
}

void Link::lose(common::Error error) {
  if (lost_) return;
  lost_ = true;
  ws_.abort();
  outbox_signal_.close();
  for (auto& [id, waiting] : waiting_) {
    waiting->outcome = common::fail(error);
    waiting->signal.notify();
  }
  waiting_.clear();
  if (sink_) {
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(LinkLost{std::move(error)});
  }
}

void Link::close() {
  sink_ = nullptr;
  lose(common::Error("connection closed"));
}

void Link::queue(Outgoing message) {
  if (lost_) return;
  outbox_.push_back(std::move(message));
  outbox_signal_.notify();
}

asio::awaitable<common::Res<proto::Response>> Link::exchange(std::string type, proto::JsonValue payload) {
  if (lost_) co_return common::fail(common::Error("connection lost"));
  std::string id = common::Uuid::new_v4().to_string();
  auto waiting = std::make_shared<Waiting>(executor_);
  waiting_[id] = waiting;
  queue({true, proto::Envelope{id, std::move(type), proto::kProtocolVersion, std::move(payload)}.encode()});
  while (!waiting->outcome) co_await waiting->signal.wait();
  co_return std::move(*waiting->outcome);
}

void Link::post_request(std::string_view type, proto::JsonValue payload) {
  queue({true, proto::Envelope{common::Uuid::new_v4().to_string(), std::string(type), proto::kProtocolVersion,
                               std::move(payload)}.encode()});
}

void Link::send_binary(common::Bytes frame) { queue({false, std::string(frame.begin(), frame.end())}); }

}  // namespace tovik::cli
