// The desktop client against the real companion: paired through the
// companion's console, driven in a pseudo terminal, its connection cut by a
// proxy between the two.

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/device_key.hpp"
#include "client/ws_client.hpp"
#include "support/companion.hpp"
#include "support/proc_view.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "vt_oracle/vt_oracle.hpp"

namespace tovik::test_support {
namespace {

const std::filesystem::path kTovik = TOVIK_CLIENT_BINARY;

// A relay between a client and the PC, with a TLS identity of its own: it
// passes every message on, except that it puts its own key into a pairing
// request, so that the PC would pair the relay. Both ends see the same
// verification phrase: a client pairing by code cannot check the phrase.
class Relay {
 public:
  explicit Relay(std::uint16_t pc_port) {
    auto accepted = harness_.accept_next();
    client::ClientOptions upstream_options;
    upstream_options.port = pc_port;
    upstream_options.accept_any_key = true;
    std::thread([this, accepted = std::move(accepted), upstream_options]() mutable {
      auto conn = accepted.get(30s);
      if (!conn || !*conn) return;
      auto upstream = harness_.io.run(client::WsClient::connect(harness_.io.executor(), upstream_options));
      if (!upstream || !*upstream) return;
      conn_.emplace(std::move(**conn));
      upstream_.emplace(std::move(**upstream));
      boost::asio::co_spawn(harness_.io.executor(), to_pc(), boost::asio::detached);
      boost::asio::co_spawn(harness_.io.executor(), to_client(), boost::asio::detached);
    }).detach();
  }
  std::uint16_t port() const { return harness_.port(); }

 private:
  boost::asio::awaitable<void> to_pc() {
    for (;;) {
      auto in = co_await conn_->next();
      auto* control = std::get_if<transport::Inbound::Control>(&in.item);
      if (control == nullptr) co_return;
      auto env = control->envelope;
      if (env.type == "pair.request") env.payload["devicePublicKeySpki"] = common::base64_encode(own_key_.spki());
      if (!co_await upstream_->send_text(env.encode())) co_return;
    }
  }
  boost::asio::awaitable<void> to_client() {
    const auto sender = conn_->sender();
    for (;;) {
      auto got = co_await upstream_->receive();
      if (!got || got->kind != client::Received::Kind::Text) co_return;
      if (!co_await sender.push_control(std::move(got->data))) co_return;
    }
  }

  transport::test::Harness harness_;
  client::DeviceKey own_key_ = *client::DeviceKey::generate();
  std::optional<transport::WsConn> conn_;
  std::optional<client::WsClient> upstream_;
};

std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class TovikE2E : public ::testing::Test {
 protected:
  Ran tovik(const std::vector<std::string>& args) { return run_program(kTovik, args, env); }

  void pair_by_code(Companion& companion, std::uint16_t port, const std::vector<std::string>& extra = {}) {
    ASSERT_EQ(pair_client_by_code(companion, kTovik, port, env, extra, &paired_output), "");
  }

  // The devices the PC lists, once their number is `expected` (or what it is at the deadline).
  static std::size_t devices_on(Companion& companion, std::size_t expected) {
    std::size_t listed = 0;
    eventually([&] {
      companion.send_line("menu");
      auto menu = companion.out().expect("[quit]");
      if (!menu) return false;
      listed = 0;
      for (std::size_t at = menu->find("[revoke:"); at != std::string::npos; at = menu->find("[revoke:", at + 1)) ++listed;
      return listed == expected;
    });
    return listed;
  }

  std::unique_ptr<TerminalProcess> attach(const std::vector<std::string>& args) {
    std::vector<std::string> all{"attach"};
    all.insert(all.end(), args.begin(), args.end());
    return TerminalProcess::start(kTovik, all, env, 24, 100);
  }

  std::string paired_output;  // what the last pair_by_code printed
  TempFolder desktop;  // the desktop computer's HOME
  std::vector<std::string> env = environment_with_home(desktop.path());
};

TEST_F(TovikE2E, PairAttachTypeResizeSurviveACutDetachAndReattach) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  TcpProxy proxy(companion->port());
  pair_by_code(*companion, proxy.port());

