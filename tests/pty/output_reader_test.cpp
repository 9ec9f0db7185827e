// The terminal's output read straight from a real pseudo terminal: the test
// writes on the slave side as a program would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/pty.hpp"
#include "pty/output_reader.hpp"
#include "support/proc_view.hpp"
#include "support/raw_pty.hpp"

namespace tovik::pty {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

struct Terminal {
  OutputReader output;
  platform::OwnedFd slave;
};

Terminal raw_terminal() {
  auto pair = test_support::open_raw_pty();
  return Terminal{OutputReader(std::move(pair.master)), std::move(pair.slave)};
}

void write_all(const platform::OwnedFd& fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

TEST(OutputReader, KeepsOrderWithinTheChunkLimitAndClosesOnlyOnceEverythingWasTaken) {
  auto t = raw_terminal();
  EXPECT_EQ(t.output.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(t.output.recv_for(20ms).status, RecvStatus::Empty);

  std::vector<std::uint8_t> sent(300 * 1024);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::thread program([&, slave = std::move(t.slave)]() mutable {
    write_all(slave, sent);
    // Gone before the reader has taken the last of it: the end must still wait for that.
    slave.reset();
  });
  std::this_thread::sleep_for(50ms);  // lets the terminal's buffer fill
  Chunk got;
  std::size_t largest = 0;
  while (auto chunk = t.output.recv()) {
    ASSERT_FALSE(chunk->empty());
    ASSERT_LE(chunk->size(), kChunkLimit);
    largest = std::max(largest, chunk->size());
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  program.join();
  EXPECT_EQ(got, sent);
  // A full terminal gives more than one read holds; such reads are joined.
  EXPECT_GT(largest, 4096u);
  EXPECT_EQ(t.output.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(t.output.recv_for(10ms).status, RecvStatus::Closed);
  EXPECT_FALSE(t.output.watch_fd());
}

TEST(OutputReader, StreamingGoesToTheReaderThreadAndComesBackAfterAQuietSpell) {
  auto t = raw_terminal();
  std::atomic<int> wakes = 0;
  t.output.set_waker([&] { ++wakes; });
  EXPECT_TRUE(t.output.reads_directly());

  std::vector<std::uint8_t> burst(48 * 1024);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>('a' + i % 26);
  std::thread program([&] { write_all(t.slave, burst); });
  Chunk got;
  bool threaded = false;
  while (got.size() < burst.size()) {
    auto item = t.output.recv_for(5s);
    ASSERT_EQ(item.status, RecvStatus::Item) << got.size();
    got.insert(got.end(), item.chunk.begin(), item.chunk.end());
    threaded = threaded || !t.output.reads_directly();
  }
  program.join();
  EXPECT_EQ(got, burst);
  EXPECT_TRUE(threaded) << "a full chunk hands reading to the thread";

  // Quiet: the thread hands reading back and says so.
  EXPECT_TRUE(eventually([&] { return t.output.reads_directly(); }));
  EXPECT_GT(wakes.load(), 0);
  write_all(t.slave, {'x'});
  auto echo = t.output.recv_for(5s);
  ASSERT_EQ(echo.status, RecvStatus::Item);
  EXPECT_EQ(echo.chunk, Chunk{'x'});
  EXPECT_TRUE(t.output.reads_directly());
}

TEST(OutputReader, AKeystrokeEchoComesAloneAndWaitingEndsWhenItArrives) {
  auto t = raw_terminal();
  std::thread program([&] {
    std::this_thread::sleep_for(30ms);
    write_all(t.slave, {'x'});
  });
  const auto started = std::chrono::steady_clock::now();
  auto got = t.output.recv_for(5s);
  program.join();
  ASSERT_EQ(got.status, RecvStatus::Item);
  EXPECT_EQ(got.chunk, Chunk{'x'});
  EXPECT_TRUE(got.drained) << "nothing more was there; the drain can wait rather than read again";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(t.output.try_recv().status, RecvStatus::Empty);
}

}  // namespace
}  // namespace tovik::pty
