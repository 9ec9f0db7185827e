#include "crypto/ecdsa.hpp"

#include <gtest/gtest.h>

#include "crypto/der.hpp"

namespace tovik::crypto {
namespace {

using common::Bytes;

// A phone's key: P-256, SubjectPublicKeyInfo out, DER signatures.
class PhoneKey {
 public:
  Bytes spki() const { return spki_of(key_.get()); }
  Bytes sign(std::span<const std::uint8_t> message) const {
    auto sig = sign_ecdsa_sha256_der(key_.get(), message);
    EXPECT_TRUE(sig) << sig.error().full();
    return sig ? *sig : Bytes{};
  }
  static Bytes spki_of(EVP_PKEY* key) { return to_der(key, i2d_PUBKEY).value_or(Bytes{}); }

 private:
  Pkey key_{EVP_EC_gen("P-256")};
};

TEST(DerSignature, AcceptedAndRefusedForms) {
  auto der = [](Bytes r, Bytes s) {
    Bytes out{0x30, static_cast<std::uint8_t>(4 + r.size() + s.size()), 0x02, static_cast<std::uint8_t>(r.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  Bytes r32(32, 0x11), s32(32, 0x22);
  Bytes r33 = r32;
  r33.insert(r33.begin(), 0x00);
  Bytes bad33 = r32;
  bad33.insert(bad33.begin(), 0x01);

  auto raw = der_sig_to_raw(der(r33, {0x05}));
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0], 0x11);
  EXPECT_EQ((*raw)[63], 0x05);  // short s is right-aligned
  EXPECT_EQ((*raw)[32], 0x00);
  EXPECT_TRUE(der_sig_to_raw(der(r32, s32)));

  Bytes trailing = der(r32, s32);
  trailing.push_back(0x00);
  Bytes long_form = der(r32, s32);
  long_form[1] = 0x81;
  const Bytes refused[] = {
      der(bad33, s32),          // 33-byte r without its leading zero
      trailing,                 // byte after s (outer length no longer matches)
      der(r32, {}),             // empty s
      der(Bytes(34, 0), s32),   // r too long
      long_form,
      {0x30},
      {},
      {0x31, 0x00},
  };
  for (const auto& d : refused) EXPECT_FALSE(der_sig_to_raw(d)) << common::hex_encode(d);
  // Extra bytes inside the sequence after s.
  Bytes inner = der(r32, s32);
  inner.push_back(0x00);
  inner[1] = static_cast<std::uint8_t>(inner.size() - 2);
  EXPECT_FALSE(der_sig_to_raw(inner));
}

TEST(DerSignature, LeadingZeroRVerifiesAndOtherKeysNever) {
  PhoneKey key;
  const Bytes message{1, 2, 3};
  // Keep signing until r has its high bit set, so its DER form is 33 bytes.
  Bytes sig;
  for (int i = 0; i < 64; ++i) {
    sig = key.sign(message);
    if (sig[3] == 33) break;
  }
  ASSERT_EQ(sig[3], 33);
  EXPECT_TRUE(verify_ecdsa_p256_sha256_der(key.spki(), message, sig));
  EXPECT_FALSE(verify_ecdsa_p256_sha256_der(key.spki(), Bytes{1, 2, 4}, sig));

  // The same key as a compressed point: refused before any verification.
  Pkey compressed(EVP_EC_gen("P-256"));
  EVP_PKEY_set_utf8_string_param(compressed.get(), "point-format", "compressed");
  const Bytes compressed_spki = PhoneKey::spki_of(compressed.get());
  EXPECT_NE(compressed_spki.size(), 91u);
  EXPECT_FALSE(verify_ecdsa_p256_sha256_der(compressed_spki, message, sig));

  // A P-384 key never verifies.
  Pkey p384(EVP_EC_gen("P-384"));
  const Bytes p384_spki = PhoneKey::spki_of(p384.get());
  EXPECT_FALSE(verify_ecdsa_p256_sha256_der(p384_spki, message, sig));
}

// Keys of the right size whose bytes say something else than an uncompressed
// P-256 point, and signatures that are not this key's over this message.
TEST(EcdsaVerify, OnlyTheKeysOwnSignatureOverTheMessage) {
  PhoneKey key;
  const Bytes message{'n', 'o', 'n', 'c', 'e'};
  const Bytes spki = key.spki();
  const Bytes sig = key.sign(message);
  ASSERT_EQ(spki.size(), kP256SpkiSize);
  ASSERT_TRUE(verify_ecdsa_p256_sha256_der(spki, message, sig));

  auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  Bytes trailing = spki;
  trailing.push_back(0);
  const struct {
    const char* what;
    Bytes spki;
    Bytes sig;
  } cases[] = {
      {"hybrid point form", with(spki, 26, 0x06), sig},
      {"another curve's OID", with(spki, 22, 0x08), sig},
      {"not an EC key's OID", with(spki, 12, 0x02), sig},
      {"point off the curve", with(spki, 90, spki[90] ^ 1), sig},
      {"short key", Bytes(spki.begin(), spki.end() - 1), sig},
      {"byte after the key", trailing, sig},
      {"no key", {}, sig},
      {"no signature", spki, {}},
      {"another key's signature", spki, PhoneKey().sign(message)},
      {"r and s swapped", spki, [&] {
         const auto raw = der_sig_to_raw(sig);
         Bytes swapped{0x30, 0x44, 0x02, 0x20};
         swapped.insert(swapped.end(), raw->begin() + 32, raw->end());
         swapped.insert(swapped.end(), {0x02, 0x20});
         swapped.insert(swapped.end(), raw->begin(), raw->begin() + 32);
         return swapped;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_ecdsa_p256_sha256_der(c.spki, message, c.sig)) << c.what;
}

TEST(EcdsaSign, AKeyWithoutItsPrivateHalfCannotSign) {
  const Bytes spki = PhoneKey().spki();
  const unsigned char* p = spki.data();
  Pkey public_only(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  ASSERT_TRUE(public_only);
  auto sig = sign_ecdsa_sha256_der(public_only.get(), Bytes{1});
  ASSERT_FALSE(sig);
  EXPECT_FALSE(sig.error().message().empty());
}

}  // namespace
}  // namespace tovik::crypto
