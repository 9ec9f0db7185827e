#include "phone_server/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>

#include "phone_server/replies.hpp"
#include "phone_server/requests.hpp"
#include "proto/messages.hpp"

namespace tovik::phone_server {
namespace {

using proto::Envelope;
using proto::ErrorCode;
using proto::Response;

// In-memory records behind the store's two operations; either may be made to fail.
class MemoryRecords : public IdempotencyRecords {
 public:
  common::Res<std::optional<std::string>> idempotent_get(std::string_view id) override {
    if (fail_get) return common::fail(common::Error("database is locked"));
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  common::Res<void> idempotent_put(std::string_view id, std::string_view text) override {
    if (fail_put) return common::fail(common::Error("disk full"));
    rows[std::string(id)] = std::string(text);
    return {};
  }
  std::map<std::string, std::string> rows;
  bool fail_get = false;
  bool fail_put = false;
};

class RecordingSender : public OutboundSender {
 public:
  asio::awaitable<common::Res<void>> push_control(std::string text) override {
    if (closed) co_return common::fail(common::Error("connection closed"));
    sent.push_back(std::move(text));
    co_return common::Res<void>{};
  }
  common::Res<bool> try_send_binary(std::vector<std::uint8_t>) override { return true; }
  asio::awaitable<common::Res<void>> send_binary_in_turn(std::vector<std::uint8_t>) override {
    co_return common::Res<void>{};
  }
  std::vector<std::string> sent;
  bool closed = false;
};

struct EchoReq {
  std::uint16_t n = 0;
  static constexpr auto json_fields() { return std::tuple{proto::field("n", &EchoReq::n)}; }
};
struct EchoResult {
  std::uint32_t twice = 0;
  static constexpr auto json_fields() { return std::tuple{proto::field("twice", &EchoResult::twice)}; }
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Every row counts its calls; n = 13 fails with a service error.
    auto echo = [this](const Envelope& env, ConnContext&) -> asio::awaitable<std::optional<Response>> {
      ++calls[env.type];
      co_return handle<EchoReq>(env, [](EchoReq req) -> common::Result<EchoResult, proto::ProtoError> {
        if (req.n == 13) return common::fail(proto::ProtoError{ErrorCode::SessionNotFound, "session 13 not found"});
        return EchoResult{2u * req.n};
      });
    };
    constexpr auto kServed = WhilePaused::Served;
    constexpr auto kRefused = WhilePaused::Refused;
    constexpr auto kRunAgain = OnRepeat::RunAgain;
    constexpr auto kReplay = OnRepeat::ReplayFirstAnswer;
    const std::vector<std::tuple<const char*, WhilePaused, OnRepeat>> rows{
        {"health.get", kServed, kRunAgain},        {"session.end", kRefused, kReplay},
        {"session.list", kRefused, kRunAgain},     {"session.interrupt", kRefused, kRunAgain},
        {"folders.list", kRefused, kRunAgain},     {"terminal.resize", kRefused, kRunAgain},
        {"device.revoke", kServed, kReplay},       {"session.detach", kRefused, kReplay},
    };
    for (const auto& [type, while_paused, on_repeat] : rows) table.add({type, while_paused, on_repeat, echo});
    // A handler that answers by itself, as session.attach does.
    table.add({"session.attach", kRefused, kRunAgain,
               [this](const Envelope& env, ConnContext& c) -> asio::awaitable<std::optional<Response>> {
                 ++calls[env.type];
                 co_await send(Response::ok(env.id, env.type, EchoResult{1}), *c.sender);
                 co_return std::nullopt;
               }});
  }

  std::vector<std::string> route_text(std::string_view text) {
    auto env = Envelope::decode(text);
    EXPECT_TRUE(env) << text;
    const std::size_t before = sender.sent.size();
    asio::io_context io;
    asio::co_spawn(io, route(deps, conn, *env), asio::detached);
    io.run();
    return {sender.sent.begin() + static_cast<std::ptrdiff_t>(before), sender.sent.end()};
  }

