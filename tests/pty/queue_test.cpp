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
  // Reads that waited together may arrive joined, never split or reordered.
  Chunk all;
  while (auto chunk = receiver.recv()) {
    ASSERT_EQ(chunk->size() % 2, 0u);
    all.insert(all.end(), chunk->begin(), chunk->end());
  }
  producer.join();
  ASSERT_EQ(all.size(), 4000u);
  for (std::uint32_t i = 0; i < 2000; ++i)
    ASSERT_EQ(static_cast<std::uint32_t>(all[2 * i] | (all[2 * i + 1] << 8)), i & 0xffff);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);
}

TEST(OutputQueue, JoinsWaitingChunksUpToTheChunkLimitWithoutSlack) {
  auto [sender, receiver] = make_output_queue();
  sender.send(Chunk(kChunkLimit - 3, 1));
  sender.send(Chunk(3, 2));  // fills the first to the limit
  sender.send(Chunk(1, 3));  // would pass it: a chunk of its own
  sender.send(Chunk(1, 4));
  auto first = receiver.try_recv();
  ASSERT_EQ(first.status, RecvStatus::Item);
  EXPECT_EQ(first.chunk.size(), kChunkLimit);
  EXPECT_EQ(first.chunk.back(), 2);
  EXPECT_LE(first.chunk.capacity(), first.chunk.size() + first.chunk.size() / 4);
  EXPECT_EQ(receiver.try_recv().chunk, Chunk({3, 4}));
  // Once taken, a chunk is the receiver's: the next read starts a new one.
  sender.send(Chunk(1, 5));
  EXPECT_EQ(receiver.try_recv().chunk, Chunk(1, 5));
  sender.send(Chunk(1, 6));
  EXPECT_EQ(receiver.try_recv().chunk, Chunk(1, 6));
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
  EXPECT_EQ(wakes, 2) << "a send joined to a waiting chunk wakes too";
  { OutputSender closing = std::move(sender); }
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(receiver.try_recv().chunk, Chunk({1, 2}));
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);
}

TEST(OutputQueue, SenderWaitsAtTheLimitUntilTheReceiverTakesOrGoes) {
  auto [sender, receiver] = make_output_queue(10);
  std::atomic<int> sent = 0;
  std::atomic<bool> last_refused = false;
  std::thread producer([&, s = std::move(sender)]() mutable {
    for (int i = 0; i < 4; ++i)
      if (s.send(Chunk(6, static_cast<std::uint8_t>(i)))) ++sent;
    last_refused = !s.send(Chunk(6, 9));
  });
  // 6 bytes fit, 12 (joined into one chunk) reach the limit: the third waits.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sent < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent, 2);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent, 2);

  Chunk joined(6, 0);
  joined.insert(joined.end(), 6, 1);
  EXPECT_EQ(receiver.recv(), joined);
  while (sent < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent, 4);
  // The fifth waits again; a receiver that goes away releases it.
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
