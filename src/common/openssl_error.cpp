#include "common/openssl_error.hpp"

#include <openssl/err.h>

#include <string>

namespace tovik::common {

namespace {

std::string full_text(unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Error openssl_error() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error("unknown OpenSSL error");
  return Error(full_text(code));
}

Error openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  const char* reason = ERR_reason_error_string(code);
  return Error(reason != nullptr ? std::string(reason) : full_text(code));
}

}  // namespace tovik::common
