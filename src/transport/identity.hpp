#pragma once
// The PC identity as the TLS server uses it, and the PC pin: the SHA-256 of
// the DER SubjectPublicKeyInfo of the PC key.

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "crypto/sha256.hpp"

namespace tovik::transport {

struct ServerIdentity {
  common::Bytes cert_der;       // X.509, as stored
  common::Bytes key_der;        // PKCS#8, ECDSA P-256
  common::Bytes spki_der;       // re-encoded from the key itself, never read from the certificate
  crypto::Sha256 spki_sha256{};  // the PC pin

  // The certificate is not looked at here; TlsServer::create finds out
  // whether it belongs to the key.
  static common::Res<ServerIdentity> from_der(common::Bytes cert_der, common::Bytes key_der);
};

}  // namespace tovik::transport
