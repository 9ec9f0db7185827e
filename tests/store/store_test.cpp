#include <thread>

#include "store/store_fixture.hpp"

namespace tovik::store {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::write_file;

TEST_F(StoreTest, FreshOpenCreatesFolderDatabaseAndEmptyTables) {
  auto store = Store::open();  // located through HOME and XDG_CONFIG_HOME
  ASSERT_TRUE(store) << store.error().full();
  ASSERT_TRUE(fs::is_regular_file(db_file()));

  auto db = raw();
  EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"identity", "grants", "idempotency", "config", "meta"}));
  for (const char* table : {"identity", "grants", "idempotency", "config", "meta"}) EXPECT_EQ(db.count(table), 0u) << table;
  // Only the indexes that the keys imply.
  for (const auto& index : db.query("SELECT name FROM sqlite_master WHERE type = 'index'"))
    EXPECT_TRUE(index.starts_with("sqlite_autoindex_")) << index;
  EXPECT_EQ(db.query("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(StoreTest, SecondOpenKeepsWhatTheFirstWrote) {
  {
    auto store = open();
    ASSERT_TRUE(store->idempotent_put("r1", "answer"));
    ASSERT_TRUE(store->bump_broker_epoch());
  }
  auto store = open();
  ASSERT_TRUE(store);
  auto kept = store->idempotent_get("r1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "answer");
  EXPECT_EQ(*store->broker_epoch(), 1u);
}

TEST_F(StoreTest, FilesAndFoldersAreOwnerOnlyWhateverTheUmask) {
  test_support::ScopedUmask open_umask(0);
  auto store = Store::open();
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->idempotent_put("r", "x"));  // the WAL and shared-memory files exist from here on
  ASSERT_TRUE((*store)->load_or_create_identity());

  EXPECT_EQ(mode_of(temp / "config"), 0700u);
  EXPECT_EQ(mode_of(app_folder()), 0700u);
  for (const char* name : {"companion.db", "companion.db-wal", "companion.db-shm", "identity.key"}) {
    ASSERT_TRUE(fs::exists(app_folder() / name)) << name;
    EXPECT_EQ(mode_of(app_folder() / name), 0600u) << name;
  }
}

TEST_F(StoreTest, OpenFailuresNameTheStep) {
  struct Case {
    const char* what;
    std::function<StoreLocation()> prepare;
    std::function<std::string(const StoreLocation&)> want_prefix;
  };
  const Case cases[] = {
      {"not a database",
       [&] {
         fs::create_directories(app_folder());
         write_file(db_file(), std::string(4096, 'x'));
         return StoreLocation{db_file(), app_folder()};
       },
       [](const StoreLocation&) { return std::string("failed to enable WAL journal mode: file is not a database"); }},
      {"folder blocked by a file",
       [&] {
         write_file(temp / "blocked", "x");
         return StoreLocation{temp / "blocked" / "TovikShell" / "companion.db", app_folder()};
       },
       [&](const StoreLocation&) {
         return "failed to create database directory " + (temp / "blocked" / "TovikShell").string() +
                ": Not a directory (os error 20)";
       }},
      {"NUL in the file name",
       [&] { return StoreLocation{temp / std::string("comp\0anion.db", 13), app_folder()}; },
       [](const StoreLocation& at) {
         return "failed to open database " + at.database.string() + ": path contains a NUL character";
       }},
      {"folder in place of the file",
       [&] {
         fs::create_directories(temp / "dir.db");
         return StoreLocation{temp / "dir.db", app_folder()};
       },
       [&](const StoreLocation& at) {
         return "failed to open database " + at.database.string() + ": unable to open database file";
       }},
  };
  for (const auto& c : cases) {
    const auto at = c.prepare();
    auto store = Store::open_at(at);
    ASSERT_FALSE(store) << c.what;
    EXPECT_TRUE(store.error().full().starts_with(c.want_prefix(at))) << c.what << ": " << store.error().full();
  }
}

TEST_F(StoreTest, BrokerEpochCountsStartsFromOne) {
  auto store = open();
  EXPECT_EQ(*store->broker_epoch(), 0u);
  for (std::uint64_t want = 1; want <= 3; ++want) {
    auto bumped = store->bump_broker_epoch();
    ASSERT_TRUE(bumped) << bumped.error().full();
    EXPECT_EQ(*bumped, want);
  }
  EXPECT_EQ(*store->broker_epoch(), 3u);
  EXPECT_EQ(raw().query("SELECT value FROM meta WHERE key = 'broker_epoch'"), std::vector<std::string>{"3"});
}

TEST_F(StoreTest, BumpCountsFromTheStoredNumberPrefix) {
  // Text without a leading number counts as 0.
  const std::pair<std::string, std::uint64_t> cases[] = {{"abc", 1}, {"12x", 13}, {"41", 42}, {"+7", 8}, {"", 1}};
  auto store = open();
  for (const auto& [stored, want] : cases) {
    raw().exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('broker_epoch', ?1)", {stored});
    auto bumped = store->bump_broker_epoch();
    ASSERT_TRUE(bumped) << stored << ": " << bumped.error().full();
    EXPECT_EQ(*bumped, want) << stored;
  }
}

TEST_F(StoreTest, StoredEpochIsStrictDecimal) {
  const std::pair<std::string, std::uint64_t> good[] = {
      {"0", 0}, {"+5", 5}, {"007", 7}, {"18446744073709551615", 18446744073709551615u}};
  const std::pair<std::string, std::string> bad[] = {
      {"-1", R"("-1": invalid digit found in string)"},
      {"12x", R"("12x": invalid digit found in string)"},
      {" 1", R"(" 1": invalid digit found in string)"},
      {"+", R"("+": invalid digit found in string)"},
      {"1\n", R"("1\n": invalid digit found in string)"},
      {"", R"("": cannot parse integer from empty string)"},
      {"18446744073709551616", R"("18446744073709551616": number too large to fit in target type)"},
  };
  auto store = open();
  for (const auto& [stored, want] : good) {
    raw().exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('broker_epoch', ?1)", {stored});
    auto epoch = store->broker_epoch();
    ASSERT_TRUE(epoch) << stored << ": " << epoch.error().full();
    EXPECT_EQ(*epoch, want) << stored;
  }
  for (const auto& [stored, want] : bad) {
    raw().exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('broker_epoch', ?1)", {stored});
    auto epoch = store->broker_epoch();
    ASSERT_FALSE(epoch) << stored;
    EXPECT_EQ(epoch.error().full(), "corrupt broker epoch in meta table: " + want);
  }
}

TEST_F(StoreTest, OperationsFromManyThreadsDoNotInterleave) {
  // The connection runs without SQLite's own mutex; only the store's lock
  // keeps concurrent statements apart.
  auto store = open();
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        auto got = store->idempotent_get(key);
        if (!got || got->has_value() || !store->idempotent_put(key, key)) ++failures;
        got = store->idempotent_get(key);
        if (!got || *got != std::optional<std::string>(key)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(raw().count("idempotency"), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tovik::store
