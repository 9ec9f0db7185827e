#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pty/exit_cell.hpp"

namespace tovik::pty {
namespace {

using namespace std::chrono_literals;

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

// The drain lets its runtime go once it has withdrawn its waker, so a wake
// that has begun must be over by then, and none may follow.
TEST(ExitCell, AWithdrawnWakerIsNotRunningAndNeverRunsAgain) {
  auto [sender, receiver] = make_exit_cell();
  ExitReceiver other = receiver;
  std::atomic<bool> started = false, finished = false;
  std::atomic<int> calls = 0;
  receiver.set_waker([&] {
    ++calls;
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread writer([&sender = sender] { sender.send(1); });
  while (!started) std::this_thread::yield();
  receiver.set_waker(nullptr);
  EXPECT_TRUE(finished) << "set_waker returned while the old waker still ran";
  writer.join();
  (void)other.changed();  // keeps a receiver, so the next value is stored
  sender.send(2);
  EXPECT_EQ(calls, 1);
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
