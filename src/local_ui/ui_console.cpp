#include "local_ui/ui_console.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "local_ui/id_match.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/thread.hpp"

namespace tovik::local_ui {

namespace log = common::log;

namespace {

void format_items(const std::vector<MenuItem>& items, const std::string& indent, std::string& out) {
  for (const auto& item : items) {
    out += indent;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        out += "-----\n";
        continue;
      case MenuItem::Kind::Submenu:
        out += item.text + "\n";
        format_items(item.items, indent + "  ", out);
        continue;
      case MenuItem::Kind::Check:
        out += item.checked ? "[x] " : "[ ] ";
        break;
      case MenuItem::Kind::Action:
        break;
    }
    out += item.text;
    if (item.id) out += "  [" + *item.id + "]";
    out += '\n';
  }
}

std::string trim(std::string_view s) { return std::string(common::trim_blanks(s)); }

bool is_yes(std::string_view answer) {
  std::string lower(answer);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "y" || lower == "yes";
}

constexpr std::string_view kHelp =
    "Commands:\n"
    "  menu                print the menu\n"
    "  help                print this list\n"
    "  <id>                choose the menu item shown with [<id>]: pair, pause, quit, addroot,\n"
    "                      revoke:<device id>, end:<session id>, delroot:<folder>;\n"
    "                      an id may be shortened to a unique prefix of at least 4 characters\n"
    "A question waiting for an answer takes the next line.\n";

constexpr std::string_view kHint = "Type an id in brackets to choose that item; \"help\" lists the commands.\n";

// Everything the reader thread shares with the loop; the thread keeps it
// alive when it outlives the backend.
struct ConsoleState {
  ConsoleState(std::istream& i, std::ostream& o, std::ostream& e) : in(i), out(o), err(e) {}

  std::istream& in;
  std::ostream& out;
  std::ostream& err;

  std::mutex mutex;
  std::condition_variable changed;
  // The loop's queue; the number is that of a click read from input, else 0.
  std::deque<std::pair<UserEvent, std::uint64_t>> events;
  bool loop_ended = false;
  std::optional<Menu> menu;
  bool reader_started = false;
  bool input_ended = false;
  bool stopping = false;
  bool dialog_waiting = false;
  std::optional<std::string> answer;
  std::uint64_t clicks_posted = 0;
  std::uint64_t clicks_handled = 0;

  bool dialog_needs_line() const { return dialog_waiting && !answer; }

  void command(std::unique_lock<std::mutex>& lock, const std::string& line) {
    if (line.empty()) return;
    if (line == "menu") {
      if (menu) out << format_console_menu(*menu) << std::flush;
      return;
    }
    if (line == "help") {
      out << kHelp << std::flush;
      return;
    }
    std::string id = line;
    if (menu && !menu_has_id(*menu, id)) {
      auto completed = complete_menu_id(*menu, line);
      if (!completed) {
        out << completed.error() << "\n" << std::flush;
        return;
      }
      if (*completed) id = std::move(**completed);
    }
    if (!menu || !menu_has_id(*menu, id)) {
      out << "Unknown command: " << common::printable(line, 256) << " (\"help\" lists the commands)\n" << std::flush;
      return;
    }
    const std::uint64_t click = ++clicks_posted;
    events.emplace_back(event::Menu{id}, click);
    changed.notify_all();
    changed.wait(lock, [&] { return clicks_handled >= click || dialog_needs_line() || loop_ended || stopping; });
  }

  void read_lines() {
    for (;;) {
      std::string raw;
      const bool got = static_cast<bool>(std::getline(in, raw));
      std::unique_lock lock(mutex);
      if (stopping || loop_ended) return;
      if (!got) {
        input_ended = true;
        changed.notify_all();
        return;
      }
      std::string line = trim(raw);
      if (dialog_needs_line()) {
        answer = std::move(line);
        changed.notify_all();
        continue;
      }
      command(lock, line);
    }
  }
};

class ConsoleBackend final : public UiBackend {
 public:
  ConsoleBackend(std::istream& in, std::ostream& out, std::ostream& err)
      : state_(std::make_shared<ConsoleState>(in, out, err)) {}

  ConsoleBackend(const ConsoleBackend&) = delete;
  ConsoleBackend& operator=(const ConsoleBackend&) = delete;

