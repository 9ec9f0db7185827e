#include "phone_server/rate_limiter.hpp"

namespace tovik::phone_server {

bool RateLimiter::check(Clock::time_point now) {
  while (!hits_.empty()) {
    const auto age = now > hits_.front() ? now - hits_.front() : Clock::duration::zero();
    if (age < window_) break;
    hits_.pop_front();
  }
  if (hits_.size() >= max_) return false;
  hits_.push_back(now);
  return true;
}

}  // namespace tovik::phone_server
