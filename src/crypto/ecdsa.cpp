#include "crypto/ecdsa.hpp"

#include <algorithm>
#include <cstring>

#include "common/openssl_error.hpp"
#include "crypto/der.hpp"
#include "crypto/sha256.hpp"

namespace tovik::crypto {

namespace {

// DER header of an id-ecPublicKey / prime256v1 SubjectPublicKeyInfo with a
// 66-byte bit string; the point follows.
constexpr std::array<std::uint8_t, 26> kP256SpkiPrefix{0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                       0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                       0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Reads one DER INTEGER of 1..33 bytes at `in` into 32 right-aligned bytes.
bool read_integer(std::span<const std::uint8_t> in, std::size_t& pos, std::uint8_t* out32) {
  if (pos + 2 > in.size() || in[pos] != 0x02) return false;
  const std::size_t len = in[pos + 1];
  pos += 2;
  if (len < 1 || len > 33 || len > in.size() - pos) return false;
  std::span<const std::uint8_t> content = in.subspan(pos, len);
  pos += len;
  if (len == 33) {
    if (content[0] != 0x00) return false;
    content = content.subspan(1);
  }
  std::memset(out32, 0, 32);
  std::memcpy(out32 + (32 - content.size()), content.data(), content.size());
  return true;
}

}  // namespace

std::optional<std::array<std::uint8_t, 64>> der_sig_to_raw(std::span<const std::uint8_t> der) {
  const std::size_t n = der.size();
  if (n < 2 || der[0] != 0x30 || der[1] >= 0x80 || der[1] != n - 2) return std::nullopt;
  std::array<std::uint8_t, 64> raw{};
  std::size_t pos = 2;
  if (!read_integer(der, pos, raw.data())) return std::nullopt;
  if (!read_integer(der, pos, raw.data() + 32)) return std::nullopt;
  if (pos != n) return std::nullopt;  // nothing may follow s
  return raw;
}

bool verify_ecdsa_p256_sha256_der(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> der_signature) {
  if (spki.size() != kP256SpkiSize || !std::equal(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(), spki.begin()) ||
      spki[kP256SpkiPrefix.size()] != 0x04)
    return false;
  const auto raw = der_sig_to_raw(der_signature);
  if (!raw) return false;

  const Sha256 digest = sha256(message);

  const unsigned char* p = spki.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return false;

  // Verify the raw form: re-encode r and s canonically for the library.
  EcdsaSig sig(ECDSA_SIG_new());
  Bignum r(BN_bin2bn(raw->data(), 32, nullptr));
  Bignum s(BN_bin2bn(raw->data() + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  (void)r.release();  // the signature owns them now
  (void)s.release();
  const auto der = to_der(sig.get(), i2d_ECDSA_SIG);
  if (!der) return false;

  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
    return false;
  return EVP_PKEY_verify(ctx.get(), der->data(), der->size(), digest.data(), digest.size()) == 1;
}

common::Res<common::Bytes> sign_ecdsa_sha256_der(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return common::fail(common::openssl_error());
  common::Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    return common::fail(common::openssl_error());
  sig.resize(len);
  return sig;
}

}  // namespace tovik::crypto
