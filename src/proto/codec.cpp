#include "proto/codec.hpp"

#include <fmt/format.h>

namespace tovik::proto {

std::string DecodeError::describe(std::string_view source) const {
  if (!offset || source.empty()) return message;
  return fmt::format("{} at {}", message, position_text(source, *offset));
}

namespace detail {

std::optional<std::size_t> offset_of(const JsonValue& value) {
  // Values built in memory have no position; parsed ones span [start, limit).
  if (value.getOffsetLimit() <= 0) return std::nullopt;
  return static_cast<std::size_t>(value.getOffsetStart()) + 1;
}

std::string describe_found(const JsonValue& value) {
  switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::booleanValue: return fmt::format("boolean `{}`", value.asBool());
    case Json::intValue: return fmt::format("integer `{}`", value.asLargestInt());
    case Json::uintValue: return fmt::format("integer `{}`", value.asLargestUInt());
    case Json::realValue: {
      std::string text = fmt::format("{}", value.asDouble());
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::stringValue: {
      std::string quoted;
      append_json_string(quoted, value.asString());
      return "string " + quoted;
    }
    case Json::arrayValue: return "sequence";
    case Json::objectValue: return "map";
  }
  return "value";
}

DecodeError invalid_type(const JsonValue& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_found(value), expected), offset_of(value)};
}

DecodeError invalid_value(const JsonValue& value, std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected), offset_of(value)};
}

DecodeError missing_field(const JsonValue& object, std::string_view key) {
  std::optional<std::size_t> end;
  if (object.getOffsetLimit() > 0) end = static_cast<std::size_t>(object.getOffsetLimit());
  return {fmt::format("missing field `{}`", key), end};
}

DecodeError unknown_variant(const JsonValue& value, std::string_view found,
                            const std::vector<std::string_view>& expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) list += i + 1 == expected.size() ? " or " : ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return {fmt::format("unknown variant `{}`, expected {}", found, list), offset_of(value)};
}

Decoded<std::uint64_t> decode_unsigned(const JsonValue& v, std::uint64_t max, std::string_view name) {
  // A fraction such as 1.0 is a type error even when its value is whole.
  if (v.isUInt64() && (v.type() == Json::intValue || v.type() == Json::uintValue)) {
    const auto n = v.asLargestUInt();
    if (n <= max) return static_cast<std::uint64_t>(n);
    return common::fail(invalid_value(v, describe_found(v), name));
  }
  if (v.type() == Json::intValue) return common::fail(invalid_value(v, describe_found(v), name));
  return common::fail(invalid_type(v, name));
}

Decoded<std::int64_t> decode_signed(const JsonValue& v, std::int64_t min, std::int64_t max,
                                    std::string_view name) {
  if (v.type() == Json::intValue || v.type() == Json::uintValue) {
    if (v.isInt64()) {
      const auto n = v.asLargestInt();
      if (n >= min && n <= max) return static_cast<std::int64_t>(n);
    }
    return common::fail(invalid_value(v, describe_found(v), name));
  }
  return common::fail(invalid_type(v, name));
}

}  // namespace detail

Decoded<bool> JsonCodec<bool>::decode(const JsonValue& v) {
  if (!v.isBool()) return common::fail(detail::invalid_type(v, "a boolean"));
  return v.asBool();
}

Decoded<std::string> JsonCodec<std::string>::decode(const JsonValue& v) {
  if (!v.isString()) return common::fail(detail::invalid_type(v, "a string"));
  return v.asString();
}

Decoded<common::Uuid> JsonCodec<common::Uuid>::decode(const JsonValue& v) {
  if (!v.isString()) return common::fail(detail::invalid_type(v, "a UUID string"));
  auto id = common::Uuid::parse(v.asString());
  if (!id) return common::fail(detail::invalid_value(v, detail::describe_found(v), "a UUID"));
  return *id;
}

}  // namespace tovik::proto
