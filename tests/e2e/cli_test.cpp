// The companion's own command line against the real binaries: help and
// usage errors that open nothing, a companion without a terminal driven
// through its control socket from other processes, one copy per user, and
// stored settings changed beside a running companion.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/json.hpp"
#include "store/store.hpp"
#include "support/companion.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"

namespace tovik::test_support {
namespace {

namespace fs = std::filesystem;

const fs::path kTovik = TOVIK_CLIENT_BINARY;

Ran companion_cli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return run_program(Companion::binary(), args, env, 30s);
}

std::vector<std::string> isolated_env(const fs::path& home) {
  auto env = environment_with_home(home);
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY=");
  });
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  return env;
}

store::CompanionConfig stored_config(const Companion& c) {
  auto opened = store::Store::open_at({c.app_folder() / store::kDatabaseFileName, c.app_folder()});
  if (!opened) throw std::runtime_error(opened.error().full());
  auto config = (*opened)->config();
  if (!config) throw std::runtime_error(config.error().full());
  return *config;
}

TEST(CompanionCommandLine, HelpVersionAndUsageErrorsOpenNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_has;
    std::string err_has;
  };
  const std::vector<Case> cases{
      {{"--help"}, 0, "Usage: tovik-companion [COMMAND [ARGUMENTS]] [--json]", ""},
      {{"-h"}, 0, "Exit codes: 0 done, 1 refused or failed, 2 usage error, 3 no companion running.", ""},
      {{"status", "--help"}, 0, "roots remove PATH", ""},
      {{"--version"}, 0, "tovik-companion 0.1.8\n", ""},
      {{"-V", "quit"}, 0, "tovik-companion 0.1.8\n", ""},
      {{"--bogus"}, 2, "", "tovik-companion: unknown option '--bogus'\nUsage: tovik-companion"},
      {{"launch"}, 2, "", "tovik-companion: unknown command 'launch'\n"},
      {{"roots", "purge", "/x"}, 2, "", "unexpected operand 'purge' for 'roots'"},
      {{"revoke"}, 2, "", "missing operand for 'revoke'"},
      {{"pause", "--json"}, 2, "", "'pause' takes no --json"},
      {{"autostart", "maybe"}, 2, "", "autostart takes 'on' or 'off'"},
      {{"--json"}, 2, "", "--json needs a command that lists"},
  };
  for (const auto& c : cases) {
    TempFolder home;
    // Would the companion run, it would listen here and create its store.
    const auto ran = companion_cli(c.args, isolated_env(home.path()));
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(ran.code, std::optional<int>(c.code)) << what << ": " << ran.err;
    EXPECT_NE(ran.out.find(c.out_has), std::string::npos) << what << ": " << ran.out;
    EXPECT_NE(ran.err.find(c.err_has), std::string::npos) << what << ": " << ran.err;
    if (c.code == 2) {
      EXPECT_EQ(ran.out, "") << what;
    }
    // No log, no database, no control folder.
    EXPECT_FALSE(fs::exists(home / ".config")) << what;
    EXPECT_FALSE(fs::exists(home / "run")) << what;
  }
}

TEST(CompanionCommandLine, WithoutACompanionCommandsSaySoAndExit3) {
  TempFolder home;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"pause"}, {"revoke", "abcd"}}) {
    const auto ran = companion_cli(args, isolated_env(home.path()));
    EXPECT_EQ(ran.code, std::optional<int>(3)) << args[0];
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("TOVIK Shell Companion is not running")) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  }
}

class ControlledCompanion : public ::testing::Test {
 protected:
  void SetUp() override {
    CompanionOptions options;
    options.stdin_closed = true;
    companion = Companion::start(options);
    ASSERT_TRUE(companion);
    ASSERT_TRUE(companion->out().expect("control socket ready")) << companion->out().all();
    ASSERT_TRUE(companion->out().expect("listening for companions")) << companion->out().all();
  }

  Ran cli(const std::vector<std::string>& args) { return companion_cli(args, companion->env()); }
  Ran tovik(const std::vector<std::string>& args) { return run_program(kTovik, args, desktop_env, 30s); }

