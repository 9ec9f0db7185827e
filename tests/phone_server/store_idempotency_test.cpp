#include "phone_server/store_idempotency.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace tovik::phone_server {
namespace {

TEST(StoreIdempotency, ServesTheRouterFromTheDatabase) {
  test_support::TempFolder temp;
  std::int64_t now = 1'000'000;
  auto store = store::Store::open_at({temp / "companion.db", temp.path()}, [&] { return now; });
  ASSERT_TRUE(store) << store.error().full();
  StoreIdempotency records(*store);
  IdempotencyRecords& router_view = records;

  ASSERT_TRUE(router_view.idempotent_put("req-1", R"({"id":"req-1"})"));
  auto got = router_view.idempotent_get("req-1");
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, std::optional<std::string>(R"({"id":"req-1"})"));
  EXPECT_EQ(*router_view.idempotent_get("req-2"), std::nullopt);

  now += store::kIdempotencyRetentionMs + 1;
  EXPECT_EQ(*router_view.idempotent_get("req-1"), std::nullopt);
}

}  // namespace
}  // namespace tovik::phone_server
