// A connection's reading, its writer and closing, over real TLS on 127.0.0.1.
#include "transport/conn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "proto/json.hpp"
#include "support/tls_loopback.hpp"

namespace tovik::transport {
namespace {

using client::Received;
using ::testing::StartsWith;
using test::Harness;

struct ErrorResponse {
  std::string id, type, code, message;
};

ErrorResponse parse_error_response(const std::string& text) {
  auto json = proto::parse_json(text);
  if (!json || !json->isObject() || !(*json)["error"].isObject()) return {"?", "?", "?", text};
  return {(*json)["id"].asString(), (*json)["type"].asString(), (*json)["error"]["code"].asString(),
          (*json)["error"]["message"].asString()};
}

// Pushes large control messages until a push fails; that failure's text.
asio::awaitable<std::string> flood(WsSender sender) {
  const std::string chunk(60000, 'x');
  for (int i = 0; i < 100000; ++i) {
    auto pushed = co_await sender.push_control(chunk);
    if (!pushed) co_return pushed.error().full();
  }
  co_return "never failed";
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair = h.connect();
    ASSERT_TRUE(pair);
  }
  WsConn& conn() { return pair->conn; }
  client::WsClient& client() { return pair->client; }

  Inbound next() {
    auto in = h.io.run(conn().next());
    if (!in) ADD_FAILURE() << "next() did not return in time";
    return in ? std::move(*in) : Inbound{};
  }
  Received receive() {
    auto r = h.io.run(client().receive());
    if (!r || !*r) {
      ADD_FAILURE() << "receive: " << (r ? r->error().full() : "deadline passed");
      return {};
    }
    return std::move(**r);
  }
  void send_text(std::string text) { ASSERT_TRUE(*h.io.run(client().send_text(std::move(text)))); }
  void send_binary(common::Bytes bytes) { ASSERT_TRUE(*h.io.run(client().send_binary(std::move(bytes)))); }
  // A valid message makes next() return; proves the connection is still open.
  void expect_still_open() {
    send_text(R"({"id":"ok","type":"health.get","v":1,"payload":{}})");
    auto in = next();
    ASSERT_TRUE(std::holds_alternative<Inbound::Control>(in.item));
    EXPECT_EQ(std::get<Inbound::Control>(in.item).envelope.id, "ok");
  }

  Harness h;
  std::optional<Harness::Pair> pair;
};

TEST_F(ConnTest, ControlMessagesUpToTheLimitAreDecodedLargerOnesAnswered) {
  send_text(test::envelope_of_size("at-limit", "health.get", 65536));
  auto in = next();
  ASSERT_TRUE(std::holds_alternative<Inbound::Control>(in.item));
  EXPECT_EQ(std::get<Inbound::Control>(in.item).envelope.id, "at-limit");

  send_text(test::envelope_of_size("over", "health.get", 65537));
  auto pending = h.io.start(conn().next());  // answers the big one itself and keeps reading
  auto reply = receive();
  EXPECT_EQ(reply.kind, Received::Kind::Text);
  const auto e = parse_error_response(reply.data);
  EXPECT_EQ(e.id, "over");
  EXPECT_EQ(e.type, "health.get.response");
  EXPECT_EQ(e.code, "INTERNAL");
  EXPECT_EQ(e.message, "control frame exceeds the 65536 byte limit");
  send_text(R"({"id":"ok","type":"health.get","v":1,"payload":{}})");
  auto after = pending.get();
  ASSERT_TRUE(after);
  ASSERT_TRUE(std::holds_alternative<Inbound::Control>(after->item));
}

TEST_F(ConnTest, UndecodableControlMessagesGetAnErrorResponseAndTheConnectionStays) {
  const struct {
    const char* text;
    ErrorResponse expected;  // message: prefix
  } cases[] = {
      {"not json", {"unknown", "unknown.response", "INTERNAL", "invalid control message: "}},
      {R"([1,2])", {"unknown", "unknown.response", "INTERNAL", "invalid control message: "}},
      {R"({"id":"a1","type":5,"v":1,"payload":{}})", {"a1", "unknown.response", "INTERNAL", "invalid control message: "}},
      {R"({"type":"health.get","v":1,"payload":{}})", {"unknown", "health.get.response", "INTERNAL", "invalid control message: missing field `id`"}},
      {R"({"id":"q7","type":"session.end","v":9,"payload":{}})",
       {"q7", "session.end.response", "VERSION_UNSUPPORTED", "unsupported protocol version 9"}},
  };
  auto pending = h.io.start(conn().next());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    send_text(c.text);
    auto reply = receive();
    const auto got = parse_error_response(reply.data);
    EXPECT_EQ(got.id, c.expected.id);
    EXPECT_EQ(got.type, c.expected.type);
    EXPECT_EQ(got.code, c.expected.code);
    EXPECT_THAT(got.message, StartsWith(c.expected.message));
  }
  EXPECT_FALSE(pending.ready_within(std::chrono::milliseconds(0))) << "bad messages are not returned";
  send_text(R"({"id":"ok","type":"health.get","v":1,"payload":{}})");
  auto in = pending.get();
  ASSERT_TRUE(in);
  ASSERT_TRUE(std::holds_alternative<Inbound::Control>(in->item));
}

