#include "proto/envelope.hpp"

#include <gtest/gtest.h>

#include "proto/events.hpp"

namespace tovik::proto {
namespace {

TEST(ErrorCode, SeventeenWireNamesInFixedOrder) {
  const char* expected[] = {"PC_UNREACHABLE", "PAIRING_EXPIRED", "IDENTITY_CHANGED", "ACCESS_REVOKED",
                            "PATH_NOT_FOUND", "ACCESS_DENIED", "FOLDER_EXISTS", "INVALID_NAME",
                            "UNSUPPORTED_PATH", "SHELL_MISSING", "SESSION_NOT_FOUND", "SESSION_ENDED",
                            "SESSION_LIMIT_REACHED", "OUTPUT_GAP", "VERSION_UNSUPPORTED", "RATE_LIMITED",
                            "INTERNAL"};
  for (int i = 0; i < 17; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(wire_name(code), expected[i]);
    EXPECT_EQ(error_code_from_wire(expected[i]), code);
  }
  EXPECT_FALSE(error_code_from_wire("internal"));
  EXPECT_EQ((ProtoError{ErrorCode::RateLimited, "too many requests"}.display()), "RATE_LIMITED: too many requests");
}

TEST(EnvelopeDecode, AcceptsMemberOrderExtrasAndSurroundingBlanks) {
  for (std::string_view text : {
           R"({"id":"a","type":"health.get","v":1,"payload":{}})",
           R"({"payload":null,"v":1,"type":"health.get","id":"a"})",
           " \n\t{\"id\":\"a\",\"type\":\"health.get\",\"v\":1,\"payload\":{},\"extra\":[1,{\"x\":2}]} \r\n",
       }) {
    auto env = Envelope::decode(text);
    ASSERT_TRUE(env) << text << " -> " << env.error().message;
    EXPECT_EQ(env->id, "a");
    EXPECT_EQ(env->type, "health.get");
    EXPECT_EQ(env->v, 1u);
  }
  auto empty_id = Envelope::decode(R"({"id":"","type":"t","v":1,"payload":{}})");
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(empty_id->id, "");
}

struct BadEnvelope {
  std::string_view text;
  ErrorCode code;
  std::string_view message_contains;
};

TEST(EnvelopeDecode, RefusesMalformedEnvelopes) {
  const BadEnvelope cases[] = {
      {R"({"id":"a","type":"health.get","v":2,"payload":{}})", ErrorCode::VersionUnsupported,
       "unsupported protocol version 2"},
      {R"({"id":"a","type":"health.get","v":0,"payload":{}})", ErrorCode::VersionUnsupported,
       "unsupported protocol version 0"},
      {R"({"id":"a","type":"health.get","v":1})", ErrorCode::Internal, "missing field `payload` at line 1 column 36"},
      // The first missing member in the order id, type, v, payload is named.
      {R"({"v":1})", ErrorCode::Internal, "missing field `id`"},
      {R"({"id":"a","v":1})", ErrorCode::Internal, "missing field `type`"},
      {R"({"id":"a","id":"b","type":"t","v":1,"payload":{}})", ErrorCode::Internal,
       "invalid control message: Duplicate key: 'id' at line 1 column 11"},
      {R"({"id":"a","type":"t","v":1,"payload":{"x":1,"x":2}})", ErrorCode::Internal, "'x'"},
      {R"({"id":"a","type":"t","v":1.0,"payload":{}})", ErrorCode::Internal, "floating point `1.0`, expected u32"},
      {R"({"id":"a","type":"t","v":-1,"payload":{}})", ErrorCode::Internal, "integer `-1`, expected u32"},
      {R"({"id":"a","type":"t","v":"1","payload":{}})", ErrorCode::Internal, "string \"1\", expected u32"},
      {R"({"id":"a","type":"t","v":4294967297,"payload":{}})", ErrorCode::Internal, "expected u32"},
      {R"({"id":7,"type":"t","v":1,"payload":{}})", ErrorCode::Internal, "integer `7`, expected a string"},
      {R"({"id":"a","type":"t","v":1,"payload":{}} x)", ErrorCode::Internal, "line 1 column"},
      {R"({"id":"a","type":"t","v":1,"payload":{}}{})", ErrorCode::Internal, "invalid control message: "},
      {R"([1,2])", ErrorCode::Internal, "invalid type: sequence, expected an object"},
      {"not json", ErrorCode::Internal,
       "invalid control message: Syntax error: value, object or array expected at line 1 column 1"},
      {"", ErrorCode::Internal, "invalid control message: "},
      {"{\"id\":\"a\",\n\"type\":\"t\",\n\"v\":1,\n \"v\":1,\"payload\":{}}", ErrorCode::Internal, "line 4 column"},
      {R"({"id":"a","type":"t","v":1,"payload":{}} // note)", ErrorCode::Internal, "invalid control message: "},
  };
  for (const auto& c : cases) {
    auto env = Envelope::decode(c.text);
    ASSERT_FALSE(env) << c.text;
    EXPECT_EQ(env.error().code, c.code) << c.text;
    EXPECT_NE(env.error().message.find(c.message_contains), std::string::npos)
        << c.text << " -> " << env.error().message;
    if (c.code == ErrorCode::Internal) {
      EXPECT_TRUE(env.error().message.starts_with("invalid control message: "));
    }
  }
}

TEST(EnvelopeDecode, RefusesDeepNestingWithoutCrashing) {
  std::string text = R"({"id":"a","type":"t","v":1,"payload":)" + std::string(100000, '[') + "]}";
  auto env = Envelope::decode(text);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().code, ErrorCode::Internal);
}

TEST(Response, UndecodableTextsAreAnsweredWithWhatCanBeRead) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"[1,2]", R"({"id":"unknown","type":"unknown.response","v":1,"error":{"code":"INTERNAL","message":"m"}})"},
      {"garbage", R"({"id":"unknown","type":"unknown.response","v":1,"error":{"code":"INTERNAL","message":"m"}})"},
      {R"({"id":5,"type":["x"]})",
       R"({"id":"unknown","type":"unknown.response","v":1,"error":{"code":"INTERNAL","message":"m"}})"},
      {R"({"id":"q7","type":"session.end","v":9})",
       R"({"id":"q7","type":"session.end.response","v":1,"error":{"code":"INTERNAL","message":"m"}})"},
      {R"({"id":"d","id":"e","type":"x","v":1,"payload":{}})",
       R"({"id":"e","type":"x.response","v":1,"error":{"code":"INTERNAL","message":"m"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Response::for_undecodable(c.text, {ErrorCode::Internal, "m"}).encode(), c.expected) << c.text;

  const std::string v9 = R"({"id":"q7","type":"session.end","v":9,"payload":{}})";
  auto env = Envelope::decode(v9);
  ASSERT_FALSE(env);
  EXPECT_EQ(Response::for_undecodable(v9, env.error()).encode(),
            R"({"id":"q7","type":"session.end.response","v":1,"error":{"code":"VERSION_UNSUPPORTED","message":"unsupported protocol version 9"}})");
}

