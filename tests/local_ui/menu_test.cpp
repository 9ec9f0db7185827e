#include "local_ui/menu.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovik::local_ui {
namespace {

using Item = MenuItem;

const auto kPhoneId = *common::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const auto kOldPhoneId = *common::Uuid::parse("ffeeddcc-bbaa-4998-8776-655443322110");
const auto kRunningId = *common::Uuid::parse("11111111-2222-4333-8444-555555555555");
const auto kExitedId = *common::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");

store::DeviceGrantRow grant(common::Uuid id, std::string name, std::string_view status) {
  store::DeviceGrantRow row;
  row.device_id = id;
  row.name = std::move(name);
  row.status = std::string(status);
  return row;
}

proto::SessionSummary session(common::Uuid id, std::string path, std::optional<std::string> label,
                              proto::SessionState state) {
  proto::SessionSummary s;
  s.session_id = id;
  s.project_path = std::move(path);
  s.label = std::move(label);
  s.shell.name = "bash";
  s.state = state;
  return s;
}

const MenuItem& submenu(const Menu& menu, std::string_view text) {
  for (const auto& item : menu)
    if (item.kind == Item::Kind::Submenu && item.text == text) return item;
  ADD_FAILURE() << "no submenu " << text;
  static const MenuItem none;
  return none;
}

TEST(TrayMenu, DefaultStateIsTheDocumentedLayout) {
  MenuSnapshot snapshot;
  snapshot.grants.emplace();
  snapshot.approved_roots = std::vector<std::string>{"/home/me"};
  const Menu want{
      Item::action("Pair phone…", "pair"),
      Item::submenu("Devices", {Item::info("No paired devices")}),
      Item::submenu("Sessions", {Item::info("No sessions")}),
      Item::submenu("Approved folders", {Item::info("/home/me"), Item::separator(), Item::action("Add folder…", "addroot")}),
      Item::separator(),
      Item::check("Pause remote access", "pause", false),
      Item::separator(),
      Item::action("Quit", "quit"),
  };
  EXPECT_EQ(menu_for(snapshot), want);
}

struct SubmenuCase {
  std::string name;
  MenuSnapshot snapshot;
  std::string submenu;
  std::vector<MenuItem> want;
};

std::vector<SubmenuCase> submenu_cases() {
  const auto add = Item::action("Add folder…", "addroot");
  std::vector<SubmenuCase> cases;
  {
    SubmenuCase c{"active and revoked grants", {}, "Devices", {}};
    c.snapshot.grants = {grant(kOldPhoneId, "Old phone", "revoked"), grant(kPhoneId, "Pixel", "active"),
                         grant(kOldPhoneId, "Tablet", "suspended")};
    c.want = {Item::info("Old phone — ffeeddcc (revoked)"), Item::info("Pixel — 0a1b2c3d"),
              Item::action("Revoke Pixel", "revoke:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
              Item::info("Tablet — ffeeddcc (revoked)")};
    cases.push_back(c);
  }
  {
    // Should never be; if it is, the user can cut it off.
    SubmenuCase c{"a revoked device still connected", {}, "Devices", {}};
    c.snapshot.grants = {grant(kOldPhoneId, "Old phone", "revoked"), grant(kPhoneId, "Pixel", "active")};
    c.snapshot.connected = {kOldPhoneId, kPhoneId};
    c.want = {Item::info("Old phone — ffeeddcc (revoked)"),
              Item::action("Disconnect Old phone", "disconnect:ffeeddcc-bbaa-4998-8776-655443322110"),
              Item::info("Pixel — 0a1b2c3d"), Item::action("Revoke Pixel", "revoke:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")};
    cases.push_back(c);
  }
  {
    // Names and labels come from phones: nothing in them may act on a terminal.
    SubmenuCase c{"control characters in names", {}, "Devices", {}};
    c.snapshot.grants = {grant(kPhoneId, "Pix\x1b]0;x\x07" "el", "active")};
    c.want = {Item::info("Pix\uFFFD]0;x\uFFFDel — 0a1b2c3d"),
              Item::action("Revoke Pix\uFFFD]0;x\uFFFDel", "revoke:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")};
    cases.push_back(c);
  }
  {
    SubmenuCase c{"control characters in labels", {}, "Sessions", {}};
    c.snapshot.sessions = {session(kRunningId, "/srv/app", "bu\r\nild", proto::SessionState::Exited)};
    c.want = {Item::info("bu\uFFFD\uFFFDild — bash (exited)")};
    cases.push_back(c);
  }
  {
    SubmenuCase c{"unreadable grants", {}, "Devices", {Item::info("No paired devices")}};
    cases.push_back(c);
  }
  {
    SubmenuCase c{"running and exited sessions", {}, "Sessions", {}};
    c.snapshot.sessions = {session(kRunningId, "/srv/app", "build", proto::SessionState::Running),
                           session(kExitedId, "/srv/old", std::nullopt, proto::SessionState::Exited),
                           session(kExitedId, "/srv/blank", "", proto::SessionState::Running)};
    c.want = {Item::info("build — bash (running)"),
              Item::action("End build", "end:11111111-2222-4333-8444-555555555555"),
              Item::info("/srv/old — bash (exited)"), Item::info("/srv/blank — bash (running)"),
              Item::action("End /srv/blank", "end:66666666-7777-4888-9999-aaaaaaaaaaaa")};
    cases.push_back(c);
  }
  {
    SubmenuCase c{"two roots can each be removed", {}, "Approved folders", {}};
    c.snapshot.approved_roots = std::vector<std::string>{"/home/me", "/srv/My Projects"};
    c.want = {Item::info("/home/me"), Item::action("Remove /home/me", "delroot:/home/me"),
              Item::info("/srv/My Projects"), Item::action("Remove /srv/My Projects", "delroot:/srv/My Projects"),
              Item::separator(), add};
    cases.push_back(c);
  }
  {
    SubmenuCase c{"no roots", {}, "Approved folders", {}};
    c.snapshot.approved_roots = std::vector<std::string>{};
    c.want = {Item::info("(none — phones cannot browse)"), Item::separator(), add};
    cases.push_back(c);
  }
  {
    SubmenuCase c{"unreadable configuration", {}, "Approved folders", {}};
    c.want = {Item::info("(none — phones cannot browse)"), Item::separator(), add};
    cases.push_back(c);
  }
  return cases;
}

TEST(TrayMenu, SubmenusFollowTheirState) {
  for (const auto& c : submenu_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(submenu(menu_for(c.snapshot), c.submenu).items, c.want);
  }
}

TEST(TrayMenu, PauseItemIsCheckedWhilePaused) {
  for (bool paused : {false, true}) {
    MenuSnapshot snapshot;
    snapshot.paused = paused;
    const Menu menu = menu_for(snapshot);
    ASSERT_EQ(menu[5].id, "pause");
    EXPECT_EQ(menu[5].kind, Item::Kind::Check);
    EXPECT_EQ(menu[5].checked, paused);
  }
}

TEST(TrayMenu, OnlyEnabledItemsAreFoundById) {
  MenuSnapshot snapshot;
  snapshot.sessions = {session(kRunningId, "/srv/app", std::nullopt, proto::SessionState::Running)};
  const Menu menu = menu_for(snapshot);
  EXPECT_TRUE(menu_has_id(menu, "quit"));
  EXPECT_TRUE(menu_has_id(menu, "end:11111111-2222-4333-8444-555555555555"));
  EXPECT_FALSE(menu_has_id(menu, "end:66666666-7777-4888-9999-aaaaaaaaaaaa"));
  EXPECT_FALSE(menu_has_id(menu, "No paired devices"));
  EXPECT_FALSE(menu_has_id(menu, "Sessions"));
}

TEST(TrayIcon, GreenPromptSignOnDarkGrey) {
  const auto pixels = tray_icon_rgba();
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kIconSize * kIconSize * 4));
  auto green = [&](int row, int col) {
    const auto at = static_cast<std::size_t>((row * kIconSize + col) * 4);
    const std::vector<std::uint8_t> px(pixels.begin() + static_cast<long>(at), pixels.begin() + static_cast<long>(at + 4));
    if (px == std::vector<std::uint8_t>{0x3C, 0xC8, 0x73, 0xFF}) return true;
    EXPECT_EQ(px, (std::vector<std::uint8_t>{0x1E, 0x1E, 0x1E, 0xFF})) << row << "," << col;
    return false;
  };
  std::set<std::pair<int, int>> lit;
  for (int row = 0; row < kIconSize; ++row)
    for (int col = 0; col < kIconSize; ++col)
      if (green(row, col)) lit.insert({row, col});
  // The chevron mirrors around row 15; the underscore is a 10 × 3 bar.
  for (const auto& [row, col] : lit) {
    EXPECT_TRUE(row >= 8 && row <= 23) << row;
    if (col < 16) EXPECT_TRUE(lit.count({30 - row, col})) << row << "," << col;
    else EXPECT_TRUE(row >= 21 && col <= 25) << row << "," << col;
  }
  EXPECT_TRUE(lit.count({8, 7}) && lit.count({14, 14}) && !lit.count({15, 14}) && lit.count({23, 25}));
  EXPECT_EQ(lit.size(), 2u * (2 + 4 + 6 + 8 + 6 + 4 + 2) + 30u);
}

}  // namespace
}  // namespace tovik::local_ui
