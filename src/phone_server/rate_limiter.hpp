#pragma once
// The limit on an authenticated connection's requests.

#include <chrono>
#include <cstddef>
#include <deque>

namespace tovik::phone_server {

// At most `max` admitted requests in any `window`; refused requests do not count.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(std::size_t max = 60, Clock::duration window = std::chrono::seconds(60))
      : max_(max), window_(window) {}
  bool check(Clock::time_point now = Clock::now());

 private:
  std::size_t max_;
  Clock::duration window_;
  std::deque<Clock::time_point> hits_;
};

}  // namespace tovik::phone_server
