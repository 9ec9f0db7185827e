#include "phone_server/replies.hpp"

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "phone_server/state.hpp"

namespace tovik::phone_server {

namespace asio = boost::asio;
namespace log = common::log;
using proto::ErrorCode;

asio::awaitable<void> send_text(std::string text, OutboundSender& sender) {
  auto pushed = co_await sender.push_control(std::move(text));
  if (!pushed)
    log::debug(kRouterTarget, "response could not be sent (connection closed)", {{"error", pushed.error().full()}});
}

asio::awaitable<void> send(const proto::Response& response, OutboundSender& sender) {
  std::string text = response.encode();  // named: GCC 12 mishandles temporaries in co_await
  co_await send_text(std::move(text), sender);
}

asio::awaitable<void> send_err(const transport::WsSender& sender, std::string_view id, std::string_view type,
                               ErrorCode code, std::string message) {
  std::string text = proto::Response::err(id, type, code, std::move(message)).encode();
  auto sent = co_await sender.push_control(std::move(text));
  if (!sent) log::debug(kServerTarget, "error response could not be sent", {{"error", sent.error().full()}});
}

asio::awaitable<void> push(const transport::WsSender& sender, std::string_view type, proto::JsonValue payload) {
  const proto::Envelope event{common::Uuid::new_v4().to_string(), std::string(type), proto::kProtocolVersion,
                              std::move(payload)};
  std::string text = event.encode();
  auto sent = co_await sender.push_control(std::move(text));
  if (!sent)
    log::debug(kServerTarget, "push event could not be sent", {{"ty", type}, {"error", sent.error().full()}});
}

}  // namespace tovik::phone_server