  // What pairing stored is the user's alone.
  const auto folder = desktop / ".config" / "tovik-client";
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "pcs.json"), 0600u);
  std::size_t keys = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".key") {
      ++keys;
      EXPECT_EQ(mode_of(entry.path()), 0600u);
    }
  EXPECT_EQ(keys, 1u);

  // A session in the first approved folder, listed with its label.
  auto created = tovik({"new", "--shell", "bash", "--label", "e2e"});
  ASSERT_EQ(created.code, std::optional<int>(0)) << created.err << companion->out().all();
  ASSERT_EQ(created.out.size(), 37u) << created.out;
  const std::string id = created.out.substr(0, 36);
  auto listed = tovik({"ls"});
  ASSERT_EQ(listed.code, std::optional<int>(0)) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("SESSION ")) << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(id + " +running +bash +e2e +" + companion->roots()[0].string())))
      << listed.out;

  // Attached by label: keys reach the shell, its output comes back.
  auto term = attach({"e2e"});
  ASSERT_TRUE(term);
  term->type("echo hi-$((6*7))\r");
  ASSERT_TRUE(term->screen().expect("hi-42")) << term->screen().all();
  EXPECT_FALSE(term->cooked());
  // Waiting for keys left the terminal blocking: a shell sharing it later
  // would see its reads fail.
  for (const int fd : {0, 1}) {
    std::ifstream info("/proc/" + std::to_string(term->pid()) + "/fdinfo/" + std::to_string(fd));
    std::string field, flags;
    while (info >> field && field != "flags:") {
    }
    info >> flags;
    ASSERT_FALSE(flags.empty()) << fd;
    EXPECT_EQ(std::stoul(flags, nullptr, 8) & O_NONBLOCK, 0u) << fd << ": " << flags;
  }

  // A resized terminal resizes the session.
  term->resize(30, 100);
  term->type("until [ \"$(stty size)\" = \"30 100\" ]; do sleep 0.05; done; echo size-$((1+1))\r");
  ASSERT_TRUE(term->screen().expect("size-2")) << term->screen().all();

  // The connection dies while the shell writes; the output made meanwhile
  // comes back once the network returns, each line once.
  // Piped through cat, the lines reach the terminal in a few large writes: a
  // replay longer than the PC's outbound queue (64 frames) loses its oldest
  // frames there, which the client can only repair with a snapshot.
  term->type("while [ ! -e go ]; do sleep 0.05; done; seq -f n-%g 3000 | cat; touch done\r");
  ASSERT_TRUE(term->screen().expect("touch done")) << term->screen().all();
  const int before = proxy.forwarded();
  proxy.cut(true);
  ASSERT_TRUE(term->screen().expect("connection lost")) << term->screen().all();
  write_file(companion->roots()[0] / "go", "");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(companion->roots()[0] / "done"); }, 20s));
  proxy.release();
  auto resumed = term->screen().expect("n-3000\r\n", 30s);
  ASSERT_TRUE(resumed) << term->screen().all();
  EXPECT_EQ(resumed->find("[tovik:"), std::string::npos);
  EXPECT_GT(proxy.forwarded(), before);
  std::vector<int> numbers;
  const std::regex line("n-([0-9]+)\r\n");
  for (std::sregex_iterator it(resumed->begin(), resumed->end(), line), end; it != end; ++it)
    numbers.push_back(std::stoi((*it)[1]));
  ASSERT_EQ(numbers.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i + 1);

  // Detaching restores the terminal and leaves the session running.
  term->type("\r~.");
  ASSERT_TRUE(term->screen().expect("[tovik: reconnected]")) << term->screen().all();
  ASSERT_TRUE(term->screen().expect("[tovik: detached from session " + id + "]")) << term->screen().all();
  EXPECT_EQ(term->wait_exit(), std::optional<int>(0));
  EXPECT_TRUE(term->cooked());

  // Attaching again by id prefix draws the screen as it is, and goes on.
  auto again = attach({id.substr(0, 8)});
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->screen().expect("n-3000")) << again->screen().all();
  again->type("echo again-$((2+3))\r");
  ASSERT_TRUE(again->screen().expect("again-5")) << again->screen().all();
  again->type("exit 3\r");
  ASSERT_TRUE(again->screen().expect("[tovik: session " + id + " exited with status 3]")) << again->screen().all();
  EXPECT_EQ(again->wait_exit(), std::optional<int>(3));
  EXPECT_TRUE(again->cooked());
  auto after = tovik({"ls"});
  EXPECT_NE(after.out.find(id + "  exited(3)"), std::string::npos) << after.out;
}

