#include "proto/messages.hpp"

#include <gtest/gtest.h>

#include "proto/events.hpp"

namespace tovik::proto {
namespace {

JsonValue parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

template <class T>
std::string decode_error(std::string_view text) {
  auto r = from_json<T>(parse(text));
  return r ? std::string("<decoded>") : r.error().message;
}

constexpr std::string_view kId = "00112233-4455-6677-8899-aabbccddeeff";

TEST(RequestDecode, OptionalMembersMayBeAbsentOrNull) {
  auto absent = from_json<SessionCreateReq>(parse(R"({"projectPath":"/p","shellId":"bash","rows":24,"cols":80})"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->label);
  auto null = from_json<SessionCreateReq>(
      parse(R"({"projectPath":"/p","label":null,"shellId":"bash","rows":24,"cols":80,"other":true})"));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->label);
  auto set = from_json<SessionCreateReq>(parse(R"({"projectPath":"/p","label":"x","shellId":"b","rows":0,"cols":0})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->label, "x");

  auto roots = from_json<FoldersListReq>(parse(R"({"showHidden":false})"));
  ASSERT_TRUE(roots);
  EXPECT_FALSE(roots->parent_path);
  EXPECT_FALSE(roots->cursor);
}

TEST(RequestDecode, RefusesWhatTheCatalogueForbids) {
  const std::string id(kId);
  const std::pair<std::string, std::string> cases[] = {
      {decode_error<SessionCreateReq>(R"({"projectPath":"/p","rows":1,"cols":1})"), "missing field `shellId`"},
      // The first missing member in declaration order is named.
      {decode_error<SessionCreateReq>(R"({"rows":1})"), "missing field `projectPath`"},
      {decode_error<ResizeReq>(R"({"sessionId":")" + id + R"(","generation":1,"rows":70000,"cols":1})"),
       "invalid value: integer `70000`, expected u16"},
      {decode_error<ResizeReq>(R"({"sessionId":")" + id + R"(","generation":-1,"rows":1,"cols":1})"),
       "invalid value: integer `-1`, expected u64"},
      {decode_error<ResizeReq>(R"({"sessionId":")" + id + R"(","generation":1.5,"rows":1,"cols":1})"),
       "invalid type: floating point `1.5`, expected u64"},
      {decode_error<ResizeReq>(R"({"sessionId":")" + id + R"(","generation":18446744073709551616,"rows":1,"cols":1})"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {decode_error<ResizeReq>(R"({"sessionId":"nope","generation":1,"rows":1,"cols":1})"),
       "invalid value: string \"nope\", expected a UUID"},
      {decode_error<SessionDetachReq>(R"({"sessionId":")" + id + R"(","generation":1,"lastAckSeq":0,"reason":"User"})"),
       "unknown variant `User`, expected `user`, `background` or `network`"},
      {decode_error<SessionDetachReq>(R"({"sessionId":")" + id + R"(","generation":1,"lastAckSeq":0,"reason":"idle"})"),
       "unknown variant `idle`, expected `user`, `background` or `network`"},
      {decode_error<SessionDetachReq>(R"({"sessionId":")" + id + R"(","generation":1,"lastAckSeq":0})"),
       "missing field `reason`"},
      {decode_error<SessionAttachReq>(R"({"sessionId":")" + id +
                                      R"(","generation":1,"lastAckSeq":0,"clientStateValid":1,"wantInputLease":true,"rows":1,"cols":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {decode_error<FoldersListReq>(R"({"showHidden":true,"cursor":5})"), "invalid type: integer `5`, expected a string"},
      {decode_error<DeviceRevokeReq>("[]"), "invalid type: sequence, expected an object"},
      {decode_error<PairRequest>(R"({"token":"t","devicePublicKeySpki":"k"})"), "missing field `deviceName`"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(RequestDecode, UuidsAreReadInEitherCaseAndU64InFullRange) {
  auto r = from_json<SessionAttachReq>(parse(
      R"({"sessionId":"00112233-4455-6677-8899-AABBCCDDEEFF","generation":18446744073709551615,"lastAckSeq":0,)"
      R"("clientStateValid":false,"wantInputLease":true,"rows":65535,"cols":0})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session_id.to_string(), kId);
  EXPECT_EQ(r->generation, UINT64_MAX);
  EXPECT_EQ(r->rows, 65535);
}

ShellInfo bash() { return {"bash", "bash", "/bin/bash", "5.2.15", true, ShellKind::Posix}; }

TEST(ResultEncode, OptionalMembersAreNullAndKeysAscend) {
  SessionSummary s{*common::Uuid::parse(kId), 3, "/home/me", std::nullopt, bash(), SessionState::Running, false,
                   std::nullopt, 0, 1700000000000, std::nullopt};
  EXPECT_EQ(write_json(to_json(s)),
            R"({"attached":false,"exitStatus":null,"generation":3,"inputLeaseOwner":null,"label":null,)"
            R"("outputCursor":0,"projectPath":"/home/me","sessionId":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("shell":{"available":true,"exePath":"/bin/bash","id":"bash","kind":"posix","name":"bash",)"
            R"("version":"5.2.15"},"startedAt":1700000000000,"state":"running"})");
}

TEST(ResultEncode, AttachResultInBothResumeModes) {
  SessionAttachResult replay{*common::Uuid::parse(kId), 2, true, *common::Uuid::parse(kId), ReplayResume{5, 4},
                             std::nullopt};
  EXPECT_EQ(write_json(to_json(replay)),
            R"({"gap":null,"generation":2,"inputLeaseGranted":true,"inputLeaseOwner":")" + std::string(kId) +
                R"(","resume":{"fromSeq":5,"mode":"replay","toSeq":4},"sessionId":")" + std::string(kId) + R"("})");

  TerminalSnapshot snap;
  snap.rows = 1;
  snap.cols = 2;
  snap.screen = {SnapshotLine{{SnapshotSpan{"hi", 256, 1, true, false, false, false}}}};
  SessionAttachResult snapshot{*common::Uuid::parse(kId), 2, false, std::nullopt, SnapshotResume{snap, 10, 3},
                               OutputGapInfo{7}};
  const std::string text = write_json(to_json(snapshot));
  EXPECT_NE(text.find(R"("gap":{"droppedBeforeSeq":7})"), std::string::npos);
  EXPECT_NE(text.find(R"("resume":{"fromSeq":10,"mode":"snapshot","snapshot":{"altScreen":null,)"
                      R"("cols":2,"cursor":{"visible":true,"x":0,"y":0},"format":"vt-json",)"
                      R"("modes":{"altScreen":false,"appCursorKeys":false,"bracketedPaste":false,"wraparound":true},)"
                      R"("rows":1,"screen":[{"spans":[{"bg":1,"bold":true,"fg":256,"inverse":false,)"
                      R"("italic":false,"text":"hi","underline":false}]}],"version":1},"toSeq":3})"),
            std::string::npos)
      << text;

  // What the PC writes, the client library reads back.
  auto back = from_json<SessionAttachResult>(parse(text));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(std::holds_alternative<SnapshotResume>(back->resume));
  EXPECT_EQ(std::get<SnapshotResume>(back->resume).snapshot, snap);
  EXPECT_EQ(back->gap->dropped_before_seq, 7u);
  EXPECT_EQ(decode_error<ResumeMode>(R"({"mode":"rewind"})"), "unknown variant `rewind`, expected `replay` or `snapshot`");
}

TEST(ResultEncode, CapabilitiesCarryFixedLimitsAndModes) {
  CapabilitiesResult caps;
  caps.limits.max_sessions = 8;
  const std::string text = write_json(to_json(caps));
  EXPECT_NE(text.find(R"("limits":{"folderPageSize":200,"maxSessions":8,"replayBytesPerSession":8388608,)"
                      R"("scrollbackDefaultLines":5000,"totalBufferBytes":67108864})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("terminalModes":["utf8","ansi-color","cursor","erase","alt-screen","bracketed-paste","mouse-basic"])"),
            std::string::npos);
}

}  // namespace
}  // namespace tovik::proto
