// The real binary with its desktop user interface, on a private X display
// (Xvfb) and session bus (dbus-daemon) that each test starts and stops. A
// small StatusNotifier host in Python stands in for the panel: it takes the
// icon's registration, reads the icon and the menu over D-Bus and clicks
// items. Dialogs are found with xdotool, read over the accessibility bus and
// answered with xdotool key presses.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include <gtest/gtest.h>

#include "local_ui/menu.hpp"
#include "local_ui/ui.hpp"
#include "client/phone.hpp"
#include "proto/messages.hpp"
#include "proto/phrase.hpp"
#include "support/companion.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace tovik::test_support {
namespace {

namespace fs = std::filesystem;
using transport::test::IoThreads;

const fs::path kScripts = TOVIK_DESKTOP_SCRIPTS;
const fs::path kOutput = TOVIK_DESKTOP_OUTPUT;
// Debian's interpreter: the one with python3-dbus and python3-gi.
const fs::path kPython = "/usr/bin/python3";

bool executable(const fs::path& file) { return ::access(file.c_str(), X_OK) == 0; }

// The inherited environment without anything that points at a display or bus, plus `extra`.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool keep = true;
    for (std::string_view drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=",
                                  "XAUTHORITY=", "HOME=", "NO_AT_BRIDGE="})
      if (entry.starts_with(drop)) keep = false;
    if (keep) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A child process whose standard output and error are read by threads;
// ended with SIGTERM, then SIGKILL, when released.
class Child {
 public:
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::unique_ptr<Child> c(new Child());
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = argv, vars = env;
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&c->pid_, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    c->stdin_fd_ = in[1];
    c->out_.start(out[0]);
    c->err_.start(err[0]);
    if (spawned != 0) {
      c->pid_ = -1;
      ADD_FAILURE() << "could not start " << args[0] << ": " << std::strerror(spawned);
      return nullptr;
    }
    return c;
  }

  ~Child() {
    close_stdin();
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(5s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
      }
    }
    out_.join();
    err_.join();
  }

  PipeText& out() { return out_; }
  PipeText& err() { return err_; }

  void send_line(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    std::size_t done = 0;
    while (done < text.size() && stdin_fd_ >= 0) {
      const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
  PipeText out_;
  PipeText err_;
};

// Waits for `needle` anywhere in the text so far, whatever expectations consumed.
bool shows_up(PipeText& text, const std::string& needle, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.all().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || text.ended()) return text.all().find(needle) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct ToolRun {
  std::optional<int> exit;  // nothing when it had to be killed
  std::string out;
};

// Runs a short-lived tool to its end, killing it after `limit`.
ToolRun run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 std::chrono::milliseconds limit = 10s) {
  auto child = Child::start(argv, env);
  if (!child) return {};
  child->close_stdin();
  ToolRun run;
  run.exit = child->wait_exit(limit);
  if (!run.exit) return run;
  child->out().join();
  run.out = child->out().all();
  return run;
}

// Xvfb and a session bus of their own, in a temporary folder that also
// serves as HOME and runtime folder for everything the bus starts.
class DesktopSession {
 public:
  static std::unique_ptr<DesktopSession> start() {
    std::unique_ptr<DesktopSession> s(new DesktopSession());
    fs::create_directories(s->runtime());
    fs::permissions(s->runtime(), fs::perms::owner_all);
    const std::vector<std::string> base = environment(
        {"HOME=" + s->folder_.str(), "XDG_RUNTIME_DIR=" + s->runtime().string()});

    // Each picks a free display or socket and writes where it ended up to standard output.
    s->xvfb_ = Child::start({find_tool("Xvfb")->string(), "-displayfd", "1", "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp", "-noreset"},
                            base);
    if (!s->xvfb_) return nullptr;
    auto number = s->xvfb_->out().expect("\n");
    if (!number) {
      ADD_FAILURE() << "Xvfb did not start: " << s->xvfb_->err().all();
      return nullptr;
    }
    s->display_ = ":" + number->substr(0, number->size() - 1);

    std::vector<std::string> bus_env = base;
    bus_env.push_back("DISPLAY=" + s->display_);
    s->bus_ = Child::start({find_tool("dbus-daemon")->string(), "--session", "--nofork", "--nopidfile",
                            "--print-address=1", "--address=unix:path=" + (s->runtime() / "bus").string()},
                           bus_env);
    if (!s->bus_) return nullptr;
    auto address = s->bus_->out().expect("\n");
    if (!address) {
      ADD_FAILURE() << "dbus-daemon did not start: " << s->bus_->err().all();
      return nullptr;
    }
    s->bus_address_ = address->substr(0, address->size() - 1);
    return s;
  }