  ~ConsoleBackend() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      state_->loop_ended = true;
      state_->changed.notify_all();
    }
    if (!reader_.joinable()) return;
    // A read from the terminal cannot be interrupted; that reader ends with the process.
    if (&state_->in == &std::cin) reader_.detach();
    else reader_.join();
  }

  common::Res<void> set_menu(Menu menu) override {
    std::lock_guard lock(state_->mutex);
    const bool first = !state_->menu;
    state_->menu = std::move(menu);
    if (first) state_->out << format_console_menu(*state_->menu) << kHint << std::flush;
    return {};
  }

  Answer ask(std::string_view title, std::string_view text,
             std::optional<std::chrono::steady_clock::time_point> deadline) override {
    std::unique_lock lock(state_->mutex);
    state_->out << title << '\n' << text << '\n' << "[y/N] " << std::flush;
    bool expired = false;
    const auto line = next_line(lock, deadline, &expired);
    if (expired) return Answer::Expired;
    return line && is_yes(*line) ? Answer::Yes : Answer::No;
  }

  void error(std::string_view title, std::string_view text) override {
    std::lock_guard lock(state_->mutex);
    state_->err << title << '\n' << text << '\n' << std::flush;
  }

  std::optional<std::filesystem::path> pick_folder(std::string_view title) override {
    std::unique_lock lock(state_->mutex);
    state_->out << title << '\n' << "Folder path: " << std::flush;
    auto line = next_line(lock);
    if (!line || line->empty()) return std::nullopt;
    // A real picker only offers folders that exist.
    const auto user = platform::user_folders();
    auto folder = resolve_typed_folder(*line, user ? std::optional(user->profile) : std::nullopt);
    if (!folder) {
      state_->err << folder.error() << '\n' << std::flush;
      return std::nullopt;
    }
    return std::move(*folder);
  }

  EventProxy proxy() override {
    return [state = state_](UserEvent ev) {
      std::lock_guard lock(state->mutex);
      if (state->loop_ended) return false;
      state->events.emplace_back(std::move(ev), 0);
      state->changed.notify_all();
      return true;
    };
  }

  common::Res<void> run(EventHandler& handler) override {
    handler.resumed();
    std::unique_lock lock(state_->mutex);
    for (;;) {
      // Events posted before the loop ran go first, so input cannot overtake them.
      if (state_->events.empty()) start_reader(lock);
      state_->changed.wait(lock, [&] { return !state_->events.empty(); });
      auto [ev, click] = std::move(state_->events.front());
      state_->events.pop_front();
      const bool exit = std::holds_alternative<event::Exit>(ev);
      lock.unlock();
      handler.user_event(std::move(ev));
      lock.lock();
      if (click != 0) state_->clicks_handled = click;
      if (exit) {
        state_->loop_ended = true;
        state_->events.clear();
      }
      state_->changed.notify_all();
      if (exit) return {};
    }
  }

 private:
  void start_reader(std::unique_lock<std::mutex>&) {
    if (state_->reader_started) return;
    state_->reader_started = true;
    try {
      reader_ = std::thread([state = state_] {
        platform::name_this_thread("console-in");
        state->read_lines();
      });
    } catch (const std::system_error& e) {
      log::error(kUiTarget, "cannot read console input", {{"error", e.what()}});
      state_->input_ended = true;
    }
  }

  // The next input line for a dialog; nothing at the end of input, or at
  // the deadline (`expired` then set, and the question closed).
  std::optional<std::string> next_line(std::unique_lock<std::mutex>& lock,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                       bool* expired = nullptr) {
    const auto close_unanswered = [&] {
      state_->dialog_waiting = false;
      state_->out << "\nNo answer in time; this question is closed.\n" << std::flush;
      if (expired) *expired = true;
      return std::nullopt;
    };
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return close_unanswered();
    start_reader(lock);
    if (state_->input_ended) {
      state_->out << '\n' << std::flush;
      return std::nullopt;
    }
    state_->dialog_waiting = true;
    state_->answer.reset();
    state_->changed.notify_all();
    const auto answered = [&] { return state_->answer || state_->input_ended || state_->stopping; };
    if (!deadline) state_->changed.wait(lock, answered);
    else if (!state_->changed.wait_until(lock, *deadline, answered)) return close_unanswered();
    state_->dialog_waiting = false;
    auto line = std::move(state_->answer);
    state_->answer.reset();
    if (!line) state_->out << '\n' << std::flush;  // ends the prompt's line
    return line;
  }

  std::shared_ptr<ConsoleState> state_;
  std::thread reader_;
};

}  // namespace

common::Result<std::filesystem::path, std::string> resolve_typed_folder(
    std::string_view typed, const std::optional<std::filesystem::path>& home) {
  std::string text(typed);
  if ((text == "~" || text.starts_with("~/")) && home) text = home->native() + text.substr(1);
  std::error_code ec;
  const auto canonical = platform::canonical(text, ec);
  if (ec) return common::fail("Cannot add " + std::string(typed) + ": " + platform::os_error(ec.value()).full());
  if (!std::filesystem::is_directory(canonical, ec))
    return common::fail("Cannot add " + std::string(typed) + ": not a folder");
  return canonical;
}

std::string format_console_menu(const Menu& menu) {
  std::string out;
  format_items(menu, "", out);
  return out;
}

std::unique_ptr<UiBackend> make_console_backend(std::istream& in, std::ostream& out, std::ostream& err) {
  return std::make_unique<ConsoleBackend>(in, out, err);
}

}  // namespace tovik::local_ui
