#pragma once
// The tray menu as plain data, built from a snapshot of what it shows, so
// every user-interface back end draws the same menu and tests can read it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "proto/messages.hpp"
#include "store/grants.hpp"

namespace tovik::local_ui {

inline constexpr std::string_view kAppTitle = "TOVIK Shell Companion";

namespace menu_id {
inline constexpr std::string_view kPair = "pair";
inline constexpr std::string_view kQuit = "quit";
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kAddRoot = "addroot";
inline constexpr std::string_view kRevokePrefix = "revoke:";
inline constexpr std::string_view kEndPrefix = "end:";
inline constexpr std::string_view kDelRootPrefix = "delroot:";
inline constexpr std::string_view kDisconnectPrefix = "disconnect:";
}  // namespace menu_id

struct MenuItem {
  enum class Kind { Action, Check, Separator, Submenu };

  Kind kind = Kind::Action;
  std::string text;
  // Actions and check items are enabled exactly when they have an id;
  // the others are informational and greyed out.
  std::optional<std::string> id;
  bool checked = false;
  std::vector<MenuItem> items;  // submenus only

  bool enabled() const { return kind == Kind::Submenu || id.has_value(); }

  static MenuItem action(std::string text, std::string id);
  static MenuItem info(std::string text);
  static MenuItem check(std::string text, std::string id, bool checked);
  static MenuItem separator();
  static MenuItem submenu(std::string text, std::vector<MenuItem> items);

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

using Menu = std::vector<MenuItem>;

// What the menu shows, read by the caller. An unreadable list is nothing.
struct MenuSnapshot {
  std::optional<std::vector<store::DeviceGrantRow>> grants;  // oldest first
  std::vector<proto::SessionSummary> sessions;                // as the broker lists them
  std::optional<std::vector<std::string>> approved_roots;
  bool paused = false;
  std::vector<common::Uuid> connected;  // devices with an authenticated connection
};

Menu menu_for(const MenuSnapshot& snapshot);

// A session's name in the menu and dialogs: its label, else its folder,
// made fit to show (peer_text.hpp).
std::string session_title(const proto::SessionSummary& session);

// Depth-first search for an enabled item with this id.
bool menu_has_id(const Menu& menu, std::string_view id);

// The tray icon: a green prompt sign on dark grey, 32 × 32 RGBA, rows from the top.
inline constexpr int kIconSize = 32;
std::vector<std::uint8_t> tray_icon_rgba();

}  // namespace tovik::local_ui