  // `tovik-companion pair` in a terminal of its own, `tovik pair` with the code it shows, "y" there.
  void pair_from_command_line() {
    auto pairing = TerminalProcess::start(Companion::binary(), {"pair"}, companion->env());
    ASSERT_TRUE(pairing);
    ASSERT_TRUE(pairing->screen().expect("Pairing code: ")) << pairing->screen().all();
    auto line = pairing->screen().expect("\r\n");
    ASSERT_TRUE(line);
    const std::string code = line->substr(0, line->size() - 2);
    auto client = Child::start(
        kTovik, {"pair", "127.0.0.1:" + std::to_string(companion->port()), code, "--name", "laptop"}, desktop_env);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->out().expect("Verification phrase: ")) << client->err().all();
    auto phrase = client->out().expect("\n");
    ASSERT_TRUE(phrase);
    ASSERT_TRUE(pairing->screen().expect(phrase->substr(0, phrase->size() - 1))) << pairing->screen().all();
    ASSERT_TRUE(pairing->screen().expect("This PC's key: ")) << pairing->screen().all();
    ASSERT_TRUE(pairing->screen().expect("[y/N] "));
    pairing->type("y\r");
    ASSERT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err().all();
    ASSERT_TRUE(pairing->screen().expect("Approved: laptop is paired.")) << pairing->screen().all();
    EXPECT_EQ(pairing->wait_exit(), std::optional<int>(0));
  }

  std::unique_ptr<Companion> companion;
  TempFolder desktop;  // the desktop client's HOME
  std::vector<std::string> desktop_env = environment_with_home(desktop.path());
};

TEST_F(ControlledCompanion, EveryCommandActsOnTheRunningCompanion) {
  pair_from_command_line();
  // The console had no input at all and asked nothing.
  EXPECT_EQ(companion->out().all().find("[y/N]"), std::string::npos);

  auto devices = cli({"devices"});
  ASSERT_EQ(devices.code, std::optional<int>(0)) << devices.err;
  EXPECT_NE(devices.out.find("  active  "), std::string::npos) << devices.out;
  EXPECT_TRUE(devices.out.ends_with("  laptop\n")) << devices.out;
  auto listed = cli({"devices", "--json"});
  auto json = proto::parse_json(listed.out);
  ASSERT_TRUE(json) << listed.out;
  ASSERT_EQ(json->size(), 1u);
  EXPECT_EQ((*json)[0]["name"].asString(), "laptop");
  const std::string device_id = (*json)[0]["id"].asString();

  // A session made by the client, ended by a unique prefix of its id.
  auto created = tovik({"new", "--shell", "bash", "--label", "build"});
  ASSERT_EQ(created.code, std::optional<int>(0)) << created.err;
  const std::string session_id = created.out.substr(0, 36);
  auto sessions = cli({"sessions"});
  EXPECT_NE(sessions.out.find(session_id + "  running  bash  build"), std::string::npos) << sessions.out;
  auto status = cli({"status"});
  ASSERT_EQ(status.code, std::optional<int>(0)) << status.err;
  for (const std::string& part : {"port " + std::to_string(companion->port()), std::string("Remote access: on"),
                                  std::string("Sessions: 1 running"), std::string("PC key: "), std::string("laptop")})
    EXPECT_NE(status.out.find(part), std::string::npos) << part << "\n" << status.out;
  auto ended = cli({"end", session_id.substr(0, 6)});
  EXPECT_EQ(ended.code, std::optional<int>(0)) << ended.err;
  auto ls = tovik({"ls"});
  EXPECT_NE(ls.out.find(session_id + "  exited"), std::string::npos) << ls.out;
  EXPECT_EQ(cli({"end", session_id}).code, std::optional<int>(1));  // already exited
  EXPECT_EQ(cli({"end", "zz"}).code, std::optional<int>(1));

  // Paused, the client is refused (exit 4); resumed, served again.
  EXPECT_EQ(cli({"pause"}).code, std::optional<int>(0));
  EXPECT_EQ(tovik({"ls"}).code, std::optional<int>(4));
  EXPECT_NE(cli({"status"}).out.find("Remote access: paused"), std::string::npos);
  EXPECT_EQ(cli({"resume"}).code, std::optional<int>(0));
  EXPECT_EQ(tovik({"ls"}).code, std::optional<int>(0));

  // An approved folder, given relative to this process's folder, reaches the client's list.
  const fs::path extra = companion->home() / "extra";
  fs::create_directories(extra);
  auto added = run_program(Companion::binary(), {"roots", "add", extra.string() + "/."}, companion->env());
  EXPECT_EQ(added.code, std::optional<int>(0)) << added.err;
  EXPECT_NE(tovik({"folders"}).out.find(extra.string()), std::string::npos);
  EXPECT_NE(cli({"roots"}).out.find(extra.string()), std::string::npos);
  EXPECT_EQ(cli({"roots", "add", (companion->home() / "missing").string()}).code, std::optional<int>(1));
  EXPECT_EQ(cli({"roots", "remove", extra.string()}).code, std::optional<int>(0));
  EXPECT_EQ(tovik({"folders"}).out.find(extra.string()), std::string::npos);
  auto last = cli({"roots", "remove", companion->roots()[0].string()});
  EXPECT_EQ(last.code, std::optional<int>(1));  // the last folder stays
  EXPECT_NE(last.err.find("The last approved folder stays"), std::string::npos) << last.err;

  // Revoked by its name: the client is refused from then on.
  auto revoked = cli({"revoke", "laptop"});
  EXPECT_EQ(revoked.code, std::optional<int>(0)) << revoked.err;
  EXPECT_EQ(tovik({"ls"}).code, std::optional<int>(4));
  EXPECT_NE(cli({"devices"}).out.find(device_id + "  revoked"), std::string::npos);
  EXPECT_EQ(cli({"revoke", device_id.substr(0, 4)}).code, std::optional<int>(1));  // already revoked

  auto quit = cli({"quit"});
  EXPECT_EQ(quit.code, std::optional<int>(0)) << quit.err;
  EXPECT_NE(quit.out.find("TOVIK Shell Companion has stopped."), std::string::npos) << quit.out;
  EXPECT_EQ(companion->wait_exit(), std::optional<int>(0));
  EXPECT_EQ(cli({"status"}).code, std::optional<int>(3));
}

