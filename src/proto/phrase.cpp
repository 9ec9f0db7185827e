#include "proto/phrase.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/sha256.hpp"

namespace tovik::proto {

std::string verification_phrase(std::span<const std::uint8_t> token, std::span<const std::uint8_t> pc_spki,
                                std::span<const std::uint8_t> device_spki) {
  std::vector<std::uint8_t> message;
  message.reserve(kPhraseLabel.size() + pc_spki.size() + device_spki.size());
  const auto label = common::as_bytes(kPhraseLabel);
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), pc_spki.begin(), pc_spki.end());
  message.insert(message.end(), device_spki.begin(), device_spki.end());

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC accepts any key length, including an empty token.
  static const unsigned char kEmpty = 0;
  if (HMAC(EVP_sha256(), token.empty() ? &kEmpty : token.data(), static_cast<int>(token.size()),
           message.data(), message.size(), mac, &mac_len) == nullptr)
    std::abort();  // cannot fail for SHA-256 with in-memory inputs

  const std::string hex = common::hex_encode_upper(std::span<const std::uint8_t>(mac, 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

std::string key_fingerprint(std::span<const std::uint8_t> spki) { return fingerprint_of_digest(crypto::sha256(spki)); }

std::string fingerprint_of_digest(std::span<const std::uint8_t> sha256) {
  const std::string hex = common::hex_encode(sha256.first(8));
  return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4) + " " + hex.substr(12, 4);
}

}  // namespace tovik::proto
