#include "client/device_key.hpp"

#include <gtest/gtest.h>

#include "crypto/ecdsa.hpp"

namespace tovik::client {
namespace {

TEST(DeviceKey, SignaturesVerifyOnThePcSideAndSurviveStorage) {
  auto key = DeviceKey::generate();
  ASSERT_TRUE(key);
  const auto spki = key->spki();
  EXPECT_EQ(spki.size(), 91u);

  auto reloaded = DeviceKey::from_pkcs8(key->pkcs8());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->spki(), spki);

  const common::Bytes message(64, 0x5a);
  auto signature = reloaded->sign(message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::verify_ecdsa_p256_sha256_der(spki, message, *signature));
  EXPECT_FALSE(crypto::verify_ecdsa_p256_sha256_der(DeviceKey::generate()->spki(), message, *signature));
  EXPECT_FALSE(DeviceKey::from_pkcs8(common::Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace tovik::client
