#pragma once
// Gives freed memory back to the system a moment after a burst ends: a
// connection closed, a long replay sent. The allocator would otherwise keep
// the process as big as at its peak. The moment lets whatever the burst held
// (queues, buffers, coroutine frames torn down on other threads) really be
// let go of first; requests within it share one release.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace tovik::phone_server {

class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
 public:
  static constexpr std::chrono::milliseconds kSettle{1000};

  // `before_release` runs on the runtime thread just before the release,
  // which blocks that thread for a few milliseconds.
  static std::shared_ptr<MemoryReturn> create(boost::asio::any_io_executor runtime,
                                              std::function<void()> before_release = {});
  // From any thread; never blocks.
  void soon();

 private:
  MemoryReturn(boost::asio::any_io_executor runtime, std::function<void()> before_release);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  std::function<void()> before_release_;
  std::atomic<bool> armed_{false};
};

}  // namespace tovik::phone_server
