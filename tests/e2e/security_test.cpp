// The real binary against what a hostile peer or a stolen moment can do:
// a login that races a revocation, control bytes meant for the local user's
// terminal, a screen size meant to exhaust memory, and code guesses spread
// over many addresses.

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client/phone.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "proto/phrase.hpp"
#include "support/companion.hpp"
#include "support/proc_view.hpp"

namespace tovik::test_support {
namespace {

using transport::test::IoThreads;


class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    CompanionOptions options;
    options.env = {"NO_COLOR=1"};  // so that any escape byte on the console came from outside
    companion = Companion::start(options);
    ASSERT_TRUE(companion);
    ASSERT_TRUE(companion->out().expect("listening for companions")) << companion->out().all();
  }

  proto::Response request(client::Phone& phone, const std::string& type, proto::JsonValue payload = {}) {
    return must(io.run(phone.request(type, std::move(payload))));
  }
  static std::string error_of(const proto::Response& r) {
    return r.error ? std::string(proto::wire_name(r.error->code)) + " " + r.error->message : "<ok>";
  }
  // Opens an offer on the console; its code.
  std::string open_offer() {
    companion->send_line("pair");
    EXPECT_TRUE(companion->out().expect("Pairing code: "));
    const auto line = companion->out().expect("\n").value_or("x\n");
    return line.substr(0, line.size() - 1);
  }

  std::unique_ptr<Companion> companion;
  IoThreads io;
};

TEST_F(Security, ADeviceRevokedBetweenItsHelloAndItsResponseCannotLogIn) {
  auto paired = must(companion->paired_phone(io));
  auto late = must(companion->connect(io));
  const auto hello = request(late, "auth.hello",
                             proto::to_json(proto::AuthHello{paired.device_id.to_string(),
                                                             common::base64_encode(paired.key.spki())}));
  ASSERT_EQ(error_of(hello), "<ok>");
  const auto challenge = must(client::result_of<proto::AuthChallenge>(hello));

  companion->send_line("revoke:" + paired.device_id.to_string());
  ASSERT_TRUE(companion->out().expect("[y/N] "));
  companion->send_line("y");
  auto told = io.run(paired.phone.next_event());
  ASSERT_TRUE(told && *told);
  EXPECT_EQ((*told)->type, proto::event_type::kAccessRevoked);

  auto message = *common::base64_decode(challenge.nonce);
  message.insert(message.end(), companion->pin().begin(), companion->pin().end());
  const auto signature = must(paired.key.sign(message));
  // The login under way was closed with the device, or its answer is refused.
  auto answer = io.run(late.request("auth.response", proto::to_json(proto::AuthResponse{common::base64_encode(signature)})));
  ASSERT_TRUE(answer);
  if (*answer) {
    EXPECT_EQ(error_of(**answer), "ACCESS_REVOKED this device's access was revoked on the PC");
  }
  auto created = io.run(late.request(
      "session.create",
      proto::to_json(proto::SessionCreateReq{companion->roots()[0].string(), "x", "bash", 24, 80})));
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created && !(*created)->error) << "a revoked device ran a request";
  EXPECT_EQ(companion->out().all().find("session created"), std::string::npos);
}

TEST_F(Security, ControlBytesFromTheNetworkReachNeitherTheConsoleNorTheLog) {
  const std::string evil = "\x1b]0;owned\x07\r\x1b[2K\x1b[1;31mFAKE \xc2\x9b" "2J";  // \xc2\x9b: CSI
  // An unknown key with a claimed id full of escapes, and very long.
  auto stranger = must(companion->connect(io));
  auto key = must(client::DeviceKey::generate());
  const auto refused = request(stranger, "auth.hello",
                               proto::to_json(proto::AuthHello{evil + std::string(60 * 1024, 'A'),
                                                               common::base64_encode(key.spki())}));
  EXPECT_EQ(error_of(refused), "ACCESS_REVOKED unknown device key; pair this device first");
  ASSERT_TRUE(companion->out().expect("auth rejected: unknown device key"));

  // A device name made to look like something else in the approval question.
  const std::string code = open_offer();
  auto phone = must(companion->connect(io));
  auto pending = must(io.run(phone.request_pairing(code, "Pixel" + evil, key)));
  ASSERT_TRUE(companion->out().expect("[y/N] "));
  companion->send_line("n");
  ASSERT_TRUE(companion->out().expect("pairing decision from local user"));

  const auto log_file = slurp(companion->app_folder() / "logs" / "tovik-companion.log").value_or("");
  for (const auto& [where, text] : {std::pair<std::string, std::string>{"console", companion->out().all()},
                                    {"errors", companion->err().all()},
                                    {"log file", log_file}}) {
    SCOPED_TRACE(where);
    for (const char raw : {'\x1b', '\x07', '\r', '\x9b'})
      EXPECT_EQ(text.find(raw), std::string::npos) << "a raw byte " << static_cast<int>(static_cast<unsigned char>(raw));
  }
  EXPECT_NE(log_file.find("\\x1b]0;owned\\x07"), std::string::npos) << "escaped, so the record still says what came";
  // The claimed id is cut, not written whole.
  EXPECT_LT(log_file.size(), 16u * 1024);
  EXPECT_NE(companion->out().all().find("“Pixel\uFFFD]0;owned\uFFFD\uFFFD\uFFFD[2K"), std::string::npos)
      << companion->out().all();
}

