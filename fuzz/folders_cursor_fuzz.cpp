// A phone's folders.list cursor: decoding it, and the page it selects from a
// listing whose length also comes from the input. A decoded offset must come
// back from its own encoding, and a page never reaches past the listing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "folders/folder_service.hpp"
#include "fuzz_check.hpp"

using namespace tovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t listed = (std::size_t{data[0]} << 8 | data[1]) % 1024;
  const std::string_view cursor(reinterpret_cast<const char*>(data + 2), size - 2);

  const auto offset = folders::decode_cursor(cursor);
  if (!offset) return 0;
  FUZZ_CHECK(folders::decode_cursor(folders::encode_cursor(*offset)) == offset);

  std::vector<proto::FolderItem> items(listed);
  for (std::size_t i = 0; i < listed; ++i) items[i].name = std::to_string(i);
  const folders::Page page = folders::paginate(std::move(items), *offset);
  FUZZ_CHECK(page.items.size() <= folders::kPageSize);
  if (*offset >= listed) FUZZ_CHECK(page.items.empty() && !page.next_cursor);
  if (!page.items.empty()) FUZZ_CHECK(page.items.front().name == std::to_string(*offset));
  if (page.next_cursor) {
    const auto next = folders::decode_cursor(*page.next_cursor);
    FUZZ_CHECK(next && *next == *offset + page.items.size() && *next < listed);
  }
  return 0;
}
