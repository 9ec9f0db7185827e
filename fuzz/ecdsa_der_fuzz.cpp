// The device signature check of auth.response: the DER signature reader on
// its own, and the whole check with a fuzzed signature or a fuzzed key. The
// first input byte picks the part under test.
//   0: DER bytes against the fixed key and message
//   1: a real signature with the input XORed over it
//   2: the input as the key (SubjectPublicKeyInfo) for a real signature
// Where OpenSSL's strict reader also accepts the DER, both must read the
// same r and s.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/der.hpp"
#include "crypto/ecdsa.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace tovik::crypto;

constexpr std::array<std::uint8_t, 12> kMessage{'n', 'o', 'n', 'c', 'e', '+', 'p', 'c', '-', 'p', 'i', 'n'};

struct Fixture {
  std::vector<std::uint8_t> spki;
  std::vector<std::uint8_t> signature;
};

Fixture make_fixture() {
  const Pkey key(EVP_EC_gen("P-256"));
  FUZZ_CHECK(key != nullptr);
  auto spki = to_der(key.get(), i2d_PUBKEY);
  FUZZ_CHECK(spki && spki->size() == kP256SpkiSize);
  auto signature = sign_ecdsa_sha256_der(key.get(), kMessage);
  FUZZ_CHECK(signature.has_value());
  Fixture f{std::move(*spki), std::move(*signature)};
  FUZZ_CHECK(verify_ecdsa_p256_sha256_der(f.spki, kMessage, f.signature));
  return f;
}

// r and s as OpenSSL reads them, when it accepts the bytes as they are
// (nothing left over) and both fit 32 bytes.
std::optional<std::array<std::uint8_t, 64>> openssl_raw(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  const EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return std::nullopt;
  std::optional<std::array<std::uint8_t, 64>> raw;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  if (p == der.data() + der.size() && !BN_is_negative(r) && !BN_is_negative(s) && BN_num_bytes(r) <= 32 &&
      BN_num_bytes(s) <= 32) {
    raw.emplace();
    FUZZ_CHECK(BN_bn2binpad(r, raw->data(), 32) == 32 && BN_bn2binpad(s, raw->data() + 32, 32) == 32);
  }
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture = make_fixture();
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  switch (data[0] % 3) {
    case 0: {
      const auto ours = der_sig_to_raw(rest);
      const auto theirs = openssl_raw(rest);
      if (ours && theirs) FUZZ_CHECK(*ours == *theirs);
      const bool ok = verify_ecdsa_p256_sha256_der(fixture.spki, kMessage, rest);
      if (ok) FUZZ_CHECK(ours.has_value());
      break;
    }
    case 1: {
      std::vector<std::uint8_t> der = fixture.signature;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (i < der.size()) der[i] ^= rest[i];
        else der.push_back(rest[i]);
      }
      const bool ok = verify_ecdsa_p256_sha256_der(fixture.spki, kMessage, der);
      // Another valid form of the signature may change s (n - s), never r.
      if (ok) {
        const auto got = der_sig_to_raw(der);
        const auto want = der_sig_to_raw(fixture.signature);
        FUZZ_CHECK(got && std::equal(got->begin(), got->begin() + 32, want->begin()));
      }
      break;
    }
    default: {
      const bool ok = verify_ecdsa_p256_sha256_der(rest, kMessage, fixture.signature);
      if (ok) FUZZ_CHECK(std::equal(rest.begin(), rest.end(), fixture.spki.begin(), fixture.spki.end()));
      break;
    }
  }
  return 0;
}