TEST_F(Security, AnEnormousTerminalSizeCostsNoMemory) {
  auto paired = must(companion->paired_phone(io));
  auto& phone = paired.phone;
  const auto s = must(client::result_of<proto::SessionCreateResult>(request(
      phone, "session.create",
      proto::to_json(proto::SessionCreateReq{companion->roots()[0].string(), "big", "bash", 24, 80}))));
  must(client::result_of<proto::SessionAttachResult>(request(
      phone, "session.attach", proto::to_json(proto::SessionAttachReq{s.session_id, s.generation, 0, true, true, 24, 80}))));
  const long before = rss_kib(companion->pid());
  EXPECT_EQ(error_of(request(phone, "terminal.resize",
                             proto::to_json(proto::ResizeReq{s.session_id, s.generation, 8000, 8000}))),
            "<ok>");
  must(io.run(phone.send_binary(
      proto::frame::encode_input(s.session_id, s.generation, common::as_bytes("stty size; echo done-$((40+2))\n")))));
  std::string text;
  while (text.find("done-42") == std::string::npos) {
    auto frame = io.run(phone.next_binary());
    ASSERT_TRUE(frame && *frame);
    const auto out = std::get<proto::frame::Output>(*proto::frame::decode(**frame));
    text.append(out.bytes.begin(), out.bytes.end());
  }
  EXPECT_NE(text.find("500 500"), std::string::npos) << text;
  const long after = rss_kib(companion->pid());
  std::printf("measure: an 8000 x 8000 resize: server RSS %ld -> %ld KiB\n", before, after);
  if (kMemoryBoundsHold) {
    EXPECT_LT(after - before, 8 * 1024) << "a 500 x 500 screen is the most a phone can ask for";
  }
  EXPECT_EQ(error_of(request(phone, "health.get")), "<ok>");
}

TEST_F(Security, TwentyWrongCodesFromTwentyAddressesWithdrawTheOffer) {
  const std::string code = open_offer();
  auto key = must(client::DeviceKey::generate());
  std::string wrong = code;
  wrong[0] = code[0] == 'Z' ? 'Y' : 'Z';
  for (int i = 1; i <= 21; ++i) {
    auto options = companion->client_options();
    options.local_address = "127.0.1." + std::to_string(i);
    auto phone = must(io.run(client::Phone::connect(io.executor(), options)));
    auto sent = io.run(phone.request_pairing(i == 21 ? code : wrong, "guesser", key));
    ASSERT_TRUE(sent);
    auto& pending = *sent;
    ASSERT_FALSE(pending) << "guess " << i;
    const std::string want = i <= 20 ? "PAIRING_EXPIRED: invalid or expired pairing token"
                                     : "PAIRING_EXPIRED: no active pairing offer (expired or never opened)";
    EXPECT_NE(pending.error().full().find(want), std::string::npos) << i << ": " << pending.error().full();
  }
  EXPECT_TRUE(companion->out().expect("pairing offer withdrawn after too many wrong codes"));
}

TEST_F(Security, TheApprovalQuestionShowsBothKeys) {
  const std::string code = open_offer();
  auto key = must(client::DeviceKey::generate());
  auto phone = must(companion->connect(io));
  auto pending = must(io.run(phone.request_pairing(code, "Pixel", key)));
  const auto asked = companion->out().expect("[y/N] ");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->find(pending.verification_phrase), std::string::npos);
  EXPECT_NE(asked->find("Its key:       " + proto::key_fingerprint(key.spki())), std::string::npos) << *asked;
  EXPECT_NE(asked->find("This PC's key: " + proto::fingerprint_of_digest(companion->pin())), std::string::npos)
      << *asked;
  companion->send_line("n");
}

}  // namespace
}  // namespace tovik::test_support
