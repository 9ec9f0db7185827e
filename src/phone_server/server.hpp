#pragma once
// The network front door: accept loops, and per connection a small state
// machine — pairing and authentication first, then rate-limited requests to
// the router and terminal frames to the input path.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "phone_server/state.hpp"
#include "transport/conn.hpp"
#include "transport/server.hpp"

namespace tovik::phone_server {

// Accepts connections on `acceptor` until the process ends; each gets a task
// of its own. A connection that has not authenticated within kLoginLimit, or
// one past the limits of LoginSlots, is closed.
boost::asio::awaitable<void> run_listener(boost::asio::ip::tcp::acceptor acceptor, transport::TlsServer tls,
                                          std::shared_ptr<Shared> shared);

}  // namespace tovik::phone_server