TEST_F(ConnTest, BinaryUpToTheMessageLimitIsDeliveredOneMoreClosesTheConnection) {
  common::Bytes big(262144);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  send_binary(big);
  auto in = next();
  ASSERT_TRUE(std::holds_alternative<Inbound::Binary>(in.item));
  EXPECT_EQ(std::get<Inbound::Binary>(in.item).bytes, big);

  big.push_back(1);
  auto sent = h.io.run(client().send_binary(big));  // may fail once the PC has hung up
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(std::holds_alternative<Inbound::Closed>(next().item));
  auto after = h.io.run(client().receive());
  ASSERT_TRUE(after);
  if (*after) {
    EXPECT_EQ((*after)->kind, Received::Kind::Close);  // else the stream simply ended
  }
  EXPECT_TRUE(std::holds_alternative<Inbound::Closed>(next().item)) << "Closed stays Closed";
}

TEST_F(ConnTest, UnmaskedClientFramesAreRefused) {
  // A hand-made client that forgets to mask.
  auto accepted = h.accept_next();
  test::RawTlsClient raw(h.port());
  ASSERT_EQ(raw.handshake(), "");
  ASSERT_TRUE(raw.write(test::upgrade_request("/ws", h.port())));
  ASSERT_THAT(raw.read_until("\r\n\r\n"), StartsWith("HTTP/1.1 101"));
  auto conn = accepted.get();
  ASSERT_TRUE(conn && *conn);
  const std::string text = R"({"id":"m","type":"health.get","v":1,"payload":{}})";
  ASSERT_TRUE(raw.write(test::raw_frame(0x1, text, true)));
  auto masked = h.io.run((*conn)->next());
  ASSERT_TRUE(masked);
  ASSERT_TRUE(std::holds_alternative<Inbound::Control>(masked->item));
  ASSERT_TRUE(raw.write(test::raw_frame(0x1, text, false)));
  // The PC answers with Close 1002 (protocol error) and waits for the TLS
  // session to end before the read fails.
  auto pending = h.io.start((*conn)->next());
  const std::string close_1002("\x88\x02\x03\xea", 4);
  EXPECT_THAT(raw.read_until(close_1002), ::testing::HasSubstr(close_1002));
  raw.close_tcp();
  auto unmasked = pending.get();
  ASSERT_TRUE(unmasked);
  EXPECT_TRUE(std::holds_alternative<Inbound::Closed>(unmasked->item));
}

TEST_F(ConnTest, QueuedMessagesGoOutInOrderWithTheirKinds) {
  auto sender = conn().sender();
  auto produce = [](WsSender s) -> asio::awaitable<bool> {
    // GCC 12 cannot keep a braced list alive across co_await; build the bytes first.
    common::Bytes two{1, 2, 3};
    std::string one = "first";
    std::string three = "third";
    auto first = co_await s.push_control(std::move(one));
    auto second = co_await s.send_binary(std::move(two));
    auto third = co_await s.push_control(std::move(three));
    co_return first && second && third;
  };
  ASSERT_TRUE(*h.io.run(produce(sender)));
  const auto a = receive();
  const auto b = receive();
  const auto c = receive();
  EXPECT_EQ(a.kind, Received::Kind::Text);
  EXPECT_EQ(a.data, "first");
  EXPECT_EQ(b.kind, Received::Kind::Binary);
  EXPECT_EQ(b.bytes, (common::Bytes{1, 2, 3}));
  EXPECT_EQ(c.data, "third");
}