  fs::path runtime() const { return folder_.path() / "run"; }
  const std::string& display() const { return display_; }

  // What a program needs to reach this display and bus.
  std::vector<std::string> vars() const {
    return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
            "XDG_RUNTIME_DIR=" + runtime().string()};
  }
  std::vector<std::string> tool_env() const {
    auto env = environment(vars());
    env.push_back("HOME=" + folder_.str());
    return env;
  }

 private:
  DesktopSession() = default;
  TempFolder folder_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> bus_;
};

// The StatusNotifier host; each answer is one line "<command> <json>".
class TrayHost {
 public:
  static std::unique_ptr<TrayHost> start(const DesktopSession& session) {
    std::unique_ptr<TrayHost> h(new TrayHost());
    h->child_ = Child::start({kPython.string(), (kScripts / "sni_host.py").string()}, session.tool_env());
    if (!h->child_ || !h->child_->out().expect("ready ")) {
      ADD_FAILURE() << "the StatusNotifier host did not start: " << (h->child_ ? h->child_->err().all() : "");
      return nullptr;
    }
    return h;
  }

  // Generous: under a sanitizer on a busy machine GTK's accessibility set-up
  // alone can take seconds before the icon is created.
  bool wait_registered() { return line("registered", std::chrono::seconds(40)).has_value(); }
  // What the host wrote to standard error, for failure messages.
  std::string said() const { return child_->err().all(); }

  Json::Value ask(const std::string& command) {
    child_->send_line(command);
    const std::string word = command.substr(0, command.find(' '));
    auto answer = line(word);
    if (!answer) throw std::runtime_error("no answer to " + command + "; host said: " + child_->err().all());
    if (answer->isMember("error")) throw std::runtime_error(command + ": " + (*answer)["error"].asString());
    return *answer;
  }

 private:
  TrayHost() = default;

  std::optional<Json::Value> line(const std::string& word, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!child_->out().expect(word + " ", limit)) return std::nullopt;
    auto text = child_->out().expect("\n");
    if (!text) return std::nullopt;
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text->data(), text->data() + text->size(), &value, &errors)) return std::nullopt;
    return value;
  }

  std::unique_ptr<Child> child_;
};

// Both menus as the same text: one item per line, two spaces per level,
// "-----" for a separator, "[x] "/"[ ] " for a check item, " >" after a
// submenu and " (disabled)" after a greyed item.
void model_lines(const std::vector<local_ui::MenuItem>& items, const std::string& indent, std::string& out) {
  for (const auto& item : items) {
    out += indent;
    switch (item.kind) {
      case local_ui::MenuItem::Kind::Separator:
        out += "-----\n";
        continue;
      case local_ui::MenuItem::Kind::Submenu:
        out += item.text + " >\n";
        model_lines(item.items, indent + "  ", out);
        continue;
      case local_ui::MenuItem::Kind::Check:
        out += item.checked ? "[x] " : "[ ] ";
        break;
      case local_ui::MenuItem::Kind::Action:
        break;
    }
    out += item.text + (item.enabled() ? "" : " (disabled)") + "\n";
  }
}

std::string model_text(const local_ui::Menu& menu) {
  std::string out;
  model_lines(menu, "", out);
  return out;
}

void layout_lines(const Json::Value& node, const std::string& indent, std::string& out) {
  for (const auto& item : node["children"]) {
    if (!item.get("visible", true).asBool()) continue;
    out += indent;
    if (item.get("type", "standard").asString() == "separator") {
      out += "-----\n";
      continue;
    }
    const std::string label = item["label"].asString();
    if (item.get("children-display", "").asString() == "submenu") {
      out += label + " >\n";
      layout_lines(item, indent + "  ", out);
      continue;
    }
    if (item.get("toggle-type", "").asString() == "checkmark")
      out += item.get("toggle-state", 0).asInt() == 1 ? "[x] " : "[ ] ";
    out += label + (item.get("enabled", true).asBool() ? "" : " (disabled)") + "\n";
  }
}

std::string layout_text(const Json::Value& layout) {
  std::string out;
  layout_lines(layout, "", out);
  return out;
}

