#include "store/store_fixture.hpp"

namespace tovik::store {
namespace {

using common::Bytes;
using common::Uuid;

Uuid id(std::string_view text) { return *Uuid::parse(text); }

DeviceGrantRow grant(std::string_view device, std::string name, Bytes spki, std::int64_t created_at) {
  return {id(device), std::move(name), std::move(spki), "active", created_at, std::nullopt};
}

constexpr std::string_view kA = "0a000000-0000-4000-8000-000000000001";
constexpr std::string_view kB = "0b000000-0000-4000-8000-000000000002";
constexpr std::string_view kC = "0c000000-0000-4000-8000-000000000003";

TEST_F(StoreTest, GrantsListOldestFirstThenByDeviceId) {
  auto store = open();
  auto empty = store->grants();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const auto late = grant(kA, "Pixel", {1}, 300);
  const auto second = grant(kC, "iPhone \xE2\x80\x99s", {2}, 100);
  const auto first = grant(kB, "", {3, 0, 3}, 100);
  for (const auto& g : {late, second, first}) ASSERT_TRUE(store->save_grant(g));
  auto listed = store->grants();
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_EQ(*listed, (std::vector<DeviceGrantRow>{first, second, late}));
}

TEST_F(StoreTest, RevokeMarksOnceAndKeepsTheFirstTime) {
  auto store = open();
  ASSERT_TRUE(store->save_grant(grant(kA, "phone", {0xAA}, 100)));
  ASSERT_TRUE(store->save_grant(grant(kB, "other", {0xBB}, 200)));

  now = 5000;
  ASSERT_TRUE(store->revoke_grant(id(kA)));
  now = 9000;
  ASSERT_TRUE(store->revoke_grant(id(kA)));
  ASSERT_TRUE(store->revoke_grant(id(kC)));  // unknown: nothing to do, no error

  auto revoked = store->grant_by_spki(Bytes{0xAA});
  ASSERT_TRUE(revoked) << revoked.error().full();
  ASSERT_TRUE(revoked->has_value());
  EXPECT_EQ((*revoked)->status, "revoked");
  EXPECT_EQ((*revoked)->revoked_at, 5000);
  auto untouched = store->grant_by_spki(Bytes{0xBB});
  ASSERT_TRUE(untouched && untouched->has_value());
  EXPECT_EQ(**untouched, grant(kB, "other", {0xBB}, 200));
  EXPECT_EQ(raw().count("grants"), 2u);
}

TEST_F(StoreTest, GrantLookupIsByExactKeyBytes) {
  auto store = open();
  const auto saved = grant(kA, "phone", {0x30, 0x59, 0x00, 0x01}, 100);
  ASSERT_TRUE(store->save_grant(saved));
  const Bytes misses[] = {{}, {0x30, 0x59, 0x00}, {0x30, 0x59, 0x00, 0x01, 0x00}, {0x30, 0x59, 0x00, 0x02}};
  for (const auto& key : misses) {
    auto found = store->grant_by_spki(key);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value()) << common::hex_encode(key);
  }
  auto found = store->grant_by_spki(saved.spki);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(**found, saved);
}

TEST_F(StoreTest, SavingAGrantReplacesSameDeviceAndSameKey) {
  auto store = open();
  ASSERT_TRUE(store->save_grant(grant(kA, "old pairing", {0x01}, 100)));
  ASSERT_TRUE(store->save_grant(grant(kB, "bystander", {0x02}, 150)));
  // The phone paired again with its old key: the new row takes the key over.
  const auto repaired = grant(kC, "new pairing", {0x01}, 200);
  ASSERT_TRUE(store->save_grant(repaired));
  // Same device, new values.
  auto renamed = grant(kB, "renamed", {0x03}, 150);
  renamed.status = "revoked";
  renamed.revoked_at = 170;
  ASSERT_TRUE(store->save_grant(renamed));

  auto listed = store->grants();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<DeviceGrantRow>{renamed, repaired}));
}

