#pragma once
#include <string_view>

#include "common/error.hpp"

namespace tovik::common {

// OpenSSL's error queue as an Error. Both empty the queue so a later failure
// does not report a stale cause.

// The most recent entry in full, or "unknown OpenSSL error" when the queue
// is empty.
Error openssl_error();

// The oldest entry's reason alone (its full text where it has none), or
// `fallback` when the queue is empty.
Error openssl_reason(std::string_view fallback);

}  // namespace tovik::common