local_ui::MenuSnapshot snapshot_for(const Companion& companion, std::vector<store::DeviceGrantRow> grants, bool paused) {
  local_ui::MenuSnapshot snapshot;
  snapshot.grants = std::move(grants);
  snapshot.approved_roots.emplace();
  for (const auto& root : companion.roots()) snapshot.approved_roots->push_back(root.string());
  snapshot.paused = paused;
  return snapshot;
}

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool"})
      if (!find_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    if (!executable(kPython)) GTEST_SKIP() << kPython << " is not installed";
    session_ = DesktopSession::start();
    ASSERT_TRUE(session_);
    host_ = TrayHost::start(*session_);
    ASSERT_TRUE(host_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    output_ = kOutput / info->name();
    fs::create_directories(output_);
    // Stands in for the desktop's opener: says what it was asked to open.
    fs::create_directories(stubs_.path());
    std::ofstream(stubs_.path() / "xdg-open") << "#!/bin/sh\necho \"xdg-open asked to open $1\" >&2\n";
    fs::permissions(stubs_.path() / "xdg-open", fs::perms::owner_all);
  }

  // The companion on this display and bus with the desktop back end; with
  // `accessible` its dialogs can be read over the accessibility bus.
  std::unique_ptr<Companion> start_companion(bool accessible, CompanionOptions options = {}) {
    // The test's own entries win over the session's.
    auto own = std::move(options.env);
    options.env = session_->vars();
    options.env.insert(options.env.end(), own.begin(), own.end());
    options.env.push_back("TOVIK_UI=gtk");
    const char* path = std::getenv("PATH");
    options.env.push_back("PATH=" + stubs_.str() + ":" + (path ? path : "/usr/bin:/bin"));
    if (!accessible) options.env.push_back("NO_AT_BRIDGE=1");
    return Companion::start(std::move(options));
  }

  ToolRun xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), find_tool("xdotool")->string());
    return run_tool(args, session_->tool_env());
  }

  // The X window with exactly this title, waiting for it to appear.
  std::optional<std::string> window_titled(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string pattern;
    for (char c : title) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    while (std::chrono::steady_clock::now() < deadline) {
      auto found = xdotool({"search", "--name", "^" + pattern + "$"});
      if (found.exit == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The labels of the companion's open dialogs, joined as the dialog text
  // was split; waits until one reads `text`.
  bool dialog_reads(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      auto run = run_tool({kPython.string(), (kScripts / "desktop_tool.py").string(), "dialogs"}, session_->tool_env());
      Json::Value windows;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      if (run.exit == 0 && reader->parse(run.out.data(), run.out.data() + run.out.size(), &windows, nullptr)) {
        for (const auto& labels : windows) {
          std::string joined;
          for (const auto& label : labels) joined += (joined.empty() ? "" : "\n\n") + label.asString();
          if (joined == text) return true;
          seen = joined;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no dialog reads:\n" << text << "\nlast seen:\n" << seen;
    return false;
  }

  void screenshot(const std::string& name) {
    const fs::path file = output_ / (name + ".png");
    auto run = run_tool({kPython.string(), (kScripts / "desktop_tool.py").string(), "screenshot", file.string()},
                        session_->tool_env());
    EXPECT_EQ(run.exit, 0);
    EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
  }

  // Focuses the window and presses the button's mnemonic (alt+y for Yes).
  void press(const std::string& window, const std::string& keys) {
    EXPECT_EQ(xdotool({"windowfocus", "--sync", window}).exit, 0);
    EXPECT_EQ(xdotool({"key", keys}).exit, 0);
  }

  // Reads the menu until it matches `expected` (rebuilds arrive after the click that caused them).
  void expect_menu(const local_ui::Menu& expected) {
    const std::string want = model_text(expected);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      got = layout_text(host_->ask("layout"));
      if (got == want) return;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(got, want);
  }

  proto::Response request(client::Phone& phone, const std::string& type, proto::JsonValue payload = {}) {
    return must(io_.run(phone.request(type, std::move(payload))));
  }

  bool paused_becomes(client::Phone& phone, bool paused) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto health = client::result_of<proto::HealthResult>(request(phone, "health.get"));
      if (health && health->remote_access_paused == paused) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  IoThreads io_;
  TempFolder stubs_;
  fs::path output_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<TrayHost> host_;
};

TEST_F(DesktopE2E, TheTrayIconShowsThePromptTheTitleAndTheMenuModel) {
  auto companion = start_companion(false);
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("user interface backend=gtk")) << companion->out().all();
  ASSERT_TRUE(companion->out().expect("tray icon ready")) << companion->out().all();
  ASSERT_TRUE(host_->wait_registered()) << companion->out().all() << "\nhost: " << host_->said();

  const auto props = host_->ask("props");
  EXPECT_EQ(props["properties"]["Title"].asString(), "TOVIK Shell Companion");
  EXPECT_EQ(props["properties"]["IconAccessibleDesc"].asString(), "TOVIK Shell Companion");
  EXPECT_EQ(props["properties"]["Status"].asString(), "Active");
  const auto& icon = props["icon"];
  EXPECT_EQ(icon["width"].asInt(), 32);
  EXPECT_EQ(icon["height"].asInt(), 32);
  EXPECT_TRUE(icon["alpha"].asBool());
  EXPECT_EQ(icon["stray"].asInt(), 0) << "pixels neither dark grey nor green";
  // The chevron and the underscore, row by row: [row, first, last] runs.
  const std::vector<std::vector<int>> runs{{8, 7, 8},   {9, 7, 10},  {10, 7, 12}, {11, 7, 14},  {12, 9, 14},
                                           {13, 11, 14}, {14, 13, 14}, {16, 13, 14}, {17, 11, 14}, {18, 9, 14},
                                           {19, 7, 14},  {20, 7, 12},  {21, 7, 10},  {21, 16, 25}, {22, 7, 8},
                                           {22, 16, 25}, {23, 16, 25}};
  std::vector<std::vector<int>> seen;
  for (int row = 0; row < 32; ++row)
    for (const auto& run : icon["green"].get(std::to_string(row), Json::arrayValue))
      seen.push_back({row, run[0].asInt(), run[1].asInt()});
  EXPECT_EQ(seen, runs);

  expect_menu(local_ui::menu_for(snapshot_for(*companion, {}, false)));

  // The check item goes through the command thread and comes back checked in a new menu.
  host_->ask("click Pause remote access");
  ASSERT_TRUE(companion->out().expect("pause toggled from tray paused=true"));
  expect_menu(local_ui::menu_for(snapshot_for(*companion, {}, true)));
  host_->ask("click Pause remote access");
  ASSERT_TRUE(companion->out().expect("pause toggled from tray paused=false"));
  expect_menu(local_ui::menu_for(snapshot_for(*companion, {}, false)));
}

TEST_F(DesktopE2E, PairingThroughTheApprovalDialogThenPauseAndQuitFromTheMenu) {
  auto companion = start_companion(true);
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions")) << companion->out().all();
  ASSERT_TRUE(host_->wait_registered()) << companion->out().all() << "\nhost: " << host_->said();

  host_->ask("click Pair phone…");
  ASSERT_TRUE(companion->out().expect("Pairing code: ")) << companion->out().all();
  const std::string code = companion->out().expect("\n").value_or("");
  ASSERT_FALSE(code.empty());
  // The image goes to the desktop's opener, which the companion does not wait for.
  EXPECT_TRUE(companion->err().expect("xdg-open asked to open " + (companion->app_folder() / "pairing.png").string()))
      << companion->err().all();

  const std::string device = "Pixel on the desk";
  auto key = must(client::DeviceKey::generate());
  auto phone = must(companion->connect(io_));
  auto pending = must(io_.run(phone.request_pairing(code.substr(0, code.size() - 1), device, key)));

  auto dialog = window_titled("Pair a phone?");
  ASSERT_TRUE(dialog) << companion->err().all();
  // With the fingerprints of the phone's key and of the PC's.
  EXPECT_TRUE(dialog_reads(local_ui::ui_text::pair_text(device, pending.verification_phrase,
                                                   proto::key_fingerprint(key.spki()),
                                                   proto::fingerprint_of_digest(companion->pin()))));
  screenshot("pairing-dialog");
  press(*dialog, "alt+y");

  auto event = must(io_.run(phone.next_event()));
  ASSERT_EQ(event.type, "event.pair.approved");
  auto approved = proto::from_json<proto::PairApproved>(event.payload);
  ASSERT_TRUE(approved);
  must(io_.run(phone.authenticate(approved->enrolled_device_id, key, companion->pin())));

  store::DeviceGrantRow grant;
  grant.device_id = approved->enrolled_device_id;
  grant.name = device;
  grant.status = store::kGrantActive;
  expect_menu(local_ui::menu_for(snapshot_for(*companion, {grant}, false)));

  host_->ask("click Pause remote access");
  EXPECT_TRUE(paused_becomes(phone, true));
  expect_menu(local_ui::menu_for(snapshot_for(*companion, {grant}, true)));

  host_->ask("click Quit");
  auto quit = window_titled("TOVIK Shell Companion");
  ASSERT_TRUE(quit);
  EXPECT_TRUE(dialog_reads(std::string(local_ui::ui_text::kQuitText)));
  press(*quit, "alt+y");
  EXPECT_EQ(companion->wait_exit(10s), 0);
  EXPECT_TRUE(companion->out().expect("tovik-companion stopped"));
}

// Another program on the port: the listener finds it taken, its thread shows the dialog.
TEST_F(DesktopE2E, ASecondInstanceShowsThePortDialogFromTheListenerThread) {
  auto first = start_companion(false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->out().expect("listening for companions")) << first->out().all();

  // A runtime folder of its own: the first copy's control socket is out of its sight.
  TempFolder runtime;
  CompanionOptions options;
  options.port = first->port();
  options.env.push_back("XDG_RUNTIME_DIR=" + runtime.str());
  auto second = start_companion(true, options);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->out().expect("bind failed"));
  auto dialog = window_titled("TOVIK Shell Companion");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog_reads(local_ui::ui_text::port_in_use_text(first->port())));
  screenshot("port-in-use-dialog");
  press(*dialog, "Return");
  EXPECT_EQ(second->wait_exit(10s), 1);
}

// The same user's second copy is found through the control socket before it opens anything.
TEST_F(DesktopE2E, ASecondCopyNamesTheRunningOneInThePortDialog) {
  auto first = start_companion(false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->out().expect("listening for companions")) << first->out().all();

  CompanionOptions options;
  options.home = first->home();
  auto second = start_companion(true, options);
  ASSERT_TRUE(second);
  auto dialog = window_titled("TOVIK Shell Companion");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog_reads(local_ui::ui_text::port_in_use_text(first->port()) + "\nThe running copy is process " +
                           std::to_string(first->pid()) + "."));
  press(*dialog, "Return");
  EXPECT_EQ(second->wait_exit(10s), 1);
  EXPECT_EQ(second->out().all().find("bind failed"), std::string::npos);
}

