#include "common/error.hpp"

namespace tovik::common {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.push_back(std::move(outer));
  return std::move(*this);
}

const std::string& Error::message() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.back();
}

std::string Error::full() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace tovik::common
