#include "common/openssl_error.hpp"

#include <openssl/err.h>

namespace tovik::common {

Error openssl_error() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error("unknown OpenSSL error");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(text);
}

}  // namespace tovik::common
