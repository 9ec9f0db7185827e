#include "phone_server/ws_outbound.hpp"

namespace tovik::phone_server {

asio::awaitable<common::Res<void>> WsOutbound::push_control(std::string text) {
  co_return co_await sender_.push_control(std::move(text));
}

common::Res<bool> WsOutbound::try_send_binary(std::vector<std::uint8_t> frame) {
  return sender_.try_send_binary(std::move(frame));
}

asio::awaitable<common::Res<void>> WsOutbound::send_binary_in_turn(std::vector<std::uint8_t> frame) {
  co_return co_await sender_.send_binary_in_turn(std::move(frame));
}

}  // namespace tovik::phone_server
