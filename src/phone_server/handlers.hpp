#pragma once
// The router's rows for every request type, the terminal input path, the
// per-attachment output forwarders and the broker event fan-out.

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "phone_server/router.hpp"
#include "phone_server/state.hpp"

namespace tovik::phone_server {

// Every request type the PC serves. `shared` must outlive the table.
DispatchTable make_dispatch_table(Shared& shared);

// One binary message of an authenticated device: input frames reach the
// session if the device holds its lease; nothing is ever answered.
void handle_binary(Shared& shared, const common::Uuid& device, std::span<const std::uint8_t> bytes);

// Turns broker events into event envelopes for the connected devices; runs
// until the broker's event channel closes.
boost::asio::awaitable<void> broker_event_fanout(std::shared_ptr<Shared> shared);

}  // namespace tovik::phone_server
