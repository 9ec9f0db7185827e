#pragma once
// The request table of the phone-facing server: one row per request type
// with its handler, whether it is served while remote access is paused, and
// what a repeated request id gets.

#include "phone_server/router.hpp"
#include "phone_server/state.hpp"

namespace tovik::phone_server {

// Every request type the PC serves. `shared` must outlive the table.
RequestTable make_request_table(Shared& shared);

}  // namespace tovik::phone_server
