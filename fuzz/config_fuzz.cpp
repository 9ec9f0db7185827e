// The stored settings document as read at start-up. Whatever it accepts must
// write back to a document that reads as the same settings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "store/config.hpp"

using namespace tovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = store::config_from_json(text);
  if (!config) {
    FUZZ_CHECK(!config.error().empty());
    return 0;
  }
  const std::string written = store::config_to_json(*config);
  auto again = store::config_from_json(written);
  FUZZ_CHECK(again.has_value() && *again == *config);
  FUZZ_CHECK(store::config_to_json(*again) == written);
  return 0;
}
