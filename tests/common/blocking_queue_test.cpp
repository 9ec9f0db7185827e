#include "common/blocking_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace tovik::common {
namespace {

using namespace std::chrono_literals;
using Queue = BlockingQueue<std::string>;

TEST(BlockingQueue, DrainsInOrderThenEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = Queue::create();
  {
    Queue::Sender copy = tx;
    ASSERT_TRUE(copy.send("a"));
    ASSERT_TRUE(tx.send("b"));
    auto last = std::move(tx);
  }
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BlockingQueue, ABlockedReceiverWakesForAValueAndForTheEnd) {
  auto [tx, rx] = Queue::create();
  EXPECT_EQ(rx.recv_for(20ms), std::nullopt) << "a live sender and nothing sent: only the time limit ends the wait";
  auto got = std::async(std::launch::async, [&rx = rx] {
    std::vector<std::optional<std::string>> out;
    out.push_back(rx.recv_for(5s));
    out.push_back(rx.recv_for(5s));
    return out;
  });
  ASSERT_TRUE(tx.send("x"));
  { auto last = std::move(tx); }
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<std::optional<std::string>>{"x", std::nullopt}));
}

TEST(BlockingQueue, SendingToAGoneReceiverFails) {
  auto [tx, rx] = Queue::create();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("lost"));
}

}  // namespace
}  // namespace tovik::common
