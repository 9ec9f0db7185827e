#pragma once
// Base64 (RFC 4648, standard and URL-safe alphabets) and hexadecimal.
// Decoders are strict: no white space, no stray characters, canonical
// padding and zero unused bits, so each byte string has exactly one text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::common {

using Bytes = std::vector<std::uint8_t>;

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { With, Without };

std::string base64_encode(std::span<const std::uint8_t> data,
                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::With);
// With Padding::With the length must be a multiple of 4 and padded exactly;
// with Padding::Without no '=' may appear.
std::optional<Bytes> base64_decode(std::string_view text,
                                   Base64Alphabet alphabet = Base64Alphabet::Standard,
                                   Base64Padding padding = Base64Padding::With);

// Lower-case digits.
std::string hex_encode(std::span<const std::uint8_t> data);
std::string hex_encode_upper(std::span<const std::uint8_t> data);
// Either case; an odd length or a non-digit is refused.
std::optional<Bytes> hex_decode(std::string_view text);

// The text without the ASCII white space at both ends.
std::string_view trim_blanks(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// Decodes valid UTF-8 into code points; invalid sequences become U+FFFD.
std::u32string utf8_decode(std::string_view text);
void utf8_append(std::string& out, char32_t code_point);
// Length of the valid UTF-8 sequence at text[at] with its code point in
// `cp`, or 0 when it is invalid (overlong forms, surrogates and values past
// U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& cp);

// Whether a code point is a control character: C0, DEL or C1.
constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Text from elsewhere (a phone's device name, a session label), made fit to
// show to the local user: control characters and invalid UTF-8 become
// U+FFFD, so nothing can move the cursor, retitle a terminal or pass for
// another line; more than `max_chars` code points are cut, ending in "…".
std::string printable(std::string_view text, std::size_t max_chars);

// Text from elsewhere as one log field: at most `max_chars` characters (an
// invalid byte counts as one), then "…"; control characters are kept for
// the log writer to escape.
std::string clipped(std::string_view text, std::size_t max_chars);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tovik::common
