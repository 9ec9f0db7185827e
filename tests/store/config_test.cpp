#include "store/store_fixture.hpp"

namespace tovik::store {
namespace {

TEST_F(StoreTest, ConfigDefaultsWhileNothingIsStoredAndReadingWritesNothing) {
  auto store = open();
  auto config = store->config();
  ASSERT_TRUE(config) << config.error().full();
  EXPECT_EQ(config->listen_addrs, std::vector<std::string>{"0.0.0.0"});
  EXPECT_EQ(config->port, 47077);
  EXPECT_EQ(config->approved_roots, std::vector<std::string>{home().string()});
  EXPECT_EQ(config->max_sessions, 4u);
  EXPECT_FALSE(config->launch_at_sign_in);
  EXPECT_FALSE(config->paused);
  EXPECT_EQ(raw().count("config"), 0u);
}

TEST_F(StoreTest, SavedConfigIsCompactInItsOwnMemberOrder) {
  auto store = open();
  ASSERT_TRUE(store->save_config(*store->config()));
  EXPECT_EQ(raw().query("SELECT json FROM config"),
            std::vector<std::string>{R"({"listenAddrs":["0.0.0.0"],"port":47077,"approvedRoots":[")" + home().string() +
                                     R"("],"maxSessions":4,"launchAtSignIn":false,"paused":false})"});

  CompanionConfig changed;
  changed.listen_addrs = {"127.0.0.1", "::1", "pc.local"};
  changed.port = 65535;
  changed.approved_roots = {"/srv/\"quoted\"", "/home/\xC3\xA9t\xC3\xA9", "/tab\there", ""};
  changed.max_sessions = 18446744073709551615u;
  changed.launch_at_sign_in = true;
  changed.paused = true;
  ASSERT_TRUE(store->save_config(changed));
  auto back = store->config();
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, changed);
  EXPECT_EQ(raw().count("config"), 1u);  // rewritten whole, never added to
}

TEST_F(StoreTest, StoredConfigMissingMembersTakeDefaults) {
  CompanionConfig paused;
  paused.approved_roots = {home().string()};
  paused.paused = true;
  CompanionConfig defaults;
  defaults.approved_roots = {home().string()};
  CompanionConfig no_roots = defaults;
  no_roots.approved_roots.clear();
  const std::pair<std::string, CompanionConfig> cases[] = {
      {R"({"paused":true})", paused},
      {R"({"extra":1})", defaults},
      {"{}", defaults},
      {" \n\t{\"approvedRoots\":[]}  \n", no_roots},
  };
  auto store = open();
  for (const auto& [text, want] : cases) {
    raw().exec("INSERT OR REPLACE INTO config (k, json) VALUES (1, ?1)", {text});
    auto config = store->config();
    ASSERT_TRUE(config) << text << ": " << config.error().full();
    EXPECT_EQ(*config, want) << text;
  }
}

TEST_F(StoreTest, StoredConfigFaultsAreErrorsAndTheTextIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"port":47077,"port":1})", "Duplicate key: 'port'"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 9"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":"47077"})", "invalid type: string \"47077\", expected u16"},
      {R"({"listenAddrs":null})", "invalid type: null, expected a sequence"},
      {R"({"listenAddrs":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"maxSessions":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"paused":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"([])", "invalid type: sequence, expected an object"},
      {R"({} x)", "line 1 column"},
      {R"({}{})", "line 1 column"},
      {"not json", "line 1 column 1"},
      {"", "line 1 column 1"},
  };
  auto store = open();
  for (const auto& [text, want] : cases) {
    raw().exec("INSERT OR REPLACE INTO config (k, json) VALUES (1, ?1)", {text});
    auto config = store->config();
    ASSERT_FALSE(config) << text;
    EXPECT_TRUE(config.error().full().starts_with("failed to parse stored config: ")) << config.error().full();
    EXPECT_NE(config.error().full().find(want), std::string::npos) << text << " -> " << config.error().full();
    EXPECT_EQ(raw().query("SELECT json FROM config"), std::vector<std::string>{text});
  }
}

}  // namespace
}  // namespace tovik::store
