#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovik::common {
namespace {

TEST(Uuid, NewV4HasVersionAndVariantAndCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = Uuid::new_v4().to_string();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[pos], '-');
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    for (char c : text) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParsesHyphenatedAndPlainInAnyCase) {
  const std::string canonical = "00112233-4455-6677-8899-aabbccddeeff";
  for (std::string text : {canonical, std::string("00112233-4455-6677-8899-AABBCCDDEEFF"),
                           std::string("00112233445566778899aAbBcCdDeEfF")}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), canonical);
    EXPECT_EQ(id->bytes()[0], 0x00);
    EXPECT_EQ(id->bytes()[15], 0xff);
  }
}

TEST(Uuid, RefusesMalformedText) {
  for (std::string_view text : {"", "00112233-4455-6677-8899-aabbccddeef", "00112233-4455-6677-8899-aabbccddeeff0",
                                "0011223-34455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeegg",
                                "{00112233-4455-6677-8899-aabbccddeeff}", "00112233_4455_6677_8899_aabbccddeeff"})
    EXPECT_FALSE(Uuid::parse(text)) << text;
}

}  // namespace
}  // namespace tovik::common
