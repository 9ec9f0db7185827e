#include "crypto/sha256.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace tovik::crypto {
namespace {

TEST(Sha256, MatchesPublishedVectors) {
  EXPECT_EQ(common::hex_encode(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(common::hex_encode(sha256(common::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PcId, IsTheFirstSixteenBytesOfThePinInOrder) {
  Sha256 pin{};
  for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<std::uint8_t>(0xf0 - i);
  EXPECT_EQ(pc_id_from_pin(pin).to_string(), "f0efeeed-eceb-eae9-e8e7-e6e5e4e3e2e1");
  // No version or variant bits are set.
  pin.fill(0);
  EXPECT_TRUE(pc_id_from_pin(pin).is_nil());
  pin[16] = 1;
  EXPECT_TRUE(pc_id_from_pin(pin).is_nil()) << "bytes after the sixteenth do not count";
}

}  // namespace
}  // namespace tovik::crypto
