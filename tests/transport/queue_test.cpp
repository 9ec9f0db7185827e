// The outbound queue on a single-threaded io_context: poll() runs every
// ready handler, so "still waiting" is a fact rather than a timing guess.
// The test plays the writer through take().
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <string>

#include "transport/conn.hpp"

namespace tovik::transport {
namespace {

template <class T>
struct Spawned {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  bool done() const { return result->has_value(); }
  T& get() { return **result; }
};

template <class T>
Spawned<T> spawn(asio::io_context& ioc, asio::awaitable<T> task) {
  Spawned<T> s;
  asio::co_spawn(
      ioc, [slot = s.result, task = std::move(task)]() mutable -> asio::awaitable<void> { slot->emplace(co_await std::move(task)); },
      asio::detached);
  return s;
}

class QueueTest : public ::testing::Test {
 protected:
  // Runs the task to completion without any writer activity.
  template <class T>
  T now(asio::awaitable<T> task) {
    auto s = spawn(ioc, std::move(task));
    ioc.poll();
    EXPECT_TRUE(s.done()) << "the call waited";
    return std::move(s.get());
  }
  // What a writer would take next; fails the test if it would wait.
  OutMsg take() {
    auto msg = now(queue->take());
    if (!msg) ADD_FAILURE() << "queue shut down";
    return msg ? std::move(*msg) : OutMsg{OutMsg::Close{}};
  }
  static std::string describe(const OutMsg& m) {
    if (auto* c = std::get_if<OutMsg::Control>(&m.item)) return "C:" + c->text;
    if (auto* b = std::get_if<OutMsg::Binary>(&m.item)) return "B:" + std::string(b->bytes.begin(), b->bytes.end());
    return "Close";
  }
  std::vector<std::string> drain(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(describe(take()));
    return out;
  }
  static common::Bytes bytes(const std::string& s) { return common::Bytes(s.begin(), s.end()); }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::shared_ptr<OutQueue> queue = OutQueue::create(ioc.get_executor());
};

TEST_F(QueueTest, FullOfBinaryDropsTheOldestBinaryAtOnce) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(now(queue->send_binary(bytes("b" + std::to_string(i)))));
  EXPECT_TRUE(now(queue->send_binary(bytes("b64"))));
  EXPECT_EQ(queue->len(), 64u);
  auto sent = drain(64);
  EXPECT_EQ(sent.front(), "B:b1");
  EXPECT_EQ(sent.back(), "B:b64");
  // The non-waiting form behaves the same.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue->try_send_binary(bytes("t" + std::to_string(i))));
  auto pushed = queue->try_send_binary(bytes("t64"));
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(*pushed);
  EXPECT_EQ(drain(64).front(), "B:t1");
}

TEST_F(QueueTest, DroppingABinaryKeepsTheOrderOfEverythingElse) {
  // C0 B0 C1 B1 ... : 64 frames with a control message before each.
  for (int i = 0; i < 64; ++i) {
    const auto tag = std::to_string(i);
    ASSERT_TRUE(now(queue->push_control("c" + tag)));
    ASSERT_TRUE(now(queue->send_binary(bytes("b" + tag))));
  }
  ASSERT_TRUE(now(queue->send_binary(bytes("new"))));
  auto sent = drain(128);
  EXPECT_EQ((std::vector<std::string>(sent.begin(), sent.begin() + 3)), (std::vector<std::string>{"C:c0", "C:c1", "B:b1"}));
  EXPECT_EQ(sent[125], "C:c63");
  EXPECT_EQ(sent[126], "B:b63");
  EXPECT_EQ(sent[127], "B:new");
}

// What each producer does when the slots of its kind are full, with the
// other kind's slots full too: a replay in turn or live frames never keep an
// event out (a catching-up phone was dropped for that), and an event never
// costs a frame.
TEST_F(QueueTest, EachKindHasItsOwnSlots) {
  enum class Fill { Control, Live, InTurn };
  enum class Producer { PushControl, TryPushControl, TrySendBinary, SendBinaryInTurn };
  enum class Expect { Queued, Waits, Refused, DropsOldestFrame };
  struct Case {
    std::string name;
    std::vector<Fill> full;  // kinds filled to 64 first, in this order
    Producer producer;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"event behind 64 live frames", {Fill::Live}, Producer::TryPushControl, Expect::Queued},
      {"event behind 64 replay frames", {Fill::InTurn}, Producer::TryPushControl, Expect::Queued},
      {"waiting event behind 64 replay frames", {Fill::InTurn}, Producer::PushControl, Expect::Queued},
      {"event with 64 unsent events", {Fill::Control}, Producer::TryPushControl, Expect::Refused},
      {"response with 64 unsent events", {Fill::Control}, Producer::PushControl, Expect::Waits},
      {"live frame with 64 unsent events", {Fill::Control}, Producer::TrySendBinary, Expect::Queued},
      {"replay frame with 64 unsent events", {Fill::Control}, Producer::SendBinaryInTurn, Expect::Queued},
      {"live frame behind 64 live frames", {Fill::Live}, Producer::TrySendBinary, Expect::DropsOldestFrame},
      {"live frame behind 64 replay frames", {Fill::InTurn}, Producer::TrySendBinary, Expect::Refused},
      {"replay frame behind 64 live frames", {Fill::Live}, Producer::SendBinaryInTurn, Expect::Waits},
      {"live frame, all full", {Fill::Control, Fill::Live}, Producer::TrySendBinary, Expect::DropsOldestFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue = OutQueue::create(ioc.get_executor());
    std::size_t queued = 0;
    for (auto fill : c.full) {
      for (int i = 0; i < 64; ++i, ++queued) {
        const auto tag = "old" + std::to_string(i);
        if (fill == Fill::Control) {
          ASSERT_TRUE(*queue->try_push_control(tag));
        } else if (fill == Fill::Live) {
          ASSERT_TRUE(*queue->try_send_binary(bytes(tag)));
        } else {
          ASSERT_TRUE(now(queue->send_binary_in_turn(bytes(tag))));
        }
      }
    }
    bool done = true;
    bool accepted = true;
    switch (c.producer) {
      case Producer::PushControl: {
        auto pushed = spawn(ioc, queue->push_control("new"));
        ioc.poll();
        done = pushed.done();
        break;
      }
      case Producer::TryPushControl:
        accepted = *queue->try_push_control("new");
        break;
      case Producer::TrySendBinary:
        accepted = *queue->try_send_binary(bytes("new"));
        break;
      case Producer::SendBinaryInTurn: {
        auto sent = spawn(ioc, queue->send_binary_in_turn(bytes("new")));
        ioc.poll();
        done = sent.done();
        break;
      }
    }
    switch (c.expect) {
      case Expect::Queued:
        EXPECT_TRUE(done && accepted);
        EXPECT_EQ(queue->len(), queued + 1);
        break;
      case Expect::Waits:
        EXPECT_FALSE(done);
        EXPECT_EQ(queue->len(), queued);
        break;
      case Expect::Refused:
        EXPECT_FALSE(accepted);
        EXPECT_EQ(queue->len(), queued);
        break;
      case Expect::DropsOldestFrame:
        EXPECT_TRUE(accepted);
        EXPECT_EQ(queue->len(), queued);
        break;
    }
    queue->shutdown();
    ioc.poll();
  }
}

TEST_F(QueueTest, WaitingProducersGetFreedSlotsOfTheirKindInTurn) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(now(queue->push_control("c" + std::to_string(i))));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(now(queue->send_binary_in_turn(bytes("r" + std::to_string(i)))));
  auto control = spawn(ioc, queue->push_control("late control"));
  auto first = spawn(ioc, queue->send_binary_in_turn(bytes("late r1")));
  ioc.poll();
  auto second = spawn(ioc, queue->send_binary_in_turn(bytes("late r2")));
  ioc.poll();
  EXPECT_FALSE(control.done());
  EXPECT_FALSE(first.done());

