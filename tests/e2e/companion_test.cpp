// The real binary in a temporary HOME, driven through its console and by a
// client that pairs the way a phone does.

#include <signal.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "client/phone.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "support/companion.hpp"
#include "support/proc_view.hpp"

namespace tovik::test_support {
namespace {

using transport::test::IoThreads;

std::string error_of(const proto::Response& r) {
  return r.error ? std::string(proto::wire_name(r.error->code)) + " " + r.error->message : "<ok>";
}

class CompanionE2E : public ::testing::Test {
 protected:
  proto::Response request(client::Phone& phone, const std::string& type, proto::JsonValue payload = {}) {
    return must(io.run(phone.request(type, std::move(payload))));
  }

  // Output of the session until `marker` shows up; the text and the last sequence number.
  std::pair<std::string, std::uint64_t> output_until(client::Phone& phone, std::string_view marker,
                                                     std::uint64_t after = 0) {
    std::string text;
    std::uint64_t last = after;
    while (text.find(marker) == std::string::npos) {
      auto frame = io.run(phone.next_binary());
      if (!frame || !*frame) break;
      auto decoded = proto::frame::decode(**frame);
      if (!decoded) break;
      const auto& out = std::get<proto::frame::Output>(*decoded);
      EXPECT_GT(out.seq, last);
      last = out.seq;
      text.append(out.bytes.begin(), out.bytes.end());
    }
    return {text, last};
  }

  // Asks health.get, which the pause gate lets through, until it reports `paused`.
  bool paused_becomes(client::Phone& phone, bool paused) {
    for (int i = 0; i < 20; ++i) {
      auto health = client::result_of<proto::HealthResult>(request(phone, "health.get"));
      if (health && health->remote_access_paused == paused) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static int number_after(const std::string& text, const std::string& prefix) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(prefix + "([0-9]+)"))) return 0;
    return std::stoi(m[1]);
  }

  IoThreads io;
};

TEST_F(CompanionE2E, PairDriveReconnectPauseRevokeAndQuitFromTheConsole) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions")) << companion->out().all();

  auto paired = must(companion->paired_phone(io));
  auto& phone = paired.phone;

  // A bash session in the approved root, attached with the input lease.
  auto created = must(client::result_of<proto::SessionCreateResult>(
      request(phone, "session.create",
              proto::to_json(proto::SessionCreateReq{companion->roots()[0].string(), "e2e", "bash", 24, 80}))));
  auto attached = must(client::result_of<proto::SessionAttachResult>(
      request(phone, "session.attach",
              proto::to_json(proto::SessionAttachReq{created.session_id, created.generation, 0, true, true, 24, 80}))));
  ASSERT_TRUE(attached.input_lease_granted);
  must(io.run(phone.send_binary(proto::frame::encode_input(
      created.session_id, created.generation,
      common::as_bytes("sleep 300 & echo kid-$! shell-$$ pwd-$(pwd) e2e-$((6*7))\n")))));
  auto [first, seen] = output_until(phone, "e2e-42");
  ASSERT_NE(first.find("e2e-42"), std::string::npos) << first;
  EXPECT_NE(first.find("pwd-" + companion->roots()[0].string()), std::string::npos);
  const int shell_pid = number_after(first, "shell-");
  const int kid_pid = number_after(first, "kid-");
  ASSERT_GT(shell_pid, 0);
  ASSERT_GT(kid_pid, 0);

  // Output made while nobody is connected comes back by replay, and nothing seen before.
  must(io.run(phone.send_binary(proto::frame::encode_input(created.session_id, created.generation,
                                                           common::as_bytes("sleep 0.2; echo later-$((40+3))\n")))));
  must(io.run(phone.close()));
  auto again = must(companion->connect(io));
  must(io.run(again.authenticate(paired.device_id, paired.key, companion->pin())));
  auto resumed = must(client::result_of<proto::SessionAttachResult>(request(
      again, "session.attach",
      proto::to_json(proto::SessionAttachReq{created.session_id, created.generation, seen, true, true, 24, 80}))));
  ASSERT_TRUE(std::holds_alternative<proto::ReplayResume>(resumed.resume));
  EXPECT_EQ(std::get<proto::ReplayResume>(resumed.resume).from_seq, seen + 1);
  auto [replayed, last] = output_until(again, "later-43", seen);
  EXPECT_NE(replayed.find("later-43"), std::string::npos) << replayed;
  EXPECT_EQ(replayed.find("e2e-42"), std::string::npos) << replayed;

  // Pause from the console refuses requests; a second toggle lets them through again.
  companion->send_line("pause");
  ASSERT_TRUE(paused_becomes(again, true));
  EXPECT_EQ(error_of(request(again, "session.list")), "ACCESS_REVOKED Remote access is paused on the PC");
  companion->send_line("pause");
  ASSERT_TRUE(paused_becomes(again, false));
  EXPECT_EQ(error_of(request(again, "session.list")), "<ok>");

  // Revoking from the console tells the phone and closes its connection.
  companion->send_line("revoke:" + paired.device_id.to_string());
  ASSERT_TRUE(companion->out().expect("[y/N] "));
  companion->send_line("y");
  for (;;) {  // frames may still be queued ahead of the event
    auto event = io.run(again.next_event());
    ASSERT_TRUE(event && *event) << "no revocation event";
    if ((*event)->type == "event.access.revoked") break;
  }
  auto after = io.run(again.next_event());
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_TRUE(again.closed());
  auto refused = must(companion->connect(io));
  auto denied = io.run(refused.authenticate(paired.device_id, paired.key, companion->pin()));
  ASSERT_TRUE(denied);
  EXPECT_FALSE(*denied);

  // Quit ends the sessions with the process.
  companion->send_line("quit");
  ASSERT_TRUE(companion->out().expect("[y/N] "));
  companion->send_line("y");
  EXPECT_EQ(companion->wait_exit(), std::optional<int>(0)) << companion->out().all();
  EXPECT_TRUE(companion->out().expect("tovik-companion stopped"));
  EXPECT_TRUE(eventually([&] {
    auto shell = proc_stat(shell_pid);
    auto kid = proc_stat(kid_pid);
    return (!shell || shell->state == 'Z') && (!kid || kid->state == 'Z');
  }));
}

TEST_F(CompanionE2E, ASecondInstanceOnTheSamePortExitsWithOne) {
  auto first = Companion::start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->out().expect("listening for companions"));

  CompanionOptions options;
  options.port = first->port();
  auto second = Companion::start(options);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(), std::optional<int>(1));
  EXPECT_TRUE(second->out().expect("bind failed"));
  EXPECT_TRUE(second->err().expect("Cannot listen on port " + std::to_string(first->port())));
}

TEST_F(CompanionE2E, ACorruptStoredConfigFailsTheStart) {
  CompanionOptions options;
  options.raw_config = "{\"port\": 47077,";
  auto companion = Companion::start(options);
  ASSERT_TRUE(companion);
  EXPECT_EQ(companion->wait_exit(), std::optional<int>(1));
  EXPECT_TRUE(companion->err().expect(
      "tovik-companion failed to start: load config: failed to parse stored config: "))
      << companion->err().all();
  EXPECT_TRUE(companion->out().expect("fatal: load config: failed to parse stored config: "));
}

}  // namespace
}  // namespace tovik::test_support
