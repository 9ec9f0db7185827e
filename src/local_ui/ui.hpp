#pragma once
// What every user-interface back end offers the tray (a menu, dialogs, a
// folder picker and an event loop on the main thread), the events that
// reach that loop, and the task that turns UI nudges and pairing prompts
// into such events.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "local_ui/menu.hpp"
#include "phone_server/state.hpp"
#include "common/channels.hpp"
#include "common/error.hpp"

namespace tovik::local_ui {

inline constexpr std::string_view kUiTarget = "tovik_companion";

namespace event {
// A click on the menu item with this id.
struct Menu {
  std::string id;
  friend bool operator==(const Menu&, const Menu&) = default;
};
struct RefreshMenu {
  friend bool operator==(const RefreshMenu&, const RefreshMenu&) = default;
};
// Ends the event loop once handled.
struct Exit {
  friend bool operator==(const Exit&, const Exit&) = default;
};
}  // namespace event

using UserEvent = std::variant<event::Menu, phone_server::PairingPrompt, event::RefreshMenu, event::Exit>;

// Posts to the event loop from any thread, also after the loop has gone;
// false then (the event is dropped).
using EventProxy = std::function<bool(UserEvent)>;

// Receives the loop's notifications on the loop's thread.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // Once, when the loop starts running.
  virtual void resumed() = 0;
  // Every user event, in the order posted.
  virtual void user_event(UserEvent event) = 0;
};

class UiBackend {
 public:
  virtual ~UiBackend() = default;

  // The first call shows the tray icon with this menu; later calls replace the menu.
  virtual common::Res<void> set_menu(Menu menu) = 0;
  enum class Answer { Yes, No, Expired };
  // Modal; Yes only for Yes. A question still open at `deadline` is closed
  // as Expired (it says so), so that a late answer is not taken for it.
  // Loop thread only.
  virtual Answer ask(std::string_view title, std::string_view text,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) = 0;
  // Modal; true only for Yes. Loop thread only.
  bool confirm(std::string_view title, std::string_view text) { return ask(title, text) == Answer::Yes; }
  // Modal; returns once dismissed. Any thread.
  virtual void error(std::string_view title, std::string_view text) = 0;
  // Nothing when cancelled. Loop thread only.
  virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
  virtual EventProxy proxy() = 0;
  // Runs the loop on the calling thread until an event::Exit has been handled.
  virtual common::Res<void> run(EventHandler& handler) = 0;
};

// The confirmation and picker texts, shared by the tray and its tests.
namespace ui_text {
inline constexpr std::string_view kQuitText =
    "Quit TOVIK Shell Companion?\n\nAll remote shell sessions on this PC will be ended and phones will be "
    "disconnected.";
inline constexpr std::string_view kRevokeTitle = "Revoke device";
inline constexpr std::string_view kEndTitle = "End session";
inline constexpr std::string_view kPairTitle = "Pair a phone?";
inline constexpr std::string_view kAddRootTitle = "Add an approved folder (phones can browse and open shells under it)";

std::string revoke_text(std::string_view name);
std::string end_text(std::string_view title);
// The approval question; with the keys' fingerprints when they are known.
std::string pair_text(std::string_view device_name, std::string_view phrase, std::string_view device_key = {},
                      std::string_view pc_key = {});
std::string port_in_use_text(std::uint16_t port);
}  // namespace ui_text

// Which back end start-up tries: TOVIK_UI=console|gtk decides; otherwise the
// desktop when a display is reachable. Each value is nothing when unset.
enum class UiKind { Console, Desktop };
struct UiChoice {
  UiKind kind = UiKind::Console;
  std::string reason;  // for the start-up record
};
UiChoice choose_ui(std::optional<std::string_view> tovik_ui, std::optional<std::string_view> display,
                   std::optional<std::string_view> wayland_display);

// The dialog shown when no listener could be bound; from any thread, returns
// once the user has dismissed it.
void show_port_in_use(UiBackend& ui, std::uint16_t port);

class PromptRouter;

// Turns every nudge into event::RefreshMenu and every prompt into a
// PairingPrompt event until both channels close; prompts that `router`
// (when given) hands to another front end are not posted. Events the loop
// no longer takes are dropped.
boost::asio::awaitable<void> forward_to_ui(common::UnboundedQueue<phone_server::PairingPrompt>::Receiver prompts,
                                           common::UnboundedQueue<phone_server::Nudge>::Receiver nudges, EventProxy post,
                                           std::shared_ptr<PromptRouter> router = nullptr);

}  // namespace tovik::local_ui
