#include "local_ui/menu.hpp"

#include <algorithm>
#include <utility>

#include "phone_server/peer_text.hpp"

namespace tovik::local_ui {

MenuItem MenuItem::action(std::string text, std::string id) {
  MenuItem item;
  item.text = std::move(text);
  item.id = std::move(id);
  return item;
}

MenuItem MenuItem::info(std::string text) {
  MenuItem item;
  item.text = std::move(text);
  return item;
}

MenuItem MenuItem::check(std::string text, std::string id, bool checked) {
  MenuItem item = action(std::move(text), std::move(id));
  item.kind = Kind::Check;
  item.checked = checked;
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::Separator;
  return item;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::Submenu;
  item.text = std::move(text);
  item.items = std::move(items);
  return item;
}

std::string session_title(const proto::SessionSummary& session) {
  // An empty label would leave a blank line in the menu.
  if (session.label && !session.label->empty()) return phone_server::shown_name(*session.label);
  return common::printable(session.project_path, phone_server::kShownPathChars);
}

namespace {

std::vector<MenuItem> device_items(const std::optional<std::vector<store::DeviceGrantRow>>& grants,
                                   const std::vector<common::Uuid>& connected) {
  std::vector<MenuItem> items;
  if (grants) {
    for (const auto& grant : *grants) {
      const std::string id = grant.device_id.to_string();
      const std::string name = phone_server::shown_name(grant.name);
      const bool active = grant.status == store::kGrantActive;
      items.push_back(MenuItem::info(name + " — " + id.substr(0, 8) + (active ? "" : " (revoked)")));
      if (active) {
        items.push_back(MenuItem::action("Revoke " + name, std::string(menu_id::kRevokePrefix) + id));
      } else if (std::find(connected.begin(), connected.end(), grant.device_id) != connected.end()) {
        // Should never be: its connections are closed when it is revoked.
        items.push_back(MenuItem::action("Disconnect " + name, std::string(menu_id::kDisconnectPrefix) + id));
      }
    }
  }
  if (items.empty()) items.push_back(MenuItem::info("No paired devices"));
  return items;
}

std::vector<MenuItem> session_items(const std::vector<proto::SessionSummary>& sessions) {
  std::vector<MenuItem> items;
  for (const auto& session : sessions) {
    const std::string title = session_title(session);
    const bool running = session.state == proto::SessionState::Running;
    items.push_back(
        MenuItem::info(title + " — " + session.shell.name + " (" + (running ? "running" : "exited") + ")"));
    if (running)
      items.push_back(
          MenuItem::action("End " + title, std::string(menu_id::kEndPrefix) + session.session_id.to_string()));
  }
  if (items.empty()) items.push_back(MenuItem::info("No sessions"));
  return items;
}

std::vector<MenuItem> folder_items(const std::optional<std::vector<std::string>>& roots) {
  std::vector<MenuItem> items;
  if (roots) {
    // With a single folder there is no Remove item: the last one stays.
    const bool removable = roots->size() >= 2;
    for (const auto& root : *roots) {
      items.push_back(MenuItem::info(common::printable(root, phone_server::kShownPathChars)));
      if (removable)
        items.push_back(MenuItem::action("Remove " + common::printable(root, phone_server::kShownPathChars),
                                         std::string(menu_id::kDelRootPrefix) + root));
    }
  }
  if (items.empty()) items.push_back(MenuItem::info("(none — phones cannot browse)"));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::action("Add folder…", std::string(menu_id::kAddRoot)));
  return items;
}

}  // namespace

Menu menu_for(const MenuSnapshot& snapshot) {
  return {
      MenuItem::action("Pair phone…", std::string(menu_id::kPair)),
      MenuItem::submenu("Devices", device_items(snapshot.grants, snapshot.connected)),
      MenuItem::submenu("Sessions", session_items(snapshot.sessions)),
      MenuItem::submenu("Approved folders", folder_items(snapshot.approved_roots)),
      MenuItem::separator(),
      MenuItem::check("Pause remote access", std::string(menu_id::kPause), snapshot.paused),
      MenuItem::separator(),
      MenuItem::action("Quit", std::string(menu_id::kQuit)),
  };
}

bool menu_has_id(const Menu& menu, std::string_view id) {
  for (const auto& item : menu) {
    if (item.kind == MenuItem::Kind::Submenu) {
      if (menu_has_id(item.items, id)) return true;
    } else if (item.id && *item.id == id) {
      return true;
    }
  }
  return false;
}

namespace {

struct GreenRun {
  int row, first, last;
};

// The chevron (rows 8 to 22) and the underscore (rows 21 to 23).
constexpr std::array<GreenRun, 17> kGreen{{{8, 7, 8},
                                           {9, 7, 10},
                                           {10, 7, 12},
                                           {11, 7, 14},
                                           {12, 9, 14},
                                           {13, 11, 14},
                                           {14, 13, 14},
                                           {16, 13, 14},
                                           {17, 11, 14},
                                           {18, 9, 14},
                                           {19, 7, 14},
                                           {20, 7, 12},
                                           {21, 7, 10},
                                           {22, 7, 8},
                                           {21, 16, 25},
                                           {22, 16, 25},
                                           {23, 16, 25}}};

}  // namespace

std::vector<std::uint8_t> tray_icon_rgba() {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(kIconSize * kIconSize * 4);
  for (int i = 0; i < kIconSize * kIconSize; ++i) pixels.insert(pixels.end(), {0x1E, 0x1E, 0x1E, 0xFF});
  auto paint = [&](int row, int col) {
    const auto at = static_cast<std::size_t>((row * kIconSize + col) * 4);
    pixels[at] = 0x3C;
    pixels[at + 1] = 0xC8;
    pixels[at + 2] = 0x73;
  };
  for (const auto& run : kGreen)
    for (int col = run.first; col <= run.last; ++col) paint(run.row, col);
  return pixels;
}

}  // namespace tovik::local_ui