// However the PC ends an attached session, the client reports the status
// `tovik ls` shows and exits with it; a companion that went away is named.
TEST_F(TovikE2E, AnAttachedClientReportsHowThePcEndedItsSession) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  auto proxy = std::make_unique<TcpProxy>(companion->port());
  pair_by_code(*companion, proxy->port());
  const auto attached_session = [&](std::string& id) {
    auto created = tovik({"new", "--shell", "bash"});
    EXPECT_EQ(created.code, std::optional<int>(0)) << created.err;
    id = created.out.substr(0, 36);
    auto term = attach({id});
    term->type("echo ready-$((1+1))\r");
    EXPECT_TRUE(term->screen().expect("ready-2")) << term->screen().all();
    return term;
  };

  struct Ender {
    const char* how;
    std::function<void(const std::string& id)> end;
  };
  const std::vector<Ender> enders{
      {"by another client", [&](const std::string& id) { EXPECT_EQ(tovik({"end", id}).code, std::optional<int>(0)); }},
      {"from the PC's menu",
       [&](const std::string& id) {
         companion->send_line("end:" + id);
         ASSERT_TRUE(companion->out().expect("[y/N] "));
         companion->send_line("y");
       }},
  };
  for (const auto& ender : enders) {
    std::string id;
    auto term = attached_session(id);
    ender.end(id);
    const auto said = term->screen().expect("[tovik: session " + id + " was ended (exit status ");
    ASSERT_TRUE(said) << ender.how << ": " << term->screen().all();
    const auto status = term->screen().expect(")]");
    ASSERT_TRUE(status) << ender.how;
    const int code = std::stoi(*status);
    EXPECT_NE(code, 0) << ender.how;
    EXPECT_EQ(term->wait_exit(), std::optional<int>(code)) << ender.how;
    EXPECT_NE(tovik({"ls"}).out.find(id + "  exited(" + std::to_string(code) + ")"), std::string::npos) << ender.how;
  }

  // Killed and started again: the reconnected client finds its session gone
  // with the old companion (the proxy keeps accepting meanwhile).
  std::string lost_id;
  auto orphan = attached_session(lost_id);
  companion->kill(SIGKILL);
  ASSERT_EQ(companion->wait_exit(), std::optional<int>(-SIGKILL));
  ASSERT_TRUE(orphan->screen().expect("connection lost")) << orphan->screen().all();
  CompanionOptions again;
  again.home = companion->home();
  again.port = companion->port();
  auto restarted = Companion::start(again);
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(orphan->screen().expect("' was restarted; session " + lost_id + " ended with it", 20s))
      << orphan->screen().all();
  EXPECT_EQ(orphan->wait_exit(), std::optional<int>(3));

  // Quitting ends its sessions and the process; the client hears of it, or
  // finds nothing listening when it reconnects.
  companion.swap(restarted);  // the first one's HOME stays with it
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  std::string quit_id;
  auto left = attached_session(quit_id);
  companion->send_line("quit");
  ASSERT_TRUE(companion->out().expect("[y/N] "));
  companion->send_line("y");
  ASSERT_EQ(companion->wait_exit(), std::optional<int>(0));
  proxy.reset();
  const auto said = left->screen().expect("; session " + quit_id + " ended with it");
  ASSERT_TRUE(said) << left->screen().all();
  EXPECT_TRUE(std::regex_search(*said, std::regex("the companion on PC '[^']*' (quit|is not running); session "))) << *said;
  EXPECT_EQ(left->wait_exit(), std::optional<int>(3));
  EXPECT_TRUE(left->cooked());
}

// Pairing a PC again keeps this device's key, so the PC lists it once; a
// new key leaves the old device listed, and the client says to revoke it.
TEST_F(TovikE2E, PairingAgainKeepsTheKeyUnlessANewOneIsAsked) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  pair_by_code(*companion, companion->port());
  const auto key_file = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(desktop / ".config" / "tovik-client"))
      if (entry.path().extension() == ".key") return read_file(entry.path());
    return std::string();
  };
  const std::string first_key = key_file();
  EXPECT_EQ(devices_on(*companion, 1), 1u);

  pair_by_code(*companion, companion->port());
  EXPECT_EQ(key_file(), first_key);
  EXPECT_EQ(devices_on(*companion, 1), 1u);
  EXPECT_EQ(paired_output.find("new key"), std::string::npos) << paired_output;
  EXPECT_EQ(tovik({"ls"}).code, std::optional<int>(0));

  pair_by_code(*companion, companion->port(), {"--new-key"});
  EXPECT_NE(key_file(), first_key);
  EXPECT_EQ(devices_on(*companion, 2), 2u);
  EXPECT_NE(paired_output.find("This device now has a new key. The PC still lists the old one as device 'laptop' ("),
            std::string::npos)
      << paired_output;
  EXPECT_EQ(tovik({"ls"}).code, std::optional<int>(0));
}