TEST_F(ControlledCompanion, InterruptedPairingWithdrawsTheOffer) {
  auto pairing = TerminalProcess::start(Companion::binary(), {"pair"}, companion->env());
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(pairing->screen().expect("Pairing code: "));
  auto line = pairing->screen().expect("\r\n");
  ASSERT_TRUE(line);
  const std::string code = line->substr(0, line->size() - 2);
  pairing->type("\x03");
  ASSERT_TRUE(pairing->screen().expect("Pairing offer withdrawn.")) << pairing->screen().all();
  EXPECT_EQ(pairing->wait_exit(), std::optional<int>(1));
  ASSERT_TRUE(companion->out().expect("pairing offer withdrawn from the command line"));
  auto client = tovik({"pair", "127.0.0.1:" + std::to_string(companion->port()), code, "--name", "late"});
  EXPECT_NE(client.code, std::optional<int>(0)) << client.out;
}

TEST_F(ControlledCompanion, ASecondCopyFindsTheFirstBeforeOpeningItsStore) {
  CompanionOptions again;
  again.home = companion->home();
  auto second = Companion::start(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(), std::optional<int>(1));
  const std::string err = second->err().all();
  EXPECT_NE(err.find("Cannot listen on port " + std::to_string(companion->port()) + " — it is already in use."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("The running copy is process " + std::to_string(companion->pid()) + "."), std::string::npos)
      << err;
  EXPECT_EQ(second->out().all().find("configuration loaded"), std::string::npos);
  // The first one is unaffected.
  EXPECT_EQ(cli({"status"}).code, std::optional<int>(0));
}

// A peer of another user that reaches the socket anyway is refused by its credentials.
TEST_F(ControlledCompanion, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const fs::path socket = companion->runtime_folder() / "tovik-companion" / "control.sock";
  // Open the way: only the credential check is left.
  for (const fs::path& p : {companion->home(), companion->runtime_folder(), socket.parent_path()})
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(socket, fs::perms::all);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    const char request[] = "{\"command\":\"pause\",\"argument\":null}\n";
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);  // refused before it is written: no SIGPIPE
    char reply[64];
    ::_exit(::read(fd, reply, sizeof reply) > 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user switch, 11: no connection, 12: it was answered";
  EXPECT_TRUE(companion->out().expect("control connection refused: another user uid=65534"))
      << companion->out().all();
  auto status_line = cli({"status"});
  EXPECT_NE(status_line.out.find("Remote access: on"), std::string::npos) << status_line.out;
}

TEST_F(ControlledCompanion, StoredSettingsAreCheckedAndKeepTheCompanionsChanges) {
  const auto before = stored_config(*companion);
  struct Bad {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Bad> bad{
      {{"config", "set", "port", "0"}, "port must be a number from 1 to 65535, not '0'"},
      {{"config", "set", "port", "65536"}, "not '65536'"},
      {{"config", "set", "port", "80x"}, "not '80x'"},
      {{"config", "set", "max-sessions", "0"}, "max-sessions must be a number from 1 to 256, not '0'"},
      {{"config", "set", "max-sessions", "--", "-1"}, "not '-1'"},
      {{"config", "set", "listen", "127.0.0.1,,::1"}, "not an address or host name to listen on: ''"},
      {{"config", "set", "listen", "bad host"}, "'bad host'"},
      {{"config", "set", "listen", "::1,::1"}, "address given twice: ::1"},
  };
  for (const auto& b : bad) {
    auto ran = cli(b.args);
    EXPECT_EQ(ran.code, std::optional<int>(1)) << b.args[3] << " " << b.args[4];
    EXPECT_NE(ran.err.find(b.says + "; nothing stored."), std::string::npos) << ran.err;
  }
  EXPECT_EQ(cli({"config", "set", "colour", "red"}).code, std::optional<int>(2));
  EXPECT_EQ(stored_config(*companion), before);

  // The companion's own changes and these interleave; neither undoes the other.
  const fs::path extra = companion->home() / "extra";
  fs::create_directories(extra);
  auto setter = std::async(std::launch::async, [&] {
    bool ok = true;
    for (int i = 1; i <= 8; ++i) ok = ok && cli({"config", "set", "max-sessions", std::to_string(i)}).code == 0;
    return ok;
  });
  bool toggled = true;
  for (int i = 0; i < 8; ++i) toggled = toggled && cli({i % 2 ? "resume" : "pause"}).code == 0;
  toggled = toggled && cli({"pause"}).code == 0 && cli({"roots", "add", extra.string()}).code == 0;
  ASSERT_TRUE(setter.get());
  ASSERT_TRUE(toggled);
  auto port = cli({"config", "set", "port", "40123"});
  EXPECT_NE(port.out.find("Stored port 40123. It takes effect at the next start"), std::string::npos) << port.out;
  EXPECT_EQ(cli({"config", "set", "listen", " 127.0.0.1 , localhost,::1"}).code, std::optional<int>(0));

  const auto after = stored_config(*companion);
  EXPECT_EQ(after.max_sessions, 8u);
  EXPECT_TRUE(after.paused);
  EXPECT_EQ(after.approved_roots.back(), extra.string());
  EXPECT_EQ(after.port, 40123);
  EXPECT_EQ(after.listen_addrs, (std::vector<std::string>{"127.0.0.1", "localhost", "::1"}));
  // Still listening where it started; the port counts from the next start.
  EXPECT_NE(cli({"status"}).out.find("port " + std::to_string(companion->port())), std::string::npos);
  auto shown = cli({"config", "show"});
  EXPECT_NE(shown.out.find("port: 40123\nlisten: 127.0.0.1,localhost,::1\nmax-sessions: 8\n"), std::string::npos)
      << shown.out;

  // Autostart: the entry starts this binary; off removes it. Both are stored.
  const fs::path entry = companion->home() / ".config" / "autostart" / "tovik-companion.desktop";
  EXPECT_EQ(cli({"autostart", "on"}).code, std::optional<int>(0));
  EXPECT_NE(read_file(entry).find("\nExec=" + Companion::binary().string() + "\n"), std::string::npos)
      << read_file(entry);
  EXPECT_TRUE(stored_config(*companion).launch_at_sign_in);
  EXPECT_EQ(cli({"autostart", "off"}).code, std::optional<int>(0));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(stored_config(*companion).launch_at_sign_in);
  EXPECT_TRUE(stored_config(*companion).paused);
}

}  // namespace
}  // namespace tovik::test_support
