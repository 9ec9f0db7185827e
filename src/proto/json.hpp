#pragma once
// The one JSON reader and writer of the code base. Other modules see JSON only
// as JsonValue and through the typed codec (codec.hpp); the library behind
// both is chosen here.

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tovik::proto {

using JsonValue = Json::Value;

enum class DuplicateMembers { Refuse, LastWins };

// Parses exactly one JSON value, white space allowed around it. Comments,
// special floats and nesting deeper than 128 are refused. On failure the text
// is the reader's description with its line and column, for example
// "Duplicate key: 'id' at line 1 column 22".
common::Result<JsonValue, std::string> parse_json(std::string_view text,
                                                  DuplicateMembers dups = DuplicateMembers::Refuse);

// Compact UTF-8 text with the standard JSON escapes; object members come in
// ascending byte order of their keys.
std::string write_json(const JsonValue& value);
void append_json(std::string& out, const JsonValue& value);
void append_json_string(std::string& out, std::string_view text);

// The member `key` of an object, or null; the value must be an object.
inline const JsonValue* find_member(const JsonValue& object, std::string_view key) {
  return object.find(key.data(), key.data() + key.size());
}

// "line L column C" of a byte offset into `text` (both counted from 1).
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace tovik::proto