TEST_F(DesktopE2E, AnIconThatCannotBeWrittenIsLoggedAndTheProgramRunsOn) {
  TempFolder home;
  // A file where the icon folder would go.
  fs::create_directories(home.path() / ".config" / "TovikShell");
  std::ofstream(home.path() / ".config" / "TovikShell" / "icons") << "not a folder";
  CompanionOptions options;
  options.home = home.path();
  auto companion = start_companion(false, options);
  ASSERT_TRUE(companion);
  // The listener and the loop start side by side: their records come in either order.
  const auto icon_record = "failed to create tray icon error=\"failed to create " +
                           (companion->app_folder() / "icons").string() + "\"";
  ASSERT_TRUE(shows_up(companion->out(), icon_record)) << companion->out().all();
  ASSERT_TRUE(shows_up(companion->out(), "listening for companions")) << companion->out().all();
  auto phone = must(companion->connect(io_));
  EXPECT_FALSE(companion->wait_exit(0ms));
  EXPECT_EQ(companion->out().all().find("tray icon ready"), std::string::npos);
}

// Without a display the console takes over, whether or not the desktop was asked for.
TEST(DesktopChoice, WithoutADisplayTheConsoleBackEndRuns) {
  struct Case {
    std::string tovik_ui;
    std::string record;
  };
  for (const auto& c : std::vector<Case>{
           {"", "user interface backend=console reason=\"no display\""},
           {"gtk", "desktop user interface unavailable; using the console reason=\"TOVIK_UI=gtk\" error="},
       }) {
    SCOPED_TRACE("TOVIK_UI=" + c.tovik_ui);
    CompanionOptions options;
    options.env = {"TOVIK_UI=" + c.tovik_ui};
    auto companion = Companion::start(options);
    ASSERT_TRUE(companion);
    ASSERT_TRUE(companion->out().expect(c.record)) << companion->out().all();
    ASSERT_TRUE(companion->out().expect("Pair phone…  [pair]")) << companion->out().all();
    companion->send_line("quit");
    ASSERT_TRUE(companion->out().expect("[y/N] "));
    companion->send_line("y");
    EXPECT_EQ(companion->wait_exit(10s), 0);
    const std::string all = companion->out().all();
    EXPECT_EQ(all.find("user interface"), all.rfind("user interface")) << "the choice is logged once";
  }
}

}  // namespace
}  // namespace tovik::test_support