TEST_F(StoreTest, GrantRowsAreReadAsStored) {
  struct Case {
    const char* values;  // the SQL values of one row, spki X'EE'
    std::string fault;   // empty: readable
    bool found_by_key = true;
  };
  const Case cases[] = {
      {"('0A000000-0000-4000-8000-000000000001', 'n', X'EE', 'active', 1, NULL)", ""},
      {"('{0a000000-0000-4000-8000-000000000001}', 'n', X'EE', 'active', 1, NULL)", ""},
      {"('urn:uuid:0a000000-0000-4000-8000-000000000001', 'n', X'EE', 'active', 1, NULL)", ""},
      {"('0a0000000000400080000000000000001', 'n', X'EE', 'active', 1, NULL)",
       R"(column 0 (device_id) is not a UUID: "0a0000000000400080000000000000001")"},
      {"('0a000000000040008000000000000001', 'n', X'EE', 'odd', 1, 2)", ""},
      {"('not-a-uuid', 'n', X'EE', 'active', 1, NULL)", R"(column 0 (device_id) is not a UUID: "not-a-uuid")"},
      {"(5, 'n', X'EE', 'active', 1, NULL)", R"(column 0 (device_id) is not a UUID: "5")"},
      {"('0a000000-0000-4000-8000-000000000001', X'6E', X'EE', 'active', 1, NULL)",
       "column 1 (name) holds BLOB, expected TEXT"},
      // A text key never equals the blob a lookup binds, so only the listing sees this row.
      {"('0a000000-0000-4000-8000-000000000001', 'n', 'EE', 'active', 1, NULL)",
       "column 2 (spki) holds TEXT, expected BLOB", false},
      {"('0a000000-0000-4000-8000-000000000001', 'n', X'EE', 'active', 'soon', NULL)",
       "column 4 (created_at) holds TEXT, expected INTEGER"},
      {"('0a000000-0000-4000-8000-000000000001', 'n', X'EE', 'active', 1.5, NULL)",
       "column 4 (created_at) holds REAL, expected INTEGER"},
      {"('0a000000-0000-4000-8000-000000000001', 'n', X'EE', 'active', 1, 'later')",
       "column 5 (revoked_at) holds TEXT, expected INTEGER"},
  };
  auto store = open();
  for (const auto& c : cases) {
    raw().exec("DELETE FROM grants");
    raw().exec(std::string("INSERT INTO grants (device_id, name, spki, status, created_at, revoked_at) VALUES ") +
               c.values);
    auto listed = store->grants();
    auto found = store->grant_by_spki(Bytes{0xEE});
    if (c.fault.empty()) {
      ASSERT_TRUE(listed) << c.values << ": " << listed.error().full();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->front().device_id.to_string(), "0a000000-0000-4000-8000-000000000001");
      ASSERT_TRUE(found && found->has_value()) << c.values;
      EXPECT_EQ(**found, listed->front());
      continue;
    }
    ASSERT_FALSE(listed) << c.values;
    EXPECT_EQ(listed.error().full(), "failed to decode grants: " + c.fault);
    if (!c.found_by_key) continue;
    ASSERT_FALSE(found) << c.values;
    EXPECT_EQ(found.error().full(), "failed to look up grant by SPKI: " + c.fault);
  }
}

TEST_F(StoreTest, IdempotencyRecordsLastTenMinutesFromTheirLastWrite) {
  auto store = open();
  const std::int64_t t0 = now;
  auto get = [&](std::int64_t at, std::string_view key) {
    now = at;
    auto got = store->idempotent_get(key);
    EXPECT_TRUE(got) << got.error().full();
    return got ? *got : std::optional<std::string>("<error>");
  };

  ASSERT_TRUE(store->idempotent_put("k", "x"));
  EXPECT_EQ(get(t0, "k"), "x");
  EXPECT_EQ(get(t0 + 600000, "k"), "x");  // exactly ten minutes old: kept
  EXPECT_EQ(get(t0 + 600001, "k"), std::nullopt);
  EXPECT_EQ(raw().count("idempotency"), 0u);  // pruned, not just hidden
  EXPECT_EQ(get(t0, "k"), std::nullopt);

  // A second put replaces the text and restarts the window.
  now = t0;
  ASSERT_TRUE(store->idempotent_put("k", "first"));
  now = t0 + 500000;
  ASSERT_TRUE(store->idempotent_put("k", "second"));
  EXPECT_EQ(get(t0 + 1000000, "k"), "second");
  EXPECT_EQ(get(t0 + 1100000, "k"), "second");
  EXPECT_EQ(get(t0 + 1100001, "k"), std::nullopt);
}

TEST_F(StoreTest, IdempotencyKeysAreOneNamespaceAndTextsKeptExactly) {
  auto store = open();
  const std::pair<std::string, std::string> records[] = {
      {"a", ""}, {"A", "upper"}, {"", "empty key"}, {"b", std::string("nul\0inside", 10)}};
  for (const auto& [key, text] : records) ASSERT_TRUE(store->idempotent_put(key, text));
  for (const auto& [key, text] : records) {
    auto got = store->idempotent_get(key);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, std::optional<std::string>(text)) << key;
  }
  EXPECT_EQ(*store->idempotent_get("c"), std::nullopt);

  // A put prunes too: the old records go although nobody read them.
  now += 600001;
  ASSERT_TRUE(store->idempotent_put("late", "y"));
  EXPECT_EQ(raw().count("idempotency"), 1u);
}

}  // namespace
}  // namespace tovik::store