  static std::string req(std::string_view id, std::string_view type, std::string_view payload = R"({"n":2})") {
    return R"({"id":")" + std::string(id) + R"(","type":")" + std::string(type) + R"(","v":1,"payload":)" +
           std::string(payload) + "}";
  }

  RequestTable table;
  MemoryRecords records;
  std::shared_ptr<RecordingSender> sender_ptr = std::make_shared<RecordingSender>();
  RecordingSender& sender = *sender_ptr;
  std::atomic<bool> paused{false};
  RouterDeps deps{table, records, paused};
  ConnContext conn{common::Uuid::new_v4(), sender_ptr};
  std::map<std::string, int> calls;
};

TEST_F(RouterTest, AnswersThroughTheHandler) {
  EXPECT_EQ(route_text(req("a", "health.get")),
            std::vector<std::string>{R"({"id":"a","type":"health.get.response","v":1,"result":{"twice":4}})"});
  EXPECT_EQ(route_text(req("b", "health.get", R"({"n":13})")),
            std::vector<std::string>{
                R"({"id":"b","type":"health.get.response","v":1,"error":{"code":"SESSION_NOT_FOUND","message":"session 13 not found"}})"});
}

TEST_F(RouterTest, UnknownTypesAreMatchedExactly) {
  for (std::string_view type : {"Health.get", "health.GET", "auth.hello", "pair.request", ""}) {
    const auto out = route_text(req("u", type));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], R"({"id":"u","type":")" + std::string(type) +
                          R"(.response","v":1,"error":{"code":"INTERNAL","message":"unknown message type ')" +
                          std::string(type) + R"('"}})");
  }
}

TEST_F(RouterTest, MalformedPayloadNamesTypeAndFault) {
  const auto out = route_text(req("m", "session.detach", R"({"sessionId":"x"})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0],
            R"({"id":"m","type":"session.detach.response","v":1,"error":{"code":"INTERNAL","message":"invalid session.detach payload: missing field `n`"}})");
  EXPECT_NE(route_text(req("m2", "health.get", R"({"n":70000})"))[0].find(
                "invalid health.get payload: invalid value: integer `70000`, expected u16"),
            std::string::npos);
}

TEST_F(RouterTest, IdempotentTypesReplayTheFirstAnswerEvenAnError) {
  const auto first = route_text(req("e1", "session.end", R"({"n":13})"));
  const auto again = route_text(req("e1", "session.end", R"({"n":1})"));
  EXPECT_EQ(again, first);
  EXPECT_EQ(calls["session.end"], 1);
  // The key is the id alone: another idempotent type reusing it gets the same text.
  EXPECT_EQ(route_text(req("e1", "device.revoke")), first);
  EXPECT_EQ(calls["device.revoke"], 0);
}

TEST_F(RouterTest, OtherTypesRunAgain) {
  route_text(req("r", "session.interrupt"));
  route_text(req("r", "session.interrupt"));
  route_text(req("f", "folders.list"));
  route_text(req("f", "folders.list"));
  EXPECT_EQ(calls["session.interrupt"], 2);
  EXPECT_EQ(calls["folders.list"], 2);
  EXPECT_TRUE(records.rows.empty());
}

// A type the table does not know is refused while paused when its family
// (session, folders) is, and answered as unknown otherwise.
TEST_F(RouterTest, UnknownTypesFollowTheirFamilyThroughThePauseGate) {
  paused = true;
  EXPECT_NE(route_text(req("u1", "session.bogus"))[0].find("Remote access is paused on the PC"), std::string::npos);
  EXPECT_NE(route_text(req("u2", "folders.bogus"))[0].find("Remote access is paused on the PC"), std::string::npos);
  EXPECT_NE(route_text(req("u3", "terminal.bogus"))[0].find("unknown message type 'terminal.bogus'"),
            std::string::npos);
}

TEST_F(RouterTest, PauseGateComesBeforeReplay) {
  route_text(req("end", "session.end"));
  route_text(req("rev", "device.revoke"));
  paused = true;
  const std::string paused_error = R"(","v":1,"error":{"code":"ACCESS_REVOKED","message":"Remote access is paused on the PC"}})";
  for (std::string_view type : {"session.list", "folders.list", "terminal.resize", "session.end", "session.attach"}) {
    const std::string id = type == "session.end" ? "end" : "p";
    EXPECT_EQ(route_text(req(id, type)),
              std::vector<std::string>{R"({"id":")" + id + R"(","type":")" + std::string(type) + ".response" + paused_error});
  }
  EXPECT_EQ(calls["session.end"], 1);
  EXPECT_EQ(route_text(req("h", "health.get")).size(), 1u);
  EXPECT_EQ(calls["health.get"], 1);
  // device.revoke passes the gate, so its record is replayed.
  EXPECT_EQ(route_text(req("rev", "device.revoke")), std::vector<std::string>{records.rows["rev"]});
  // Refusals by the gate are not recorded.
  EXPECT_FALSE(records.rows.contains("p"));
}

