#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace tovik::crypto {

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out{};
  unsigned int len = 0;
  // SHA-256 from the default provider cannot fail short of memory exhaustion.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    std::abort();
  return out;
}

common::Uuid pc_id_from_pin(const Sha256& pin) {
  common::Uuid::Bytes bytes{};
  std::copy_n(pin.begin(), bytes.size(), bytes.begin());
  return common::Uuid(bytes);
}

}  // namespace tovik::crypto
