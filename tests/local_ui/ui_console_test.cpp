#include "local_ui/ui_console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <streambuf>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/proc_view.hpp"
#include "support/temp_folder.hpp"

namespace tovik::local_ui {
namespace {

using namespace std::chrono_literals;

Menu sample_menu() {
  MenuSnapshot snapshot;
  snapshot.grants = {store::DeviceGrantRow{*common::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), "Pixel",
                                           {}, "active", 0, std::nullopt}};
  snapshot.approved_roots = std::vector<std::string>{"/home/me", "/srv"};
  snapshot.paused = true;
  return menu_for(snapshot);
}

TEST(ConsoleMenu, IndentsSubmenusAndShowsChecksSeparatorsAndIds) {
  EXPECT_EQ(format_console_menu(sample_menu()),
            "Pair phone…  [pair]\n"
            "Devices\n"
            "  Pixel — 0a1b2c3d\n"
            "  Revoke Pixel  [revoke:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d]\n"
            "Sessions\n"
            "  No sessions\n"
            "Approved folders\n"
            "  /home/me\n"
            "  Remove /home/me  [delroot:/home/me]\n"
            "  /srv\n"
            "  Remove /srv  [delroot:/srv]\n"
            "  -----\n"
            "  Add folder…  [addroot]\n"
            "-----\n"
            "[x] Pause remote access  [pause]\n"
            "-----\n"
            "Quit  [quit]\n");
  const Menu nested{MenuItem::submenu("A", {MenuItem::submenu("B", {MenuItem::check("c", "c", false)})})};
  EXPECT_EQ(format_console_menu(nested), "A\n  B\n    [ ] c  [c]\n");
}

struct Streams {
  explicit Streams(std::string script) : in(std::move(script)) {}
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
};

TEST(ConsoleDialogs, ConfirmIsYesOnlyForYOrYesInAnyCase) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"y\n", true},      {"yes\n", true}, {"Yes\n", true}, {"  YES \r\n", true}, {"Y", true},
      {"n\n", false},     {"\n", false},   {"", false},     {"yess\n", false},    {"no\ny\n", false},
      {"ja\n", false}};
  for (const auto& [script, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(script));
    Streams io(script);
    {
      auto ui = make_console_backend(io.in, io.out, io.err);
      EXPECT_EQ(ui->confirm("Title", "Line one\n\nLine two"), want);
    }
    const std::string prompt = "Title\nLine one\n\nLine two\n[y/N] ";
    // At the end of input the prompt's line is closed.
    if (script.empty()) EXPECT_EQ(io.out.str(), prompt + "\n");
    else EXPECT_TRUE(io.out.str().starts_with(prompt)) << io.out.str();
    EXPECT_EQ(io.err.str(), "");
  }
}

TEST(ConsoleDialogs, FolderPickerOffersOnlyFoldersThatExist) {
  test_support::TempFolder tmp;
  const auto base = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(base / "My Work");
  const auto file = tmp.file("notes.txt", "x");
  struct Case {
    std::string script;
    std::optional<std::filesystem::path> want;
    std::string err;
  };
  const std::vector<Case> cases{
      {base.string() + "/My Work/../My Work\n", base / "My Work", ""},
      {"  " + base.string() + "/My Work \n", base / "My Work", ""},
      {"\n", std::nullopt, ""},
      {"   \n/x\n", std::nullopt, ""},
      {"", std::nullopt, ""},
      {base.string() + "/none\n", std::nullopt,
       "Cannot add " + base.string() + "/none: No such file or directory (os error 2)\n"},
      {file + "\n", std::nullopt, "Cannot add " + file + ": not a folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.script));
    Streams io(c.script);
    {
      auto ui = make_console_backend(io.in, io.out, io.err);
      EXPECT_EQ(ui->pick_folder("Pick one"), c.want);
    }
    EXPECT_TRUE(io.out.str().starts_with("Pick one\nFolder path: "));
    EXPECT_EQ(io.err.str(), c.err);
  }
}

TEST(ConsoleDialogs, TypedFolderTakesTheHomeForALeadingTilde) {
  test_support::TempFolder tmp;
  const auto home = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(home / "src");
  EXPECT_EQ(resolve_typed_folder("~", home).value(), home);
  EXPECT_EQ(resolve_typed_folder("~/src/", home).value(), home / "src");
  EXPECT_FALSE(resolve_typed_folder("~src", home)) << "another user's home is not expanded";
  EXPECT_FALSE(resolve_typed_folder("~/src", std::nullopt));
}

// Input that arrives only when the test says so, as from a terminal.
class HeldInput : public std::streambuf {
 public:
  void give(std::string text) {
    std::lock_guard lock(mutex_);
    pending_ += text;
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pending_.empty() || ended_; });
    if (pending_.empty()) return traits_type::eof();
    current_ = std::move(pending_);
    pending_.clear();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_[0]);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  std::string current_;
  bool ended_ = false;
};

