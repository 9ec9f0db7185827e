#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pty/exit_cell.hpp"
#include "pty/output_queue.hpp"

namespace tovik::pty {
namespace {

using namespace std::chrono_literals;

TEST(OutputQueue, KeepsOrderAcrossThreadsAndClosesOnlyWhenDrained) {
  auto [sender, receiver] = make_output_queue();
  std::thread producer([s = std::move(sender)]() mutable {
    for (std::uint32_t i = 0; i < 2000; ++i) s.send(Chunk{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  });
  std::uint32_t expected = 0;
  while (auto chunk = receiver.recv()) {
    ASSERT_EQ(chunk->size(), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>((*chunk)[0] | ((*chunk)[1] << 8)), expected);
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, 2000u);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);
}

TEST(OutputQueue, ReportsAGoneReceiverAndTimesOutWhileOpen) {
  auto [sender, receiver] = make_output_queue();
  EXPECT_EQ(receiver.recv_for(20ms).status, RecvStatus::Empty);
  EXPECT_TRUE(sender.send({1}));
  { OutputReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send({2}));
}

TEST(OutputQueue, WakerRunsForPendingDataEachSendAndTheClose) {
  auto [sender, receiver] = make_output_queue();
  std::atomic<int> wakes = 0;
  sender.send({1});
  receiver.set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 1) << "data already waiting must wake at once";
  sender.send({2});
  EXPECT_EQ(wakes, 2);
  { OutputSender closing = std::move(sender); }
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Item);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Item);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);
}

TEST(OutputQueue, SenderWaitsAtTheLimitUntilTheReceiverTakesOrGoes) {
  auto [sender, receiver] = make_output_queue(10);
  std::atomic<int> sent = 0;
  std::atomic<bool> last_refused = false;
  std::thread producer([&, s = std::move(sender)]() mutable {
    for (int i = 0; i < 3; ++i)
      if (s.send(Chunk(6, static_cast<std::uint8_t>(i)))) ++sent;
    last_refused = !s.send(Chunk(6, 9));
  });
  // 6 bytes fit, 12 reach the limit: the third waits.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sent < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent, 2);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent, 2);

  EXPECT_EQ(receiver.recv(), Chunk(6, 0));
  while (sent < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent, 3);
  // The fourth waits again; a receiver that goes away releases it.
  { OutputReceiver gone = std::move(receiver); }
  producer.join();
  EXPECT_TRUE(last_refused);
}

TEST(ExitCell, SeveralReceiversSeeOneValueAndWakersFire) {
  auto [sender, first] = make_exit_cell();
  ExitReceiver second = first;
  EXPECT_EQ(sender.receiver_count(), 2u);
  std::atomic<int> wakes = 0;
  second.set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(first.changed_for(10ms), ExitWait::TimedOut);

  std::thread writer([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    s.send(3);
  });
  EXPECT_EQ(first.changed(), ExitWait::Changed);
  writer.join();
  EXPECT_EQ(first.value(), 3u);
  EXPECT_TRUE(second.has_changed());
  EXPECT_EQ(second.changed_for(1s), ExitWait::Changed);
  EXPECT_EQ(second.value(), 3u);
  // One wake for the value, one for the writer going away.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(first.changed(), ExitWait::Closed);
  ExitReceiver late = first;
  EXPECT_EQ(late.value(), 3u);
  EXPECT_TRUE(late.writer_gone());
}

TEST(ExitCell, WriterGoneWithoutValueAndNoReceiverStoresNothing) {
  {
    auto [sender, receiver] = make_exit_cell();
    { ExitSender gone = std::move(sender); }
    EXPECT_EQ(receiver.changed_for(1s), ExitWait::Closed);
    EXPECT_EQ(receiver.value(), std::nullopt);
  }
  auto [sender, receiver] = make_exit_cell();
  { ExitReceiver gone = std::move(receiver); }
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace tovik::pty