// The paired PCs are listed, moved to a new address, chosen and forgotten.
TEST_F(TovikE2E, ManagingPairedPcs) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  pair_by_code(*companion, companion->port());
  const auto stored = read_file(desktop / ".config" / "tovik-client" / "pcs.json");
  std::smatch pc_id;
  ASSERT_TRUE(std::regex_search(stored, pc_id, std::regex("\"pcId\":\"([0-9a-f-]{36})\"")));
  const std::string id = pc_id[1].str();

  auto listed = tovik({"pcs"});
  ASSERT_EQ(listed.code, std::optional<int>(0)) << listed.err;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex("^PC +ADDRESS +ID +KEY +PAIRED\n[^ ]+ +127\\.0\\.0\\.1:" +
                                                       std::to_string(companion->port()) + " +" + id +
                                                       " +SHA256:[A-Za-z0-9+/]{43} +[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                       "[0-9]{2}:[0-9]{2}  \\(default\\)\n$")))
      << listed.out;

  // A new address: connections go there, the key still pinned.
  TcpProxy proxy(companion->port());
  auto moved = tovik({"pcs", "set-address", id.substr(0, 8), "127.0.0.1:" + std::to_string(proxy.port())});
  EXPECT_EQ(moved.code, std::optional<int>(0)) << moved.err;
  EXPECT_EQ(tovik({"ls"}).code, std::optional<int>(0));
  EXPECT_EQ(proxy.forwarded(), 1);
  EXPECT_EQ(tovik({"pcs", "default", id.substr(0, 8)}).code, std::optional<int>(0));

  auto forgotten = tovik({"forget", id.substr(0, 8)});
  EXPECT_EQ(forgotten.code, std::optional<int>(0)) << forgotten.err;
  EXPECT_NE(forgotten.out.find("revoke it there"), std::string::npos) << forgotten.out;
  EXPECT_EQ(tovik({"ls"}).code, std::optional<int>(2));
  EXPECT_EQ(tovik({"pcs"}).out, "No paired PC; pair one with: tovik pair HOST CODE\n");
  for (const auto& entry : std::filesystem::directory_iterator(desktop / ".config" / "tovik-client"))
    EXPECT_NE(entry.path().extension(), ".key") << entry.path();
}

TEST_F(TovikE2E, FailuresAreOneLineWithTheirExitCodes) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));

  auto unpaired = tovik({"ls"});
  EXPECT_EQ(unpaired.code, std::optional<int>(2));
  EXPECT_EQ(unpaired.err, "tovik: not paired with any PC yet; run: tovik pair HOST CODE\n");

  TcpProxy proxy(companion->port());
  pair_by_code(*companion, proxy.port());
  // A device key that others may read is refused until it is the user's alone again.
  std::filesystem::path key_file;
  for (const auto& entry : std::filesystem::directory_iterator(desktop / ".config" / "tovik-client"))
    if (entry.path().extension() == ".key") key_file = entry.path();
  std::filesystem::permissions(key_file, std::filesystem::perms(0644));
  auto exposed = tovik({"ls"});
  EXPECT_EQ(exposed.code, std::optional<int>(2));
  EXPECT_EQ(exposed.err, "tovik: permissions 0644 of the device key '" + key_file.string() +
                             "' are too open: it must be readable by you alone; run: chmod 600 '" + key_file.string() +
                             "'\n");
  std::filesystem::permissions(key_file, std::filesystem::perms(0600));
  auto created = tovik({"new", "--shell", "bash", "--label", "doomed", "--json"});
  ASSERT_EQ(created.code, std::optional<int>(0)) << created.err;
  EXPECT_NE(created.out.find("\"canonicalPath\":"), std::string::npos) << created.out;
  auto ended = tovik({"end", "doomed"});
  EXPECT_EQ(ended.code, std::optional<int>(0)) << ended.err;
  EXPECT_TRUE(ended.out.starts_with("ended ")) << ended.out;

  // A label used twice is taken with a warning; the name is then ambiguous, a local error listing both.
  auto first_twin = tovik({"new", "--shell", "bash", "--label", "twin"});
  auto second_twin = tovik({"new", "--shell", "bash", "--label", "twin"});
  ASSERT_EQ(second_twin.code, std::optional<int>(0)) << second_twin.err;
  EXPECT_EQ(first_twin.err, "");
  EXPECT_EQ(second_twin.err, "tovik: warning: 2 running sessions are labelled 'twin'; name them by id (see tovik ls)\n");
  auto ambiguous = tovik({"end", "twin"});
  EXPECT_EQ(ambiguous.code, std::optional<int>(2));
  EXPECT_TRUE(ambiguous.err.starts_with("tovik: 'twin' names 2 sessions; give more of an id:\n")) << ambiguous.err;
  for (const auto& twin : {first_twin.out, second_twin.out})
    EXPECT_NE(ambiguous.err.find("  " + twin.substr(0, 36) + "  running  twin"), std::string::npos) << ambiguous.err;

  auto folders = tovik({"folders", "--json"});
  EXPECT_EQ(folders.code, std::optional<int>(0)) << folders.err;
  EXPECT_NE(folders.out.find(companion->roots()[0].string()), std::string::npos) << folders.out;

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases{
      {"unknown session", {"attach", "nosuch"}, 1, "tovik: no session matches 'nosuch' (see tovik ls)\n"},
      {"exited session", {"attach", "doomed"}, 1, ""},
      {"usage", {"new", "--frob"}, 2, "tovik: unknown option '--frob' for 'tovik new'\n"},
      {"folder outside the roots", {"folders", "/"}, 1, "tovik: '/' is outside the approved roots\n"},
  };
  for (const auto& c : cases) {
    auto ran = tovik(c.args);
    EXPECT_EQ(ran.code, std::optional<int>(c.code)) << c.what << ": " << ran.err;
    EXPECT_EQ(lines_in(ran.err), 1u) << c.what << ": " << ran.err;
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err) << c.what;
    }
  }

  companion->send_line("pause");
  ASSERT_TRUE(companion->out().expect("paused=true"));
  auto paused = tovik({"ls"});
  EXPECT_EQ(paused.code, std::optional<int>(4));
  EXPECT_EQ(paused.err, "tovik: Remote access is paused on the PC\n");
  companion->send_line("pause");
  ASSERT_TRUE(companion->out().expect("paused=false"));

  auto stored = read_file(desktop / ".config" / "tovik-client" / "pcs.json");
  std::smatch device;
  ASSERT_TRUE(std::regex_search(stored, device, std::regex("\"deviceId\":\"([0-9a-f-]{36})\"")));
  companion->send_line("revoke:" + device[1].str());
  ASSERT_TRUE(companion->out().expect("[y/N] "));
  companion->send_line("y");
  ASSERT_TRUE(companion->out().expect("revoking device from tray"));
  EXPECT_TRUE(eventually([&] {
    auto revoked = tovik({"ls"});
    return revoked.code == std::optional<int>(4) && revoked.err == "tovik: this device's access was revoked on the PC\n";
  }));

  companion->kill(SIGKILL);
  companion->wait_exit();
  auto gone = tovik({"ls"});
  EXPECT_EQ(gone.code, std::optional<int>(3));
  EXPECT_EQ(lines_in(gone.err), 1u) << gone.err;
  EXPECT_TRUE(gone.err.starts_with("tovik: cannot reach PC '")) << gone.err;
}

