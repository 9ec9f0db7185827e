#pragma once
// The TLS settings both ends of our connections share.

#include <openssl/ssl.h>

#include "common/error.hpp"
#include "crypto/handles.hpp"

namespace tovik::transport {
struct ServerIdentity;
}

namespace tovik::transport::ossl {

// The suites and groups both ends of our TLS 1.3 connections offer.
inline constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kGroupsWithHybrid = "X25519MLKEM768:X25519:P-256:P-384";
inline constexpr const char* kClassicGroups = "X25519:P-256:P-384";

// TLS 1.3 only, the three suites, the hybrid group when this OpenSSL has it.
// The first context built without the hybrid group says so once at INFO.
common::Res<void> restrict_to_tls13(SSL_CTX* ctx);

// The shared server configuration: the checks above, no client
// certificates, the identity as a one-certificate chain.
common::Res<crypto::SslCtx> make_server_context(const ServerIdentity& identity);

}  // namespace tovik::transport::ossl