// Output that another thread may read while the console writes it.
class SharedOutput : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    text_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(ConsoleDialogs, AQuestionStillOpenAtItsDeadlineIsClosedAndALateAnswerIsACommand) {
  HeldInput held;
  SharedOutput shown;
  std::istream in(&held);
  std::ostream out(&shown);
  std::ostringstream err;
  {
    auto ui = make_console_backend(in, out, err);
    (void)ui->set_menu(sample_menu());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ui->ask("Pair?", "phrase", asked + std::chrono::milliseconds(200)), UiBackend::Answer::Expired);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
    EXPECT_TRUE(shown.text().ends_with("Pair?\nphrase\n[y/N] \nNo answer in time; this question is closed.\n"))
        << shown.text();
    held.give("y\n");
    EXPECT_TRUE(test_support::eventually([&] { return shown.text().find("Unknown command: y") != std::string::npos; }))
        << shown.text();
    held.end();
  }
}

TEST(ConsoleDialogs, ErrorGoesToStandardErrorWithoutWaitingForInput) {
  Streams io("y\n");
  auto ui = make_console_backend(io.in, io.out, io.err);
  std::thread other([&] { show_port_in_use(*ui, 47077); });
  other.join();
  EXPECT_EQ(io.err.str(),
            "TOVIK Shell Companion\nCannot listen on port 47077 — it is already in use.\n\nAnother tovik-companion "
            "instance is probably already running. Check the system tray. This copy will now exit.\n");
  EXPECT_EQ(io.out.str(), "");
  // The line was left for whoever asks next.
  EXPECT_TRUE(ui->confirm("t", "x"));
}

