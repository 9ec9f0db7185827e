#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tovik::common {
namespace {

TEST(Error, FullFormIsOutermostThenEachCause) {
  Error e = Error("disk I/O error").context("failed to open database /x").context("open companion store");
  EXPECT_EQ(e.message(), "open companion store");
  EXPECT_EQ(e.full(), "open companion store: failed to open database /x: disk I/O error");
}

TEST(Error, WithContextLeavesValuesAlone) {
  Res<int> ok = 7;
  EXPECT_EQ(*with_context(std::move(ok), "outer"), 7);
  Res<int> bad = fail(Error("inner"));
  auto wrapped = with_context(std::move(bad), "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().full(), "outer: inner");
}

TEST(Result, VoidResultCarriesError) {
  Res<void> good;
  EXPECT_TRUE(good);
  Res<void> bad = fail(Error("boom"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "boom");
}

}  // namespace
}  // namespace tovik::common
