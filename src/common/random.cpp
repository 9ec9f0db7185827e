#include "common/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/openssl_error.hpp"

namespace tovik::common {

// OpenSSL's generator is seeded from the OS source (getrandom on Linux,
// BCryptGenRandom on Windows) and keeps this module free of OS calls.
void random_bytes(std::span<std::uint8_t> out, std::string_view what) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  const std::string reason = openssl_error().message();
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), reason.c_str());
  std::abort();
}

}  // namespace tovik::common
