#include "client/phone.hpp"

#include "client/auth.hpp"
#include "proto/messages.hpp"

namespace tovik::client {

asio::awaitable<common::Res<Phone>> Phone::connect(asio::any_io_executor executor, ClientOptions options) {
  auto ws = co_await WsClient::connect(std::move(executor), std::move(options));
  if (!ws) co_return common::fail(std::move(ws).error());
  co_return Phone(std::move(*ws));
}

asio::awaitable<common::Res<void>> Phone::pump() {
  if (closed_) co_return common::fail(common::Error("connection closed by the PC"));
  co_return file(co_await ws_.receive());
}

common::Res<void> Phone::file(common::Res<Received> got) {
  if (!got) {
    closed_ = true;
    return common::fail(std::move(got).error());
  }
  switch (got->kind) {
    case Received::Kind::Close:
      closed_ = true;
      return common::fail(common::Error("connection closed by the PC"));
    case Received::Kind::Binary:
      frames_.push_back(std::move(got->bytes));
      return {};
    case Received::Kind::Text: {
      // Events carry a payload; responses a result or an error.
      if (auto event = proto::Envelope::decode(got->data)) {
        events_.push_back(std::move(*event));
        return {};
      }
      auto response = proto::Response::decode(got->data);
      if (!response) return common::fail(common::Error(response.error().message).context("unreadable message"));
      responses_.push_back(std::move(*response));
      return {};
    }
  }
  return {};
}

common::Res<common::Bytes> Phone::next_binary_blocking() {
  while (frames_.empty()) {
    if (closed_) return common::fail(common::Error("connection closed by the PC"));
    if (auto filed = file(ws_.receive_blocking()); !filed) return common::fail(std::move(filed).error());
  }
  common::Bytes f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

asio::awaitable<common::Res<void>> Phone::send_text(std::string text) { co_return co_await ws_.send_text(std::move(text)); }

asio::awaitable<common::Res<proto::Response>> Phone::exchange(std::string type, proto::JsonValue payload,
                                                               std::string id) {
  if (id.empty()) id = common::Uuid::new_v4().to_string();
  const proto::Envelope env{id, std::move(type), proto::kProtocolVersion, std::move(payload)};
  std::string text = env.encode();
  if (auto sent = co_await ws_.send_text(std::move(text)); !sent) co_return common::fail(std::move(sent).error());
  for (;;) {
    for (auto it = responses_.begin(); it != responses_.end(); ++it) {
      if (it->id != id) continue;
      proto::Response found = std::move(*it);
      responses_.erase(it);
      co_return found;
    }
    if (auto pumped = co_await pump(); !pumped) co_return common::fail(std::move(pumped).error());
  }
}

asio::awaitable<common::Res<proto::Response>> Phone::next_response() {
  while (responses_.empty())
    if (auto pumped = co_await pump(); !pumped) co_return common::fail(std::move(pumped).error());
  proto::Response r = std::move(responses_.front());
  responses_.pop_front();
  co_return r;
}

asio::awaitable<common::Res<proto::Envelope>> Phone::next_event() {
  while (events_.empty())
    if (auto pumped = co_await pump(); !pumped) co_return common::fail(std::move(pumped).error());
  proto::Envelope e = std::move(events_.front());
  events_.pop_front();
  co_return e;
}

std::vector<proto::Envelope> Phone::take_events() {
  std::vector<proto::Envelope> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

void Phone::discard_frames() { frames_.clear(); }

asio::awaitable<common::Res<common::Bytes>> Phone::next_binary() {
  while (frames_.empty())
    if (auto pumped = co_await pump(); !pumped) co_return common::fail(std::move(pumped).error());
  common::Bytes f = std::move(frames_.front());
  frames_.pop_front();
  co_return f;
}

asio::awaitable<common::Res<void>> Phone::send_binary(common::Bytes frame) {
  co_return co_await ws_.send_binary(std::move(frame));
}

asio::awaitable<common::Res<proto::PairPending>> Phone::request_pairing(std::string token, std::string device_name,
                                                                        const DeviceKey& key) {
  const proto::PairRequest pairing{std::move(token), std::move(device_name), common::base64_encode(key.spki())};
  auto response = co_await request(proto::login_type::kPairRequest, pairing);
  if (!response) co_return common::fail(std::move(response).error());
  co_return result_of<proto::PairPending>(*response);
}

asio::awaitable<common::Res<proto::AuthAccepted>> Phone::authenticate(const common::Uuid& device_id,
                                                                      const DeviceKey& key,
                                                                      const std::array<std::uint8_t, 32>& pc_pin) {
  // Named: GCC 12 mishandles temporaries in co_await.
  const proto::AuthHello hello_payload = auth_hello(device_id, key);
  auto hello = co_await request(proto::login_type::kAuthHello, hello_payload);
  if (!hello) co_return common::fail(std::move(hello).error());
  auto challenge = result_of<proto::AuthChallenge>(*hello);
  if (!challenge) co_return common::fail(std::move(challenge).error().context("auth.hello refused"));
  auto answer = answer_challenge(*challenge, key, pc_pin);
  if (!answer) co_return common::fail(std::move(answer).error());
  auto reply = co_await request(proto::login_type::kAuthResponse, *answer);
  if (!reply) co_return common::fail(std::move(reply).error());
  auto accepted = result_of<proto::AuthAccepted>(*reply);
  if (!accepted) co_return common::fail(std::move(accepted).error().context("auth.response refused"));
  co_return std::move(*accepted);
}

asio::awaitable<common::Res<void>> Phone::close() {
  if (closed_) co_return common::Res<void>{};
  closed_ = true;
  co_return co_await ws_.close();
}

}  // namespace tovik::client
