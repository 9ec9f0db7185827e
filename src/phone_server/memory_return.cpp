#include "phone_server/memory_return.hpp"

#include <boost/asio/post.hpp>

#include "platform/memory.hpp"

namespace tovik::phone_server {

namespace asio = boost::asio;

std::shared_ptr<MemoryReturn> MemoryReturn::create(asio::any_io_executor runtime,
                                                   std::function<void()> before_release) {
  return std::shared_ptr<MemoryReturn>(new MemoryReturn(std::move(runtime), std::move(before_release)));
}

MemoryReturn::MemoryReturn(asio::any_io_executor runtime, std::function<void()> before_release)
    : strand_(asio::make_strand(runtime)), timer_(strand_), before_release_(std::move(before_release)) {}

void MemoryReturn::soon() {
  if (armed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->timer_.expires_after(kSettle);
    self->timer_.async_wait([self](const boost::system::error_code& ec) {
      self->armed_ = false;
      if (ec) return;
      if (self->before_release_) self->before_release_();
      platform::release_free_memory();
    });
  });
}

}  // namespace tovik::phone_server