// Listings say when they are empty; folders are made and shells listed.
TEST_F(TovikE2E, ListingsMkdirAndShells) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  pair_by_code(*companion, companion->port());
  const std::string root = companion->roots()[0].string();

  auto none = tovik({"ls"});
  EXPECT_EQ(none.code, std::optional<int>(0));
  EXPECT_TRUE(std::regex_match(none.out, std::regex("No sessions on PC '[^']+'; start one with: tovik new\n"))) << none.out;
  auto empty = tovik({"folders", root});
  EXPECT_EQ(empty.out, "No visible subfolders in " + root + " (hidden ones too: --hidden).\n");

  auto made = tovik({"mkdir", root + "/new one/"});
  EXPECT_EQ(made.code, std::optional<int>(0)) << made.err;
  EXPECT_EQ(made.out, root + "/new one\n");
  EXPECT_EQ(tovik({"folders", root}).out, root + "/new one\n");
  struct Case {
    std::string path;
    int code;
    std::string err;
  };
  const std::vector<Case> refused{
      {root + "/new one", 1, "tovik: '" + root + "/new one' exists already\n"},
      {"relative", 2, "tovik: give the new folder's whole path, such as /home/me/src/new\n"},
      {"/elsewhere", 1, ""},
  };
  for (const auto& c : refused) {
    auto ran = tovik({"mkdir", c.path});
    EXPECT_EQ(ran.code, std::optional<int>(c.code)) << c.path << ": " << ran.err;
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err);
    }
  }

  auto shells = tovik({"shells"});
  EXPECT_EQ(shells.code, std::optional<int>(0)) << shells.err;
  EXPECT_TRUE(shells.out.starts_with("SHELL ")) << shells.out;
  EXPECT_NE(shells.out.find("  (default)\n"), std::string::npos) << shells.out;

  // Ending a session that had exited already says so and succeeds.
  auto created = tovik({"new", "--shell", "bash", "--label", "brief"});
  ASSERT_EQ(created.code, std::optional<int>(0)) << created.err;
  const std::string id = created.out.substr(0, 36);
  EXPECT_EQ(tovik({"end", "brief"}).out, "ended " + id + "\n");
  auto again = tovik({"end", "brief"});
  EXPECT_EQ(again.code, std::optional<int>(0));
  EXPECT_TRUE(std::regex_match(again.out, std::regex("session " + id + " had already exited( with status [0-9]+)?\n")))
      << again.out;
}