  EXPECT_EQ(describe(take()), "C:c0");  // frees a control slot only
  ioc.poll();
  EXPECT_TRUE(control.done());
  EXPECT_FALSE(first.done());
  for (int i = 1; i < 64; ++i) ASSERT_EQ(describe(take()), "C:c" + std::to_string(i));
  EXPECT_FALSE(first.done());
  EXPECT_EQ(describe(take()), "B:r0");  // frees a frame slot: the first waiter gets it
  ioc.poll();
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(second.done()) << "the second waits behind the first";
  EXPECT_EQ(describe(take()), "B:r1");
  ioc.poll();
  ASSERT_TRUE(second.done());
  auto rest = drain(65);
  EXPECT_EQ(rest[61], "B:r63");
  EXPECT_EQ(rest[62], "C:late control");
  EXPECT_EQ(rest[63], "B:late r1");
  EXPECT_EQ(rest[64], "B:late r2");
}

TEST_F(QueueTest, CloseTakesNoSlotAndGoesOutLast) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(now(queue->push_control("c" + std::to_string(i))));
  queue->push_close();
  queue->push_close();  // one Close is enough
  EXPECT_EQ(queue->len(), 65u);
  auto sent = drain(65);
  EXPECT_EQ(sent[63], "C:c63");
  EXPECT_EQ(sent[64], "Close");
  EXPECT_EQ(queue->len(), 0u);
}

TEST_F(QueueTest, ShutdownFailsEveryProducerWaitingOrNot) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(now(queue->push_control("c" + std::to_string(i))));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(now(queue->send_binary_in_turn(bytes("r" + std::to_string(i)))));
  auto control = spawn(ioc, queue->push_control("waiting control"));
  auto binary = spawn(ioc, queue->send_binary(bytes("waiting binary")));
  ioc.poll();
  ASSERT_FALSE(control.done());

  queue->shutdown();
  ioc.poll();
  EXPECT_FALSE(queue->alive());
  ASSERT_TRUE(control.done());
  ASSERT_TRUE(binary.done());
  for (auto* outcome : {&control.get(), &binary.get()}) {
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().full(), "connection is closed");
  }
  EXPECT_EQ(now(queue->push_control("later")).error().full(), "connection is closed");
  EXPECT_EQ(now(queue->send_binary(bytes("later"))).error().full(), "connection is closed");
  EXPECT_EQ(queue->try_send_binary(bytes("later")).error().full(), "connection is closed");
  queue->push_close();
  EXPECT_EQ(queue->len(), 0u) << "queued items are discarded and nothing new is accepted";
  EXPECT_FALSE(now(queue->take()).has_value());
}

