#include "transport/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "common/log.hpp"
#include "common/openssl_error.hpp"
#include "crypto/der.hpp"
#include "transport/identity.hpp"

namespace tovik::transport::ossl {

namespace log = common::log;
using common::openssl_reason;

namespace {

constexpr std::string_view kNoTls13 = "TLS 1.3 is not supported by the cryptographic provider of the TLS implementation";
constexpr std::string_view kUnusable = "identity certificate/key is not usable for TLS";

common::Res<void> set_groups(SSL_CTX* ctx) {
  if (SSL_CTX_set1_groups_list(ctx, kGroupsWithHybrid) == 1) return {};
  ERR_clear_error();
  // OpenSSL before 3.5 has no ML-KEM; the classic groups still give forward secrecy.
  static std::once_flag told;
  std::call_once(told, [] {
    log::info("transport::server", "X25519MLKEM768 is not offered by this OpenSSL; key exchange uses X25519, P-256, P-384",
              {{"openssl", OpenSSL_version(OPENSSL_VERSION)}});
  });
  if (SSL_CTX_set1_groups_list(ctx, kClassicGroups) != 1) return common::fail(openssl_reason("no key-exchange group"));
  return {};
}

}  // namespace

common::Res<void> restrict_to_tls13(SSL_CTX* ctx) {
  auto fail = [](std::string_view cause) { return common::fail(openssl_reason(cause).context(std::string(kNoTls13))); };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail("TLS 1.3 cannot be selected");
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) return fail("no TLS 1.3 cipher suite");
  if (auto groups = set_groups(ctx); !groups) return common::fail(std::move(groups).error().context(std::string(kNoTls13)));
  return {};
}

common::Res<crypto::SslCtx> make_server_context(const ServerIdentity& identity) {
  crypto::SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return common::fail(openssl_reason("out of memory").context("cannot create the TLS server configuration"));
  if (auto tls13 = restrict_to_tls13(ctx.get()); !tls13) return common::fail(std::move(tls13).error());

  // Phones are admitted inside the WebSocket, never by client certificates.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // The chain is the one self-signed certificate, never completed from a store.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);

  auto unusable = [](common::Error cause) { return common::fail(std::move(cause).context(std::string(kUnusable))); };
  auto cert = crypto::parse_certificate(identity.cert_der);
  if (!cert) return unusable(std::move(cert).error());
  auto key = crypto::parse_pkcs8(identity.key_der);
  if (!key) return unusable(std::move(key).error());
  if (SSL_CTX_use_certificate(ctx.get(), cert->get()) != 1) return unusable(openssl_reason("certificate refused"));
  if (SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1) return unusable(openssl_reason("private key refused"));
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return unusable(openssl_reason("the certificate does not match the key"));
  return ctx;
}

}  // namespace tovik::transport::ossl
