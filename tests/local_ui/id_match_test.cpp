// Naming devices and sessions by id prefix or name, on the command line and in the console.

#include <gtest/gtest.h>

#include "local_ui/id_match.hpp"

namespace tovik::local_ui {
namespace {

const auto kA = *common::Uuid::parse("3f2a09c1-0000-4000-8000-000000000001");
const auto kB = *common::Uuid::parse("3f2a77de-0000-4000-8000-000000000002");
const auto kC = *common::Uuid::parse("b0050000-0000-4000-8000-000000000003");

TEST(IdMatch, PrefixesOfFourOrMoreAndUniqueNames) {
  const std::vector<Named> devices{{kA, "Pixel"}, {kB, "Pixel"}, {kC, "3f2a"}};
  struct Case {
    std::string text;
    std::optional<common::Uuid> found;
    std::string_view error;  // when not found
    bool ambiguous = false;
  };
  const std::vector<Case> cases{
      {"3f2a0", kA, ""},
      {"3F2A77DE", kB, ""},  // ids read without case
      {kC.to_string(), kC, ""},
      {"b005", kC, ""},
      {"3f2a", std::nullopt, "'3f2a' matches 2 devices; give more of the id", true},  // a prefix before a name
      {"Pixel", std::nullopt, "2 devices are named 'Pixel'; give the id", true},
      {"b00", std::nullopt, "no device 'b00' (an id prefix needs at least 4 characters)"},
      {"ffff", std::nullopt, "no device 'ffff'"},
      {"\x1b[2J", std::nullopt, "no device '\xEF\xBF\xBD[2J'"},  // shown made safe
  };
  for (const auto& c : cases) {
    auto id = match_named(devices, c.text, "device");
    if (c.found) {
      ASSERT_TRUE(id) << c.text << ": " << id.error().message;
      EXPECT_EQ(*id, *c.found);
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error().message, c.error);
      EXPECT_EQ(id.error().ambiguous, c.ambiguous) << c.text;
    }
  }
  EXPECT_EQ(*match_named({{kA, "Pixel"}, {kC, "Tab"}}, "Pixel", "device"), kA);
}

TEST(IdMatch, ConsoleLinesCompleteToTheEnabledItemTheyName) {
  const Menu menu{MenuItem::submenu("Devices", {MenuItem::action("Revoke P", "revoke:" + kA.to_string()),
                                                MenuItem::info("Old — b0050000 (revoked)")}),
                  MenuItem::submenu("Sessions", {MenuItem::action("End x", "end:" + kB.to_string()),
                                                 MenuItem::action("End y", "end:" + kC.to_string())})};
  EXPECT_EQ(*complete_menu_id(menu, "revoke:3f2a"), "revoke:" + kA.to_string());
  EXPECT_EQ(*complete_menu_id(menu, "end:b005"), "end:" + kC.to_string());
  EXPECT_EQ(*complete_menu_id(menu, "revoke:b005"), std::nullopt);  // not offered: revoked already
  EXPECT_EQ(*complete_menu_id(menu, "end:3f2a0"), std::nullopt);
  EXPECT_EQ(*complete_menu_id(menu, "pause"), std::nullopt);
  const Menu two{MenuItem::action("End x", "end:" + kA.to_string()), MenuItem::action("End y", "end:" + kB.to_string())};
  auto ambiguous = complete_menu_id(two, "end:3f2a");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(), "'3f2a' matches 2 sessions; give more of the id");
}

}  // namespace
}  // namespace tovik::local_ui
