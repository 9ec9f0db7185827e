// pair.request's token: the short-code reader and the matcher behind
// validate_request. The first byte picks what the rest of the input is:
//   0: the presented token as it is
//   1: edits (position, byte pairs) applied to the open offer's token
//   2: edits applied to the open offer's short code
// The offer's own token and code (in any case, I/L for 1, O for 0, blanks
// around) must match; a match of anything else must read as the offer's
// token or code. Every request counts towards the per-address limit.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "fuzz_check.hpp"
#include "pairing/pairing_manager.hpp"

namespace {

using namespace tovik;

// The code as the reader should see it: upper case, I and L as 1, O as 0.
std::string normal_code(std::string_view text) {
  std::string out;
  for (char c : common::trim_blanks(text)) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    out += c;
  }
  return out;
}

bool decodes_to(std::string_view text, const pairing::Token& token) {
  for (auto padding : {common::Base64Padding::Without, common::Base64Padding::With}) {
    auto bytes = common::base64_decode(common::trim_blanks(text), common::Base64Alphabet::UrlSafe, padding);
    if (bytes && std::equal(bytes->begin(), bytes->end(), token.begin(), token.end())) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  // The code reader alone: eight characters or nothing, and the code of the
  // value read spells the same characters.
  if (const auto value = pairing::read_code(rest)) {
    FUZZ_CHECK(rest.size() == 8 && *value < (std::uint64_t{1} << 40));
    pairing::Token token{};
    for (int i = 0; i < 5; ++i) token[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*value >> (32 - 8 * i));
    FUZZ_CHECK(pairing::code_for(token) == normal_code(rest));
  }

  std::int64_t now = 1'000'000;
  auto manager = pairing::PairingManager::with_offer_ttl(std::chrono::seconds(120), [&now] { return now; });
  const auto offer = manager->open_offer(common::Uuid::new_v4(), "PC", "127.0.0.1", 47077);
  const auto token_bytes = common::base64_decode(offer.token, common::Base64Alphabet::UrlSafe,
                                                 common::Base64Padding::Without);
  FUZZ_CHECK(token_bytes && token_bytes->size() == 16);
  pairing::Token token{};
  std::copy(token_bytes->begin(), token_bytes->end(), token.begin());

  std::string presented;
  switch (data[0] % 3) {
    case 0:
      presented = rest;
      break;
    default: {
      presented = data[0] % 3 == 1 ? offer.token : offer.code;
      for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
        const auto pos = static_cast<std::uint8_t>(rest[i]);
        if (pos < presented.size()) presented[pos] = rest[i + 1];
        else presented.insert(pos % 2 ? presented.size() : 0, 1, rest[i + 1]);
      }
    }
  }

  auto result = manager->validate_request(presented, "192.0.2.1", "phone", {});
  const bool expected = decodes_to(presented, token) || normal_code(presented) == offer.code;
  FUZZ_CHECK(result.has_value() == expected);

  // Once used or not, five attempts a minute from one address, then refusal.
  for (int i = 1; i < 5; ++i) (void)manager->validate_request(presented, "192.0.2.1", "phone", {});
  auto limited = manager->validate_request(offer.token, "192.0.2.1", "phone", {});
  FUZZ_CHECK(!limited && limited.error().code == proto::ErrorCode::RateLimited);
  now += 60'000;
  (void)manager->validate_request(offer.token, "192.0.2.1", "phone", {});
  return 0;
}
