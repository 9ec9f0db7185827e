// The registry's event delivery on real outbound queues that nobody writes
// out: what each connection's queue holds afterwards is the whole story.
#include "phone_server/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace tovik::phone_server {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<transport::OutQueue> connect(const common::Uuid& device) {
    auto queue = transport::OutQueue::create(ioc.get_executor());
    registry.add(device, common::Uuid::new_v4(), transport::WsSender(queue));
    return queue;
  }
  // The queued items as "C:text" and "B:<size>", without waiting.
  std::vector<std::string> queued(transport::OutQueue& queue) {
    std::vector<std::string> out;
    const auto n = queue.len();
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<transport::OutMsg> msg;
      boost::asio::co_spawn(
          ioc, [&]() -> boost::asio::awaitable<void> { msg = co_await queue.take(); }, boost::asio::detached);
      ioc.poll();
      ioc.restart();
      if (!msg) break;
      if (auto* c = std::get_if<transport::OutMsg::Control>(&msg->item)) out.push_back("C:" + c->text);
      else if (auto* b = std::get_if<transport::OutMsg::Binary>(&msg->item)) out.push_back("B:" + std::to_string(b->bytes.size()));
      else out.push_back("Close");
    }
    return out;
  }

  boost::asio::io_context ioc;
  ConnRegistry registry;
  common::Uuid phone = common::Uuid::new_v4();
};

TEST_F(RegistryTest, AConnectionFullOfUnsentEventsIsDroppedTheOthersGetEveryEvent) {
  auto stalled = connect(phone);
  auto reader = connect(phone);
  auto other_device = connect(common::Uuid::new_v4());
  bool aborted = false;
  stalled->set_abort_hook([&] { aborted = true; });
  for (int i = 0; i < 64; ++i) registry.send_to_device(phone, "old " + std::to_string(i));
  (void)queued(*reader);

  registry.broadcast_text("created");
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(stalled->alive());
  EXPECT_EQ(queued(*reader), std::vector<std::string>{"C:created"});
  EXPECT_EQ(queued(*other_device), std::vector<std::string>{"C:created"});
  // A dropped connection is skipped from then on, and nothing waits for it.
  registry.send_to_device(phone, "revoked");
  EXPECT_EQ(queued(*reader), std::vector<std::string>{"C:revoked"});
}

TEST_F(RegistryTest, EventsQueueBesideUnsentOutputAndKeyedOnesReplaceTheirPredecessor) {
  auto queue = connect(phone);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue->try_send_binary(common::Bytes(10 + i, 'x')));
  for (int seq = 1; seq <= 500; ++seq) registry.broadcast_text("gap a " + std::to_string(seq), "gap:a");
  registry.broadcast_text("state a");
  registry.broadcast_text("gap b 7", "gap:b");
  registry.broadcast_text("gap a 501", "gap:a");
  EXPECT_TRUE(queue->alive());
  ASSERT_EQ(queue->len(), 67u);
  const auto items = queued(*queue);
  // No output frame gave up its slot; the newest gap of `a` sits where the
  // first one was queued.
  EXPECT_EQ(items[0], "B:10");
  EXPECT_EQ((std::vector<std::string>(items.end() - 3, items.end())),
            (std::vector<std::string>{"C:gap a 501", "C:state a", "C:gap b 7"}));
}

// A replay waits in line for room while the phone reads it; that is
// progress, and events of any session still reach the phone.
TEST_F(RegistryTest, APhoneCatchingUpKeepsItsConnectionAndGetsEvents) {
  auto queue = connect(phone);
  bool aborted = false;
  queue->set_abort_hook([&] { aborted = true; });
  auto replay = [&](int i) -> boost::asio::awaitable<void> {
    (void)co_await queue->send_binary_in_turn(common::Bytes(100 + i, 'r'));
  };
  for (int i = 0; i < 66; ++i) boost::asio::co_spawn(ioc, replay(i), boost::asio::detached);
  ioc.poll();
  ioc.restart();
  ASSERT_EQ(queue->len(), 64u) << "two frames of the replay wait in line";
  registry.broadcast_text("session created");
  registry.broadcast_text("gap", "gap:a");
  EXPECT_FALSE(aborted);
  const auto items = queued(*queue);
  ASSERT_EQ(items.size(), 66u);
  EXPECT_EQ(items[64], "C:session created");
  EXPECT_EQ(items[65], "C:gap");
  EXPECT_EQ(queued(*queue), (std::vector<std::string>{"B:164", "B:165"})) << "the replay goes on whole";
}

// A connection still proving its key gets no events, but revoking the
// device closes it with the others.
TEST_F(RegistryTest, ALoginUnderWayIsClosedWithTheDeviceButSentNoEvents) {
  auto queue = transport::OutQueue::create(ioc.get_executor());
  const auto connection = common::Uuid::new_v4();
  registry.add_handshake(phone, connection, transport::WsSender(queue));
  registry.broadcast_text("state");
  registry.send_to_device(phone, "lease");
  EXPECT_TRUE(registry.snapshot().empty());
  EXPECT_EQ(queue->len(), 0u);
  registry.close_device(phone);
  EXPECT_EQ(queued(*queue), std::vector<std::string>{"Close"});

  // Once authenticated, the same connection is one entry among the device's.
  auto other = connect(phone);
  registry.add(phone, connection, transport::WsSender(queue));
  EXPECT_EQ(registry.snapshot().size(), 2u);
  registry.remove(connection);
  EXPECT_EQ(registry.snapshot().size(), 1u);
}

}  // namespace
}  // namespace tovik::phone_server
