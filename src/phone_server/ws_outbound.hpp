#pragma once
// A connection's WsSender as the router's OutboundSender.

#include "phone_server/router.hpp"
#include "transport/conn.hpp"

namespace tovik::phone_server {

class WsOutbound final : public OutboundSender {
 public:
  explicit WsOutbound(transport::WsSender sender) : sender_(std::move(sender)) {}

  asio::awaitable<common::Res<void>> push_control(std::string text) override;
  common::Res<bool> try_send_binary(std::vector<std::uint8_t> frame) override;
  asio::awaitable<common::Res<void>> send_binary_in_turn(std::vector<std::uint8_t> frame) override;

 private:
  transport::WsSender sender_;
};

}  // namespace tovik::phone_server
