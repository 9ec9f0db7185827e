#include "crypto/der.hpp"

#include "common/openssl_error.hpp"

namespace tovik::crypto {

common::Res<Pkey> parse_pkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return common::fail(common::openssl_reason("not a PKCS#8 private key"));
  if (p != der.data() + der.size()) return common::fail(common::Error("trailing bytes after the PKCS#8 private key"));
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return common::fail(common::openssl_reason("unreadable PKCS#8 private key"));
  return key;
}

common::Res<Certificate> parse_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return common::fail(common::openssl_reason("not a DER certificate"));
  if (p != der.data() + der.size()) return common::fail(common::Error("trailing bytes after the certificate"));
  return cert;
}

}  // namespace tovik::crypto
