#pragma once
// Answers and events queued on a connection. Each waits for room in the
// queue; a connection that has closed meanwhile is logged, not an error.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "phone_server/router.hpp"
#include "proto/envelope.hpp"
#include "transport/conn.hpp"

namespace tovik::phone_server {

// A request's response, through the router's view of the connection.
boost::asio::awaitable<void> send(const proto::Response& response, OutboundSender& sender);
// The same, encoded already.
boost::asio::awaitable<void> send_text(std::string text, OutboundSender& sender);

// An error response to the request `id` of `type` ("{type}.response").
boost::asio::awaitable<void> send_err(const transport::WsSender& sender, std::string_view id, std::string_view type,
                                      proto::ErrorCode code, std::string message);

// An event envelope with a fresh id.
boost::asio::awaitable<void> push(const transport::WsSender& sender, std::string_view type, proto::JsonValue payload);

}  // namespace tovik::phone_server
