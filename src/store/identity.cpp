// The PC identity: a P-256 key and a self-signed certificate, generated on
// the first start. Phones trust the PC by its key pin, so the certificate
// carries no host names and practically never expires.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/log.hpp"
#include "common/openssl_error.hpp"
#include "crypto/der.hpp"
#include "platform/protect.hpp"
#include "store/store.hpp"

namespace tovik::store {
namespace {

using common::Bytes;
using common::Error;
using crypto::Bignum;
using crypto::Certificate;
using crypto::Extension;
using crypto::Pkcs8;
using crypto::Pkey;

constexpr const char* kCommonName = "TOVIK Shell Companion";
constexpr const char* kOrganization = "TOVIK Shell";
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

common::Res<Bytes> encode_pkcs8(EVP_PKEY* key) {
  Pkcs8 info(EVP_PKEY2PKCS8(key));
  if (!info) return common::fail(common::openssl_error());
  auto der = crypto::to_der(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
  if (!der) return common::fail(common::openssl_error());
  return std::move(*der);
}

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Extension ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Everything but the signature.
common::Res<Certificate> certificate_parameters(EVP_PKEY* key) {
  Certificate cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return common::fail(common::openssl_error());

  // A random positive serial below 2^159 fits the 20 octets that RFC 5280 allows.
  Bignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      (BN_is_zero(serial.get()) && BN_one(serial.get()) != 1) ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return common::fail(common::openssl_error());

  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, text(kCommonName), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8, text(kOrganization), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1)
    return common::fail(common::openssl_error());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") ||
      !add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth"))
    return common::fail(common::openssl_error());
  return cert;
}

common::Res<PcIdentity> generate_identity() {
  auto failed = [](Error cause, const char* step) {
    return common::fail(std::move(cause).context(step).context("failed to generate PC identity"));
  };
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return failed(common::openssl_error(), "failed to generate P-256 key pair");
  auto pkcs8 = encode_pkcs8(key.get());
  if (!pkcs8) return failed(std::move(pkcs8).error(), "failed to generate P-256 key pair");

  auto cert = certificate_parameters(key.get());
  if (!cert) return failed(std::move(cert).error(), "failed to build certificate parameters");
  if (X509_sign(cert->get(), key.get(), EVP_sha256()) <= 0)
    return failed(common::openssl_error(), "failed to self-sign identity certificate");
  auto der = crypto::to_der(cert->get(), i2d_X509);
  if (!der) return failed(common::openssl_error(), "failed to self-sign identity certificate");
  return PcIdentity{std::move(*pkcs8), std::move(*der)};
}

}  // namespace

common::Res<PcIdentity> Store::load_or_create_identity() {
  auto c = conn();
  auto stmt = sql::Statement::prepare(c.db, "SELECT pkcs8_dpapi, cert_der FROM identity WHERE k = 1");
  if (!stmt) return common::fail(std::move(stmt).error().context("failed to read identity"));
  auto row = stmt->step();
  if (!row) return common::fail(std::move(row).error().context("failed to read identity"));
  if (*row) {
    // A key that cannot be unwrapped ends start-up: replacing it would
    // silently change the PC's identity for every paired phone.
    auto key = platform::unprotect_data(stmt->column_blob(0), key_folder_);
    if (!key) return common::fail(std::move(key).error().context("failed to unwrap stored identity key"));
    return PcIdentity{std::move(*key), stmt->column_blob(1)};
  }

  auto identity = generate_identity();
  if (!identity) return identity;
  auto sealed = platform::protect_data(identity->pkcs8_der, key_folder_);
  if (!sealed) return common::fail(std::move(sealed).error().context("failed to protect identity key"));
  auto stored = sql::execute(c.db, "INSERT OR REPLACE INTO identity (k, pkcs8_dpapi, cert_der) VALUES (1, ?1, ?2)",
                             std::span<const std::uint8_t>(*sealed), std::span<const std::uint8_t>(identity->cert_der));
  if (!stored) return common::fail(std::move(stored).error().context("failed to store identity"));
  common::log::info(kLogTarget, "generated new PC identity certificate");
  return identity;
}

}  // namespace tovik::store