// Stands in for the tray: records what reaches it and asks what the tray would ask.
class ScriptedHandler : public EventHandler {
 public:
  explicit ScriptedHandler(UiBackend& ui) : ui_(ui) {}
  void resumed() override {
    (void)ui_.set_menu(sample_menu());
    note("resumed");
  }
  void user_event(UserEvent ev) override {
    if (auto* click = std::get_if<event::Menu>(&ev)) {
      if (click->id == "quit") note(std::string("quit:") + (ui_.confirm("Quit?", "Really?") ? "yes" : "no"));
      else if (click->id == "addroot") note("addroot:" + ui_.pick_folder("Folder?").value_or("(cancelled)").string());
      else note(click->id);
    } else if (auto* prompt = std::get_if<phone_server::PairingPrompt>(&ev)) {
      note("prompt:" + prompt->device_name + ":" + (ui_.confirm("Pair?", prompt->phrase) ? "yes" : "no"));
    } else if (std::holds_alternative<event::RefreshMenu>(ev)) {
      note("refresh");
    } else {
      note("exit");
    }
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until `what` has been recorded, at most a few seconds.
  bool wait_for(const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
    changed_.notify_all();
  }
  UiBackend& ui_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// Runs the loop on its own thread; `until` names the record after which the
// test posts Exit.
std::vector<std::string> run_script(Streams& io, const std::string& until,
                                    const std::function<void(UiBackend&)>& before = {}) {
  auto ui = make_console_backend(io.in, io.out, io.err);
  if (before) before(*ui);
  ScriptedHandler handler(*ui);
  auto done = std::async(std::launch::async, [&] { return ui->run(handler); });
  EXPECT_TRUE(handler.wait_for(until)) << "never saw " << until;
  EXPECT_TRUE(ui->proxy()(event::Exit{}));
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(ui->proxy()(event::RefreshMenu{})) << "the loop has ended";
  return handler.seen();
}

TEST(ConsoleLoop, LinesAreClicksCommandsOrAnswersInOrder) {
  test_support::TempFolder tmp;
  const auto folder = std::filesystem::canonical(tmp.path()).string();
  Streams io(
      "menu\n"
      "help\n"
      "bogus\n"
      "\n"
      "No sessions\n"
      "revoke:ffffffff-ffff-4fff-8fff-ffffffffffff\n"
      "  pause  \n"
      "quit\n"
      "no\n"
      "quit\n"
      "pause\n"  // answers the question, is no click
      "addroot\n"
      "  " + folder + "  \n"
      "quit\n"
      "YES\n"
      "delroot:/srv\n");
  const auto seen = run_script(io, "delroot:/srv");
  EXPECT_EQ(seen, (std::vector<std::string>{"resumed", "pause", "quit:no", "quit:no", "addroot:" + folder, "quit:yes",
                                            "delroot:/srv", "exit"}));
  const std::string out = io.out.str();
  const std::string menu = format_console_menu(sample_menu());
  // Shown when the icon appears and on "menu".
  const auto first = out.find(menu);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find(menu, first + 1), std::string::npos);
  EXPECT_NE(out.find("  menu "), std::string::npos) << out;
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Unknown command: "), 3u) << out;
  EXPECT_EQ(count("Unknown command: bogus"), 1u);
  EXPECT_EQ(count("Unknown command: revoke:ffffffff"), 1u);
  EXPECT_EQ(count("Quit?\nReally?\n[y/N] "), 3u);
  EXPECT_EQ(count("Folder?\nFolder path: "), 1u);
  EXPECT_EQ(io.err.str(), "");
}

// As on the command line, an id may be cut to a prefix of 4 or more that names one item.
TEST(ConsoleLoop, IdsTakeUniquePrefixes) {
  Streams io(
      "revoke:0a1\n"
      "end:0a1b\n"
      "delroot:/sr\n"
      "revoke:0A1B2\n");
  const auto seen = run_script(io, "revoke:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(seen, (std::vector<std::string>{"resumed", "revoke:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "exit"}));
  const std::string out = io.out.str();
  EXPECT_NE(out.find("Unknown command: revoke:0a1 ("), std::string::npos) << out;  // too short
  EXPECT_NE(out.find("Unknown command: end:0a1b ("), std::string::npos) << out;    // no such session
  EXPECT_NE(out.find("Unknown command: delroot:/sr ("), std::string::npos) << out; // folders are whole
}

TEST(ConsoleLoop, APendingDialogTakesTheNextLineAndEndOfInputDoesNotQuit) {
  Streams io("pause\n");
  const auto seen = run_script(io, "refresh", [](UiBackend& ui) {
    // Queued before the loop runs: the prompt is the first thing it asks.
    ASSERT_TRUE(ui.proxy()(phone_server::PairingPrompt{common::Uuid::new_v4(), "Pixel", "3F2A-09C1-77DE-B005"}));
    ASSERT_TRUE(ui.proxy()(event::Menu{"quit"}));
    ASSERT_TRUE(ui.proxy()(event::RefreshMenu{}));
  });
  // "pause" answered the prompt; the quit question met the end of input.
  EXPECT_EQ(seen, (std::vector<std::string>{"resumed", "prompt:Pixel:no", "quit:no", "refresh", "exit"}));
}

}  // namespace
}  // namespace tovik::local_ui
