#include "store/store_fixture.hpp"

#include <thread>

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

// Two connections, as the running companion and a command line have: each
// changes its own member in turns, and no change undoes another.
TEST_F(StoreTest, ConfigUpdatesOfDifferentMembersFromTwoConnectionsAreAllKept) {
  auto companion = open();
  auto command_line = open();
  constexpr int kRounds = 40;
  std::thread pausing([&] {
    for (int i = 1; i <= kRounds; ++i)
      EXPECT_TRUE(companion->update_config([i](CompanionConfig& c) {
        c.paused = i % 2 == 1;
        c.approved_roots.push_back("/r" + std::to_string(i));
      }));
  });
  for (int i = 1; i <= kRounds; ++i)
    EXPECT_TRUE(command_line->update_config([i](CompanionConfig& c) { c.max_sessions = static_cast<std::uint64_t>(i); }));
  pausing.join();
  auto config = open()->config();
  ASSERT_TRUE(config) << config.error().full();
  EXPECT_EQ(config->max_sessions, static_cast<std::uint64_t>(kRounds));
  EXPECT_FALSE(config->paused);
  EXPECT_EQ(config->approved_roots.size(), 1u + kRounds);  // the home, then every one added
  EXPECT_EQ(config->port, 47077);
}

TEST_F(StoreTest, AFailedConfigUpdateStoresNothing) {
  auto store = open();
  raw().exec("INSERT INTO config (k, json) VALUES (1, '{\"port\": 1,')");
  auto updated = store->update_config([](CompanionConfig& c) { c.port = 2; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().full().find("failed to parse stored config"), 0u) << updated.error().full();
  EXPECT_EQ(raw().query("SELECT json FROM config"), std::vector<std::string>{"{\"port\": 1,"});
  // The transaction is over: the next writer is not locked out.
  ASSERT_TRUE(store->save_config(CompanionConfig{}));
  EXPECT_TRUE(store->update_config([](CompanionConfig& c) { c.port = 3; }));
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