TEST_F(TovikE2E, WatchingWhileAPhoneTypesUntilTakingOver) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  transport::test::IoThreads io;
  auto phone = companion->paired_phone(io);
  ASSERT_TRUE(phone) << phone.error().full();
  pair_by_code(*companion, companion->port());

  auto created = tovik({"new", "--shell", "bash", "--label", "shared"});
  ASSERT_EQ(created.code, std::optional<int>(0)) << created.err;
  const auto id = *common::Uuid::parse(created.out.substr(0, 36));
  auto listed = io.run(phone->phone.request("session.list", proto::JsonValue(Json::objectValue)));
  ASSERT_TRUE(listed && *listed);
  const auto generation = (**listed).result->get("sessions", {})[0]["generation"].asUInt64();
  auto attached = io.run(phone->phone.request(
      "session.attach", proto::to_json(proto::SessionAttachReq{id, generation, 0, true, true, 24, 80})));
  ASSERT_TRUE(attached && *attached && (**attached).result);
  ASSERT_TRUE((**attached).result->get("inputLeaseGranted", false).asBool());

  // Without --takeover the desktop watches: the phone's typing shows, its own does not reach the shell.
  auto watcher = attach({"shared"});
  ASSERT_TRUE(watcher->screen().expect(
      "\x1b]2;tovik: watching only: another device holds the input; attach with --takeover to type\x1b\\"))
      << watcher->screen().all();
  watcher->type("echo from-desk-$((1+1))\r");
  ASSERT_TRUE(io.run(phone->phone.send_binary(
      proto::frame::encode_input(id, generation, common::as_bytes("echo from-phone-$((2+2))\n")))));
  ASSERT_TRUE(watcher->screen().expect("from-phone-4")) << watcher->screen().all();
  watcher->type("\r~.");
  ASSERT_EQ(watcher->wait_exit(), std::optional<int>(0));
  EXPECT_EQ(watcher->screen().all().find("from-desk-2"), std::string::npos);
  EXPECT_EQ(watcher->screen().all().find(phone->device_id.to_string()), std::string::npos);

  // Piped input is not dropped silently: it is refused, and never reaches the shell.
  const auto root = companion->roots()[0];
  auto piped = run_program(kTovik, {"attach", "shared"}, env, 20s, "touch never-typed\n");
  EXPECT_EQ(piped.code, std::optional<int>(2)) << piped.err;
  EXPECT_TRUE(piped.err.ends_with("tovik: another device holds the input of session " + id.to_string() +
                                  "; piped input was not sent (attach with --takeover to take the input)\n"))
      << piped.err;
  ASSERT_TRUE(io.run(phone->phone.send_binary(
      proto::frame::encode_input(id, generation, common::as_bytes("touch phone-typed\n")))));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root / "phone-typed"); }));
  EXPECT_FALSE(std::filesystem::exists(root / "never-typed"));

  // With it the lease moves to the desktop and the phone is told.
  auto taker = attach({"shared", "--takeover"});
  taker->type("echo from-desk-$((3+3))\r");
  ASSERT_TRUE(taker->screen().expect("from-desk-6")) << taker->screen().all();
  bool told = false;
  for (int i = 0; i < 10 && !told; ++i) {
    auto event = io.run(phone->phone.next_event());
    ASSERT_TRUE(event && *event);
    told = (**event).type == "event.lease.revoked";
  }
  EXPECT_TRUE(told);
  taker->type("\r~.");
  EXPECT_EQ(taker->wait_exit(), std::optional<int>(0));
}

// Pairing by code through a relay: the phrases match, but the keys each
// side tells its user to compare do not, so a user who compares them sees it.
TEST_F(TovikE2E, ThroughARelayTheKeysShownOnEachSideDiffer) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  Relay relay(companion->port());
  companion->send_line("pair");
  ASSERT_TRUE(companion->out().expect("Pairing code: "));
  auto line = companion->out().expect("\n");
  ASSERT_TRUE(line);
  auto child = Child::start(kTovik, {"pair", "127.0.0.1:" + std::to_string(relay.port()),
                                     line->substr(0, line->size() - 1), "--name", "laptop"}, env);
  ASSERT_TRUE(child);
  const auto shown = child->out().expect("Waiting for the PC's decision");
  ASSERT_TRUE(shown) << child->err().all();
  const auto asked = companion->out().expect("[y/N] ");
  ASSERT_TRUE(asked) << companion->out().all();

  const auto key_after = [](const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    return at == std::string::npos ? std::string() : text.substr(at + label.size(), 19);
  };
  const auto client_phrase = key_after(*shown, "Verification phrase: ");
  const auto device_on_client = key_after(*shown, "This device's key:   ");
  const auto pc_on_client = key_after(*shown, "The PC's key:        ");
  const auto device_on_pc = key_after(*asked, "Its key:       ");
  const auto pc_on_pc = key_after(*asked, "This PC's key: ");
  ASSERT_FALSE(device_on_client.empty() || pc_on_client.empty() || device_on_pc.empty() || pc_on_pc.empty())
      << *shown << "\n---\n" << *asked;
  EXPECT_NE(asked->find(client_phrase), std::string::npos) << "the relay passes the phrase on unchanged";
  EXPECT_NE(device_on_client, device_on_pc);
  EXPECT_NE(pc_on_client, pc_on_pc);
  EXPECT_NE(shown->find("only if it shows the same phrase and these same two keys"), std::string::npos) << *shown;

  companion->send_line("n");
  EXPECT_EQ(child->wait_exit(), std::optional<int>(4)) << child->err().all();
}

