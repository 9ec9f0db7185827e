#pragma once
#include "common/error.hpp"

namespace tovik::common {

// The most recent entry of OpenSSL's error queue as an Error, or
// "unknown OpenSSL error" when the queue is empty. Clears the queue so a
// later failure does not report a stale cause.
Error openssl_error();

}  // namespace tovik::common
