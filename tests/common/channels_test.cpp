#include "common/channels.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovik::common {
namespace {

// Runs `body` to completion on a two-thread io_context, with a bound.
template <class F>
auto run(asio::io_context& io, F body) {
  auto future = asio::co_spawn(io, body(), asio::use_future);
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  return future.get();
}

// A task still waiting when its io_context is destroyed goes with the
// io_context, and a wake-up from another thread afterwards touches nothing
// of it (under AddressSanitizer this was a use after free).
TEST(AsyncSignal, WaiterGoesWithItsContextAndLaterWakeUpsAreDropped) {
  struct Frame {
    bool* destroyed;
    ~Frame() { *destroyed = true; }
  };
  std::optional<BoundedChannel<int>::Sender> bounded_tx;
  bool signal_task_gone = false;
  bool channel_task_gone = false;
  std::shared_ptr<AsyncSignal> signal;
  {
    asio::io_context io;
    signal = std::make_shared<AsyncSignal>(io.get_executor());
    auto [tx, rx] = BoundedChannel<int>::create(io.get_executor(), 4);
    bounded_tx.emplace(std::move(tx));
    asio::co_spawn(
        io,
        [&, signal]() -> asio::awaitable<void> {
          Frame frame{&signal_task_gone};
          co_await signal->wait();
          ADD_FAILURE() << "resumed after its context went";
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          Frame frame{&channel_task_gone};
          auto got = co_await rx.recv();
          ADD_FAILURE() << "received " << got.value_or(-1) << " after its context went";
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(signal_task_gone);
    EXPECT_FALSE(channel_task_gone);
  }
  EXPECT_TRUE(signal_task_gone);
  EXPECT_TRUE(channel_task_gone);
  std::thread waker([&] {
    signal->notify();
    signal->close();
    EXPECT_EQ(bounded_tx->try_send(1), BoundedChannel<int>::TrySend::Closed);
  });
  waker.join();
}

TEST(BoundedChannel, TrySendReportsFullAndClosed) {
  asio::io_context io;
  BoundedChannel<int> ch(io.get_executor(), 2);
  EXPECT_EQ(ch.try_send(1), BoundedChannel<int>::TrySend::Sent);
  EXPECT_EQ(ch.try_send(2), BoundedChannel<int>::TrySend::Sent);
  EXPECT_EQ(ch.try_send(3), BoundedChannel<int>::TrySend::Full);
  auto got = run(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    out.push_back(*co_await ch.recv());
    out.push_back(*co_await ch.recv());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  ch.close();
  EXPECT_EQ(ch.try_send(4), BoundedChannel<int>::TrySend::Closed);
}

TEST(BoundedChannel, DroppedSenderEndsTheStreamAfterWhatIsQueued) {
  asio::io_context io;
  auto ends = BoundedChannel<int>::create(io.get_executor(), 2);
  auto& tx = ends.first;
  auto& rx = ends.second;
  using TrySend = BoundedChannel<int>::TrySend;
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(tx); }
  auto got = run(io, [&]() -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await rx.recv());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
  EXPECT_TRUE(rx.finished());
}

TEST(BoundedChannel, DroppedReceiverClosesTheSender) {
  asio::io_context io;
  auto [tx, rx] = BoundedChannel<std::string>::create(io.get_executor(), 4);
  EXPECT_EQ(tx.try_send("a"), BoundedChannel<std::string>::TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_FALSE(rx.finished());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(tx.try_send("b"), BoundedChannel<std::string>::TrySend::Closed);
}

TEST(BoundedChannel, WaitingReceiverWakesForItemsFromAnotherThread) {
  asio::io_context io;
  auto ends = BoundedChannel<int>::create(io.get_executor(), 8);
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000;) {
      if (tx.try_send(i) == BoundedChannel<int>::TrySend::Sent) ++i;
      else std::this_thread::yield();
    }
  });
  auto received = run(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  producer.join();
  ASSERT_EQ(received.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

TEST(UnboundedQueue, DeliversInOrderFromThreadsThenCloses) {
  asio::io_context io;
  auto ends = UnboundedQueue<int>::create(io.get_executor());
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 10000; ++i) tx.send(i);
  });
  auto received = run(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  producer.join();
  ASSERT_EQ(received.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

TEST(UnboundedQueue, SendFailsOnceReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = UnboundedQueue<std::string>::create(io.get_executor());
  EXPECT_TRUE(tx.send("a"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
}

TEST(Broadcast, EveryReceiverSeesEveryValueAndLaggersAreTold) {
  asio::io_context io;
  auto tx = Broadcast<int>::create(io.get_executor(), 4);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  tx.send(0);  // before the late receiver subscribed
  auto late = tx.subscribe();
  for (int i = 1; i <= 6; ++i) tx.send(i);

  using R = Broadcast<int>::Received;
  auto drain = [&](Broadcast<int>::Receiver& rx, int n) -> asio::awaitable<std::vector<R>> {
    std::vector<R> out;
    for (int i = 0; i < n; ++i) out.push_back(co_await rx.recv());
    co_return out;
  };
  auto slow_got = run(io, [&] { return drain(slow, 5); });
  io.restart();
  // 7 values into a ring of 4: the first 3 are gone.
  ASSERT_TRUE(std::holds_alternative<Broadcast<int>::Lagged>(slow_got[0]));
  EXPECT_EQ(std::get<Broadcast<int>::Lagged>(slow_got[0]).missed, 3u);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(std::get<int>(slow_got[static_cast<std::size_t>(i)]), i + 2);

  auto late_got = run(io, [&] { return drain(late, 5); });
  io.restart();
  EXPECT_EQ(std::get<Broadcast<int>::Lagged>(late_got[0]).missed, 2u);
  EXPECT_EQ(std::get<int>(late_got[1]), 3);

  { auto gone = std::move(tx); }
  auto closed = run(io, [&] { return drain(fast, 6); });
  EXPECT_TRUE(std::holds_alternative<Broadcast<int>::Closed>(closed[5]));
}

TEST(Broadcast, TryRecvTakesWhatWasSentWithoutWaiting) {
  asio::io_context io;
  auto tx = Broadcast<int>::create(io.get_executor(), 2);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  tx.send(1);
  EXPECT_EQ(std::get<int>(*rx.try_recv()), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  for (int i = 2; i <= 5; ++i) tx.send(i);
  EXPECT_EQ(std::get<Broadcast<int>::Lagged>(*rx.try_recv()).missed, 2u);
  EXPECT_EQ(std::get<int>(*rx.try_recv()), 4);
  EXPECT_EQ(std::get<int>(*rx.try_recv()), 5);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(std::holds_alternative<Broadcast<int>::Closed>(*rx.try_recv()));
}

TEST(Oneshot, ValueCrossesThreadsOrSenderDropIsSeen) {
  asio::io_context io;
  auto ends = Oneshot<std::string>::create(io.get_executor());
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::move(tx).send("approved"));
  });
  EXPECT_EQ(run(io, [&] { return rx.recv(); }), "approved");
  sender.join();

  asio::io_context io2;
  auto ends2 = Oneshot<std::string>::create(io2.get_executor());
  auto& tx2 = ends2.first;
  auto& rx2 = ends2.second;
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(run(io2, [&] { return rx2.recv(); }), std::nullopt);
}

}  // namespace
}  // namespace tovik::common