TEST_F(TovikE2E, AChangedPcIdentityIsRefusedAndALinkPinsThePcItNames) {
  auto first = Companion::start();
  auto second = Companion::start();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->out().expect("listening for companions"));
  ASSERT_TRUE(second->out().expect("listening for companions"));
  TcpProxy proxy(first->port());
  pair_by_code(*first, proxy.port());
  ASSERT_EQ(tovik({"ls"}).code, std::optional<int>(0));

  // Another PC answers at the stored address.
  proxy.set_target(second->port());
  auto changed = tovik({"ls"});
  EXPECT_EQ(changed.code, std::optional<int>(5));
  EXPECT_TRUE(changed.err.starts_with("tovik: the identity of PC '")) << changed.err;
  EXPECT_NE(changed.err.find("WARNING: THE PC'S IDENTITY HAS CHANGED!"), std::string::npos) << changed.err;
  EXPECT_NE(changed.err.find("Presented key: SHA256:"), std::string::npos) << changed.err;
  EXPECT_EQ(second->out().all().find("connection authenticated"), std::string::npos);

  // The second PC's link, pointed at the proxy; first with the first PC's id in it.
  second->send_line("pair");
  ASSERT_TRUE(second->out().expect("On a computer: tovik pair '"));
  auto quoted = second->out().expect("'");
  ASSERT_TRUE(quoted);
  std::string link = quoted->substr(0, quoted->size() - 1);
  link = std::regex_replace(link, std::regex("host=[^&]*&port=[0-9]+"),
                            "host=127.0.0.1&port=" + std::to_string(proxy.port()));
  std::smatch pcid;
  ASSERT_TRUE(std::regex_search(link, pcid, std::regex("pcid=([0-9a-f-]{36})")));
  std::string other = pcid[1].str();
  other[0] = other[0] == '0' ? '1' : '0';
  auto wrong = tovik({"pair", std::regex_replace(link, std::regex("pcid=[0-9a-f-]{36}"), "pcid=" + other)});
  EXPECT_EQ(wrong.code, std::optional<int>(5));
  EXPECT_NE(wrong.err.find("is not the PC of the pairing link"), std::string::npos) << wrong.err;

  auto child = Child::start(kTovik, {"pair", link}, env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->out().expect("Verification phrase: ")) << child->err().all();
  auto phrase = child->out().expect("\n");
  ASSERT_TRUE(phrase);
  ASSERT_TRUE(second->out().expect(phrase->substr(0, phrase->size() - 1)));
  ASSERT_TRUE(second->out().expect("[y/N] "));
  second->send_line("y");
  ASSERT_EQ(child->wait_exit(), std::optional<int>(0)) << child->err().all();
  EXPECT_EQ(tovik({"ls"}).code, std::optional<int>(0));
  // The first pairing still pins the first PC, which is not the one answering there.
  const auto stored = read_file(desktop / ".config" / "tovik-client" / "pcs.json");
  std::smatch first_id;
  ASSERT_TRUE(std::regex_search(stored, first_id, std::regex("\"pcId\":\"([0-9a-f-]{36})\"")));
  ASSERT_NE(first_id[1].str(), pcid[1].str());
  EXPECT_EQ(tovik({"ls", "--pc", first_id[1].str().substr(0, 8)}).code, std::optional<int>(5));
}

