#pragma once
// A phone's pairing on an unauthenticated connection: the reply with the
// verification phrase, the prompt to the local user, and a waiter that turns
// the user's decision into a grant and an outcome event.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "phone_server/state.hpp"
#include "pairing/pairing_manager.hpp"
#include "transport/conn.hpp"

namespace tovik::phone_server {

// Returns once the reply is queued and the waiter started; `hold` is let go
// of when the waiter ends (or at once when nobody is asked).
boost::asio::awaitable<void> handle_pair_request(std::shared_ptr<Shared> shared, transport::WsSender sender,
                                                 std::string peer_ip, proto::Envelope env,
                                                 std::shared_ptr<void> hold = nullptr);

boost::asio::awaitable<void> pair_waiter(std::shared_ptr<Shared> shared, transport::WsSender sender,
                                         pairing::ValidatedRequest request, std::shared_ptr<void> hold = nullptr);

}  // namespace tovik::phone_server
