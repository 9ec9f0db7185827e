// The router's view of a real connection queue.
#include "phone_server/ws_outbound.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tovik::phone_server {
namespace {

class WsOutboundTest : public ::testing::Test {
 protected:
  common::Res<void> push_control(std::string text) {
    auto result = std::make_shared<std::optional<common::Res<void>>>();
    asio::co_spawn(
        ioc,
        [this, result, text = std::move(text)]() mutable -> asio::awaitable<void> {
          result->emplace(co_await out.push_control(std::move(text)));
        },
        asio::detached);
    ioc.poll();
    if (!result->has_value()) return common::fail(common::Error("push_control waited"));
    return std::move(**result);
  }
  common::Res<void> send_in_turn(std::string text) {
    auto result = std::make_shared<std::optional<common::Res<void>>>();
    asio::co_spawn(
        ioc,
        [this, result, text = std::move(text)]() mutable -> asio::awaitable<void> {
          result->emplace(co_await out.send_binary_in_turn(std::vector<std::uint8_t>(text.begin(), text.end())));
        },
        asio::detached);
    ioc.poll();
    if (!result->has_value()) return common::fail(common::Error("send_binary_in_turn waited"));
    return std::move(**result);
  }
  std::vector<std::string> writer_sees() {
    std::vector<std::string> seen;
    while (queue->len() > 0) {
      auto msg = std::make_shared<std::optional<std::optional<transport::OutMsg>>>();
      asio::co_spawn(ioc, [this, msg]() -> asio::awaitable<void> { msg->emplace(co_await queue->take()); },
                     asio::detached);
      ioc.poll();
      if (!msg->has_value() || !msg->value()) break;
      const auto& item = msg->value()->item;
      if (auto* c = std::get_if<transport::OutMsg::Control>(&item)) seen.push_back("C:" + c->text);
      else if (auto* b = std::get_if<transport::OutMsg::Binary>(&item)) seen.push_back("B:" + std::string(b->bytes.begin(), b->bytes.end()));
      else seen.push_back("Close");
    }
    return seen;
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::shared_ptr<transport::OutQueue> queue = transport::OutQueue::create(ioc.get_executor());
  WsOutbound out{transport::WsSender(queue)};
};

TEST_F(WsOutboundTest, BinaryNeverWaitsAndSaysWhenTheFrameWasDropped) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(push_control("c" + std::to_string(i)));
  EXPECT_TRUE(*out.try_send_binary({'a'})) << "control messages never keep a frame out";
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(send_in_turn("r" + std::to_string(i)));
  // Full: the one live frame makes room for the new one.
  EXPECT_TRUE(*out.try_send_binary({'b'}));
  auto seen = writer_sees();
  ASSERT_EQ(seen.size(), 128u);
  EXPECT_EQ(seen[64], "B:r0");
  EXPECT_EQ(seen.back(), "B:b");
  // Every frame must go first: nothing to give up, the new one is dropped.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(send_in_turn("s" + std::to_string(i)));
  EXPECT_FALSE(*out.try_send_binary({'x'}));
  seen = writer_sees();
  ASSERT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.back(), "B:s63");
}

TEST_F(WsOutboundTest, ClosedConnectionFailsBothWays) {
  queue->shutdown();
  EXPECT_EQ(push_control("late").error().full(), "connection is closed");
  EXPECT_EQ(out.try_send_binary({'x'}).error().full(), "connection is closed");
}

}  // namespace
}  // namespace tovik::phone_server