// A full-screen program keeps its picture through a reconnection: the
// notices go to the window title, the picture is brought up to date from the
// resume, and the notices follow on standard error once the terminal is back.
TEST_F(TovikE2E, NoticesNeverDrawOverAFullScreenProgram) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  TcpProxy proxy(companion->port());
  pair_by_code(*companion, proxy.port());
  auto created = tovik({"new", "--shell", "bash", "--label", "full"});
  ASSERT_EQ(created.code, std::optional<int>(0)) << created.err;
  const std::string id = created.out.substr(0, 36);

  auto term = attach({"full"});
  ASSERT_TRUE(term);
  // Every row drawn; one more word while the connection is down.
  term->type("printf '\\e[?1049h\\e[2J'; for i in $(seq 24); do printf '\\e[%d;1H|picture row %02d|' $i $i; done; "
             "while [ ! -e go ]; do sleep 0.05; done; printf '\\e[12;40Hafter-cut-%d' $((6*7)); touch drawn; sleep 600\r");
  ASSERT_TRUE(term->screen().expect("|picture row 24|")) << term->screen().all();
  proxy.cut(true);
  ASSERT_TRUE(term->screen().expect("\x1b]2;tovik: connection lost (")) << term->screen().all();
  write_file(companion->roots()[0] / "go", "");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(companion->roots()[0] / "drawn"); }, 20s));
  proxy.release();
  ASSERT_TRUE(term->screen().expect("after-cut-42", 30s)) << term->screen().all();
  // The title goes back to the session's once reconnected.
  const auto title_back = [&] {
    const auto stream = term->screen().all();
    return stream.find("\x1b[23;0t", stream.find("connection lost")) != std::string::npos;
  };
  ASSERT_TRUE(eventually(title_back)) << term->screen().all();

  const std::string stream = term->screen().all();
  const std::string outside_titles = std::regex_replace(stream, std::regex("\x1b\\][^\x07\x1b]*(\x07|\x1b\\\\)"), "");
  EXPECT_EQ(outside_titles.find("[tovik"), std::string::npos) << outside_titles;
  EXPECT_EQ(outside_titles.find("connection lost"), std::string::npos) << outside_titles;
  vt_oracle::VtOracle screen(24, 100);
  screen.feed(common::as_bytes(stream));
  const auto shown = screen.snapshot();
  ASSERT_TRUE(shown.alt_screen);
  for (std::size_t row = 0; row < 24; ++row) {
    std::string text;
    for (const auto& span : (*shown.alt_screen)[row].spans) text += span.text;
    std::string expected = fmt::format("|picture row {:02}|", row + 1);
    if (row == 11) {
      expected.resize(39, ' ');
      expected += "after-cut-42";
    }
    EXPECT_EQ(text, expected) << "row " << row + 1;
  }

  // Leaving restores the terminal, its screen and title first, then tells.
  term->type("\r~.");
  EXPECT_EQ(term->wait_exit(), std::optional<int>(0));
  ASSERT_TRUE(term->screen().expect("[tovik: detached from session " + id + "]")) << term->screen().all();
  EXPECT_TRUE(term->cooked());
  const std::string after = term->screen().all().substr(stream.size());
  const auto told = after.find("[tovik: connection lost (");
  ASSERT_NE(told, std::string::npos) << after;
  EXPECT_LT(after.find("\x1b[?1049l"), told) << after;
  EXPECT_LT(after.find("\x1b[23;0t"), told) << after;
  EXPECT_LT(told, after.find("[tovik: reconnected]")) << after;
  EXPECT_NE(tovik({"ls"}).out.find(id + "  running"), std::string::npos);
}

// Input from a pipe works like ssh: sent as it is, then the output is shown
// until the session exits or goes quiet.
TEST_F(TovikE2E, PipedInputRunsAndWaitsForTheAnswer) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  pair_by_code(*companion, companion->port());
  const auto session = [&](const std::string& label) {
    auto created = tovik({"new", "--shell", "bash", "--label", label});
    EXPECT_EQ(created.code, std::optional<int>(0)) << created.err;
    return created.out.substr(0, 36);
  };

  const auto exiting = session("exiting");
  auto ran = run_program(kTovik, {"attach", "exiting"}, env, 20s, "echo hi-$((6*7))\nexit 3\n");
  EXPECT_EQ(ran.code, std::optional<int>(3)) << ran.err;
  EXPECT_NE(ran.out.find("hi-42"), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("[tovik: session " + exiting + " exited with status 3]\n"), std::string::npos) << ran.err;

  // A session that goes on: attach leaves once its output was quiet for a
  // second. Piped input has no escape keys.
  const auto staying = session("staying");
  auto quiet = run_program(kTovik, {"attach", "staying", "--idle", "1"}, env, 20s,
                           "echo piped-$((2*4))\n~.\necho after-$((3*3))\n");
  EXPECT_EQ(quiet.code, std::optional<int>(0)) << quiet.err;
  EXPECT_NE(quiet.out.find("piped-8"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("after-9"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.err, "[tovik: detached from session " + staying + "]\n");
  EXPECT_NE(tovik({"ls"}).out.find(staying + "  running"), std::string::npos);
}

}  // namespace
}  // namespace tovik::test_support
