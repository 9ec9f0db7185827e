#pragma once
// Small OpenSSL helpers shared by the transport and client sources.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovik::transport::ossl {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The oldest queued OpenSSL error as text (the queue is emptied), or `fallback`.
common::Error last_error(std::string_view fallback);

// Exactly one PKCS#8 PrivateKeyInfo, nothing after it.
common::Res<PkeyPtr> parse_pkcs8(std::span<const std::uint8_t> der);
// Exactly one DER certificate, nothing after it.
common::Res<X509Ptr> parse_certificate(std::span<const std::uint8_t> der);

// The suites and groups both ends of our TLS 1.3 connections offer.
inline constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kGroupsWithHybrid = "X25519MLKEM768:X25519:P-256:P-384";
inline constexpr const char* kClassicGroups = "X25519:P-256:P-384";

// TLS 1.3 only, the three suites, the hybrid group when this OpenSSL has it.
// The first context built without the hybrid group says so once at INFO.
common::Res<void> restrict_to_tls13(SSL_CTX* ctx);

}  // namespace tovik::transport::ossl

namespace tovik::transport {
struct ServerIdentity;
}

namespace tovik::transport::ossl {

// The shared server configuration: the checks above, no client
// certificates, the identity as a one-certificate chain.
common::Res<SslCtxPtr> make_server_context(const ServerIdentity& identity);

}  // namespace tovik::transport::ossl