TEST(Response, OkAndErrCarryExactlyOneOfResultAndError) {
  EXPECT_EQ(Response::ok("r1", "device.revoke", DeviceRevokeResult{}).encode(),
            R"({"id":"r1","type":"device.revoke.response","v":1,"result":{"revoked":true}})");
  EXPECT_EQ(Response::err("", "session.end", ErrorCode::SessionNotFound, "session x not found").encode(),
            R"({"id":"","type":"session.end.response","v":1,"error":{"code":"SESSION_NOT_FOUND","message":"session x not found"}})");
  // Strings are escaped, non-ASCII passes through as UTF-8.
  EXPECT_EQ(Response::err("\"q\"\n", "t", ErrorCode::Internal, "caf\xc3\xa9 \x01").encode(),
            "{\"id\":\"\\\"q\\\"\\n\",\"type\":\"t.response\",\"v\":1,\"error\":{\"code\":\"INTERNAL\","
            "\"message\":\"caf\xc3\xa9 \\u0001\"}}");
}

TEST(Envelope, EventsHaveFreshV4IdsAndKeepEmptyObjects) {
  auto a = Envelope::make(std::string(event_type::kAccessRevoked), EmptyEvent{});
  auto b = Envelope::make(std::string(event_type::kAccessRevoked), EmptyEvent{});
  EXPECT_NE(a.id, b.id);
  ASSERT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_EQ(a.encode(), R"({"id":")" + a.id + R"(","type":"event.access.revoked","v":1,"payload":{}})");

  auto decoded = Envelope::decode(a.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, a.id);
  EXPECT_TRUE(decoded->payload.isObject());
}

TEST(Envelope, PayloadObjectsAreWrittenInAscendingKeyOrder) {
  auto state = Envelope::make("event.session.state",
                              SessionStateEvent{*common::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"),
                                                SessionState::Running, std::nullopt});
  EXPECT_EQ(state.encode().substr(state.encode().find("\"payload\"")),
            R"("payload":{"exitStatus":null,"sessionId":"00112233-4455-6677-8899-aabbccddeeff","state":"running"}})");
}

TEST(Envelope, WrittenPayloadsReadBackToTheSameText) {
  for (const char* number : {"-.0", "-0.0", "0.0", "1.5", "-2", "1e300", "12345678901234567890"}) {
    SCOPED_TRACE(number);
    const std::string text = std::string(R"({"id":"a","type":"t","v":1,"payload":{"n":)") + number + "}}";
    auto first = Envelope::decode(text);
    ASSERT_TRUE(first) << first.error().message;
    const std::string written = first->encode();
    auto again = Envelope::decode(written);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->encode(), written);
  }
}

}  // namespace
}  // namespace tovik::proto
