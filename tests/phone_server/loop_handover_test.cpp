// A handler that blocks its thread must not hold up the event loop once it
// has asked for a hand-over; without asking, it does (which is why it asks).

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "phone_server/loop_handover.hpp"

namespace tovik::phone_server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(LoopHandover, AnIdleWorkerTakesTheEventLoopWhileAHandlerBlocks) {
  struct Case {
    bool ask;
    bool expect_on_time;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.ask ? "asks for a hand-over" : "does not ask");
    // As the companion builds it: two workers, concurrency hint 1.
    asio::io_context runtime(1);
    auto work = asio::make_work_guard(runtime);
    std::thread first([&] { runtime.run(); });
    std::thread second([&] { runtime.run(); });
    auto handover = LoopHandover::start(runtime.get_executor());
    ASSERT_TRUE(handover) << handover.error().full();

    // The blocking handler runs on the worker that takes the first timer
    // from the event loop; the second timer is due while it blocks.
    constexpr auto kBlock = 600ms;
    const auto start = Clock::now();
    asio::steady_timer blocker(runtime, 10ms);
    asio::steady_timer due(runtime, 60ms);
    std::promise<Clock::duration> fired;
    blocker.async_wait([&](boost::system::error_code) {
      if (c.ask) (*handover)->request();
      std::this_thread::sleep_for(kBlock);
    });
    due.async_wait([&](boost::system::error_code) { fired.set_value(Clock::now() - start); });

    auto when = fired.get_future();
    ASSERT_EQ(when.wait_for(5s), std::future_status::ready);
    const auto late = when.get();
    if (c.expect_on_time)
      EXPECT_LT(late, kBlock / 2);
    else
      EXPECT_GE(late, kBlock);
    work.reset();
    first.join();
    second.join();
  }
}

}  // namespace
}  // namespace tovik::phone_server
