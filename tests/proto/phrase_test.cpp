#include "proto/phrase.hpp"

#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "common/encoding.hpp"

namespace tovik::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kToken(16, 0x42);
const Bytes kPc{0x30, 0x59, 0x01, 0x02};
const Bytes kDevice{0x30, 0x59, 0x03, 0x04, 0x05};

bool well_formed(const std::string& p) {
  if (p.size() != 19) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const bool hyphen = i == 4 || i == 9 || i == 14;
    if (hyphen != (p[i] == '-')) return false;
    if (!hyphen && !std::isdigit(p[i]) && !(p[i] >= 'A' && p[i] <= 'F')) return false;
  }
  return true;
}

TEST(Phrase, IsTheTruncatedHmacOfLabelAndBothKeys) {
  // Independent computation: what a phone app does with the documented label.
  Bytes message(kPhraseLabel.begin(), kPhraseLabel.end());
  message.insert(message.end(), kPc.begin(), kPc.end());
  message.insert(message.end(), kDevice.begin(), kDevice.end());
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kToken.data(), 16, message.data(), message.size(), mac, &len);
  const std::string hex = common::hex_encode_upper(std::span<const std::uint8_t>(mac, 8));

  const std::string phrase = verification_phrase(kToken, kPc, kDevice);
  EXPECT_TRUE(well_formed(phrase)) << phrase;
  EXPECT_EQ(phrase, hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4));
  EXPECT_EQ(phrase, verification_phrase(kToken, kPc, kDevice));
}

TEST(Phrase, ChangesWithEveryInputBitAndArgumentOrder) {
  const std::string base = verification_phrase(kToken, kPc, kDevice);
  EXPECT_NE(base, verification_phrase(kToken, kDevice, kPc));
  for (int which = 0; which < 3; ++which) {
    Bytes token = kToken, pc = kPc, device = kDevice;
    Bytes& target = which == 0 ? token : which == 1 ? pc : device;
    for (std::size_t bit = 0; bit < target.size() * 8; ++bit) {
      target[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_NE(verification_phrase(token, pc, device), base) << which << ":" << bit;
      target[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
}

TEST(Phrase, EmptyDeviceKeyIsHashedNotRefused) {
  EXPECT_TRUE(well_formed(verification_phrase(kToken, kPc, {})));
  EXPECT_TRUE(well_formed(verification_phrase({}, {}, {})));
  EXPECT_NE(verification_phrase(kToken, kPc, {}), verification_phrase(kToken, kPc, kDevice));
}

}  // namespace
}  // namespace tovik::proto