TEST_F(RouterTest, StoreFailuresDoNotStopTheRequest) {
  records.fail_get = true;
  records.fail_put = true;
  EXPECT_EQ(route_text(req("s", "session.end")).size(), 1u);
  EXPECT_EQ(route_text(req("s", "session.end")).size(), 1u);
  EXPECT_EQ(calls["session.end"], 2);
}

TEST_F(RouterTest, HandlerThatSendsItselfIsNotAnsweredTwice) {
  EXPECT_EQ(route_text(req("at", "session.attach")).size(), 1u);
  EXPECT_EQ(calls["session.attach"], 1);
}

TEST_F(RouterTest, ClosedConnectionDropsTheResponseButKeepsTheEffect) {
  sender.closed = true;
  EXPECT_TRUE(route_text(req("c", "session.end")).empty());
  EXPECT_EQ(calls["session.end"], 1);
  EXPECT_TRUE(records.rows.contains("c"));
}

// The one table: which requests the pause gate refuses and which repeated
// ids get their first answer again.
TEST(RequestTableRows, EachTypeHasItsPausePolicyAndReplayPolicy) {
  Shared shared;  // the handlers are not run here
  const auto table = make_request_table(shared);
  const std::vector<std::tuple<std::string_view, WhilePaused, OnRepeat>> want{
      {"health.get", WhilePaused::Served, OnRepeat::RunAgain},
      {"capabilities.get", WhilePaused::Served, OnRepeat::RunAgain},
      {"session.list", WhilePaused::Refused, OnRepeat::RunAgain},
      {"session.create", WhilePaused::Refused, OnRepeat::ReplayFirstAnswer},
      {"session.attach", WhilePaused::Refused, OnRepeat::RunAgain},
      {"session.detach", WhilePaused::Refused, OnRepeat::ReplayFirstAnswer},
      {"session.takeover", WhilePaused::Refused, OnRepeat::ReplayFirstAnswer},
      {"session.interrupt", WhilePaused::Refused, OnRepeat::RunAgain},
      {"session.end", WhilePaused::Refused, OnRepeat::ReplayFirstAnswer},
      {"terminal.resize", WhilePaused::Refused, OnRepeat::RunAgain},
      {"folders.list", WhilePaused::Refused, OnRepeat::RunAgain},
      {"folders.create", WhilePaused::Refused, OnRepeat::RunAgain},
      {"device.revoke", WhilePaused::Served, OnRepeat::ReplayFirstAnswer},
  };
  for (const auto& [type, while_paused, on_repeat] : want) {
    SCOPED_TRACE(type);
    const auto* row = table.find(type);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->while_paused, while_paused);
    EXPECT_EQ(row->on_repeat, on_repeat);
  }
  EXPECT_EQ(table.find("auth.hello"), nullptr) << "logging in is not a request";
}

}  // namespace
}  // namespace tovik::phone_server