TEST_F(QueueTest, WriterSleepsUntilSomethingIsQueuedOrShutdown) {
  auto first = spawn(ioc, queue->take());
  ioc.poll();
  EXPECT_FALSE(first.done());
  ASSERT_TRUE(now(queue->push_control("hello")));
  ioc.poll();
  ASSERT_TRUE(first.done());
  ASSERT_TRUE(first.get().has_value());
  EXPECT_EQ(describe(*first.get()), "C:hello");

  auto second = spawn(ioc, queue->take());
  ioc.poll();
  EXPECT_FALSE(second.done());
  queue->shutdown();
  ioc.poll();
  ASSERT_TRUE(second.done());
  EXPECT_FALSE(second.get().has_value());
}

TEST_F(QueueTest, AnIdleWriterTakesOutputInlineOnlyOnARuntimeThread) {
  auto strand = asio::make_strand(ioc);
  const auto writer_on_strand = [&] {
    Spawned<std::optional<OutMsg>> s;
    asio::co_spawn(strand, [slot = s.result, q = queue]() -> asio::awaitable<void> { slot->emplace(co_await q->take()); },
                   asio::detached);
    ioc.poll();
    EXPECT_FALSE(s.done());
    return s;
  };
  // Pushes from a handler of the io_context; whether the writer had it before the push returned.
  const auto taken_inline = [&](auto push) {
    auto writer = writer_on_strand();
    bool before_return = false;
    asio::post(ioc, [&] {
      push();
      before_return = writer.done();
    });
    ioc.poll();
    EXPECT_TRUE(writer.done());
    return before_return;
  };

  EXPECT_TRUE(taken_inline([&] { ASSERT_TRUE(*queue->try_send_binary(bytes("echo"))); }));
  EXPECT_TRUE(taken_inline([&] { ASSERT_TRUE(*queue->try_send_binary(common::Bytes(8192, 'x'))); }));
  EXPECT_FALSE(taken_inline([&] { ASSERT_TRUE(*queue->try_push_control("event")); }));

  // From this thread, which is not running the io_context: resumed later.
  auto writer = writer_on_strand();
  ASSERT_TRUE(*queue->try_send_binary(bytes("outside")));
  EXPECT_FALSE(writer.done());
  ioc.poll();
  ASSERT_TRUE(writer.done());
  EXPECT_EQ(describe(*writer.get()), "B:outside");
}

TEST_F(QueueTest, SenderHandlesShareTheQueue) {
  WsSender a(queue);
  WsSender b = a;
  ASSERT_TRUE(now(a.push_control("x")));
  ASSERT_TRUE(now(b.send_binary(bytes("y"))));
  b.close();
  EXPECT_EQ(drain(3), (std::vector<std::string>{"C:x", "B:y", "Close"}));
  queue->shutdown();
  EXPECT_FALSE(a.alive());
  EXPECT_EQ(now(b.push_control("z")).error().full(), "connection is closed");
}

TEST(ExtractIdType, TakesStringMembersOfAnObjectOnly) {
  struct Case {
    std::string_view text;
    std::string_view id;
    std::string_view type;
  };
  const Case cases[] = {
      {R"({"id":"q7","type":"session.end","v":9,"payload":{}})", "q7", "session.end"},
      {R"({"id":"a1","type":5,"v":1,"payload":{}})", "a1", "unknown"},
      {R"({"type":"health.get","v":1})", "unknown", "health.get"},
      {R"({"id":7,"type":null})", "unknown", "unknown"},
      {R"({"id":"","type":""})", "", ""},
      {R"([{"id":"a","type":"b"}])", "unknown", "unknown"},
      {R"("just a string")", "unknown", "unknown"},
      {"not json at all", "unknown", "unknown"},
      {R"({"id":"a","type":"b"} trailing)", "unknown", "unknown"},
      {R"({"id":"a","id":"b","type":"t"})", "b", "t"},  // duplicates broke decoding; the last one counts here
  };
  for (const auto& c : cases) {
    const auto [id, type] = extract_id_type(c.text);
    EXPECT_EQ(id, c.id) << c.text;
    EXPECT_EQ(type, c.type) << c.text;
  }
}

TEST(EndpointText, WritesTheUsualSocketAddressForm) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("192.168.1.20"), 50514)), "192.168.1.20:50514");
  EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("fe80::1"), 50514)), "[fe80::1]:50514");
}

}  // namespace
}  // namespace tovik::transport
