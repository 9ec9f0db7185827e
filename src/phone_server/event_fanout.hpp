#pragma once
// The broker's events as event envelopes for the connected devices.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "phone_server/state.hpp"

namespace tovik::phone_server {

// Runs until the broker's event channel closes.
boost::asio::awaitable<void> broker_event_fanout(std::shared_ptr<Shared> shared);

}  // namespace tovik::phone_server
