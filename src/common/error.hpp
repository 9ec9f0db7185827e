#pragma once
// Error values with a context chain. The full form is the outermost message
// followed by each cause, joined by ": ", e.g.
// "open companion store: failed to open database /x: disk I/O error".

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tovik::common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // Wraps this error in an outer message; the receiver becomes the cause.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The outermost message alone.
  const std::string& message() const;
  // Outermost message first, then each cause.
  const std::vector<std::string>& chain() const { return chain_; }
  std::string full() const;

 private:
  std::vector<std::string> chain_;  // innermost first, so wrapping is a push_back
};

template <class T>
using Res = Result<T, Error>;

// Adds a context message to the error arm of a Result, leaving values alone.
template <class T>
Res<T> with_context(Res<T> r, std::string_view outer) {
  if (r) return r;
  return fail(std::move(r).error().context(std::string(outer)));
}

}  // namespace tovik::common