TEST_F(ConnTest, CloseQueuedBehindManyMessagesIsSentLast) {
  auto produce = [](WsSender s) -> asio::awaitable<bool> {
    for (int i = 0; i < 200; ++i)
      if (!co_await s.push_control("m" + std::to_string(i))) co_return false;
    s.close();
    co_return true;
  };
  auto produced = h.io.start(produce(conn().sender()));
  for (int i = 0; i < 200; ++i) {
    auto r = receive();
    ASSERT_EQ(r.data, "m" + std::to_string(i));
  }
  ASSERT_TRUE(produced.get());
  auto last = receive();
  EXPECT_EQ(last.kind, Received::Kind::Close);
  EXPECT_EQ(last.close_code, 0) << "no status code";
}

TEST_F(ConnTest, PeerCloseEndsReadingAndTheWriterThenEveryProducerFails) {
  auto sender = conn().sender();
  auto pending = h.io.start(conn().next());
  ASSERT_TRUE(*h.io.run(client().close()));
  auto in = pending.get();
  ASSERT_TRUE(in);
  EXPECT_TRUE(std::holds_alternative<Inbound::Closed>(in->item));
  ASSERT_TRUE(h.io.run(conn().close()));
  EXPECT_FALSE(sender.alive());
  auto control = h.io.run(sender.push_control("late"));
  auto binary = h.io.run(sender.send_binary(common::Bytes{1}));
  ASSERT_TRUE(control && binary);
  EXPECT_EQ(control->error().full(), "connection is closed");
  EXPECT_EQ(binary->error().full(), "connection is closed");
}

TEST_F(ConnTest, WriterFailureReleasesWaitingProducers) {
  // The peer vanishes while producers wait behind a full queue of control
  // messages; the writer's failure must wake them all with an error.
  auto sender = conn().sender();
  std::vector<test::Pending<std::string>> producers;
  producers.push_back(h.io.start(flood(sender)));
  producers.push_back(h.io.start(flood(sender)));
  // The client reads nothing, so socket buffers and then the queue fill up
  // within milliseconds; the outcome below does not depend on this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  { auto gone = std::move(pair->client); }
  for (auto& p : producers) {
    auto outcome = p.get(std::chrono::milliseconds(20000));
    ASSERT_TRUE(outcome) << "a producer was left waiting";
    EXPECT_EQ(*outcome, "connection is closed");
  }
}

TEST(ConnStall, APeerThatTakesNoDataIsDroppedAfterTheLimitAnIdleOneIsNot) {
  constexpr auto kLimit = std::chrono::milliseconds(1000);
  Harness h(ConnOptions{kLimit});
  auto pair = h.connect();
  ASSERT_TRUE(pair);
  auto sender = pair->conn.sender();

  // A write that finished long ago is no stall: the idle connection stays.
  ASSERT_TRUE(*h.io.run(sender.push_control("hello")));
  auto hello = h.io.run(pair->client.receive());
  ASSERT_TRUE(hello && *hello);
  std::this_thread::sleep_for(kLimit + std::chrono::milliseconds(500));
  EXPECT_TRUE(sender.alive());

  // The client stops reading: once the socket buffers are full, the writer
  // waits on the peer, and after the limit the connection goes, releasing
  // the producer that waits behind a full queue.
  const auto started = std::chrono::steady_clock::now();
  auto producer = h.io.start(flood(sender));
  auto outcome = producer.get(std::chrono::milliseconds(20000));
  ASSERT_TRUE(outcome) << "the producer was left waiting";
  EXPECT_EQ(*outcome, "connection is closed");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLimit);
  EXPECT_FALSE(sender.alive());
}

TEST_F(ConnTest, DroppingTheConnectionAbortsAtOnce) {
  auto sender = conn().sender();
  { auto dropped = std::move(conn()); }
  EXPECT_FALSE(sender.alive());
  auto pushed = h.io.run(sender.push_control("after drop"));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->error().full(), "connection is closed");
  auto r = h.io.run(client().receive());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r && (*r)->kind != Received::Kind::Close) << "no data after the drop";
}

TEST_F(ConnTest, CloseGivesUpAfterFiveSecondsWithAStalledPeer) {
  // The client never reads again, so the close handshake cannot finish.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.io.run(conn().close(), std::chrono::seconds(15)));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_FALSE(conn().sender().alive());
  auto again = h.io.run(conn().close());  // the writer is gone: returns at once
  EXPECT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<Inbound::Closed>(next().item));
}

}  // namespace
}  // namespace tovik::transport
