#pragma once
// Typed JSON codec for the protocol's payloads. A record type lists its
// members once, in declaration order:
//
//   struct ResizeReq {
//     common::Uuid session_id; std::uint64_t generation; ...
//     static constexpr auto json_fields() {
//       return std::tuple{field("sessionId", &ResizeReq::session_id), ...};
//     }
//   };
//
// Decoding ignores unknown members, names the first missing required member
// in declaration order, accepts absent or null for std::optional members and
// checks integer ranges. Encoding writes every member, null for empty
// optionals; objects come out in ascending key order.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "proto/json.hpp"

namespace tovik::proto {

// A decoding fault, with the byte offset in the source text where known.
struct DecodeError {
  std::string message;
  std::optional<std::size_t> offset;

  // The message, with "at line L column C" when the text and offset are known.
  std::string describe(std::string_view source = {}) const;
};

template <class T>
using Decoded = common::Result<T, DecodeError>;

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
};

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view key, M C::*member) {
  return {key, member};
}

// Wire names of an enumeration: specialise with
//   static constexpr std::array<std::pair<E, std::string_view>, N> names{...};
template <class E>
struct EnumWire;

template <class T>
struct JsonCodec;  // decode(const JsonValue&) -> Decoded<T>, encode(const T&) -> JsonValue

template <class T>
Decoded<T> from_json(const JsonValue& value) {
  return JsonCodec<T>::decode(value);
}

template <class T>
JsonValue to_json(const T& value) {
  return JsonCodec<T>::encode(value);
}

namespace detail {

// serde-style descriptions of what was found, e.g. "floating point `1.5`".
std::string describe_found(const JsonValue& value);
DecodeError invalid_type(const JsonValue& value, std::string_view expected);
DecodeError invalid_value(const JsonValue& value, std::string_view found, std::string_view expected);
DecodeError missing_field(const JsonValue& object, std::string_view key);
DecodeError unknown_variant(const JsonValue& value, std::string_view found,
                            const std::vector<std::string_view>& expected);
std::optional<std::size_t> offset_of(const JsonValue& value);

Decoded<std::uint64_t> decode_unsigned(const JsonValue& value, std::uint64_t max, std::string_view name);
Decoded<std::int64_t> decode_signed(const JsonValue& value, std::int64_t min, std::int64_t max,
                                    std::string_view name);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(T::json_fields())>> : std::true_type {};

template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonCodec<T> {
  static Decoded<T> decode(const JsonValue& v) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = detail::decode_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return common::fail(std::move(r).error());
      return static_cast<T>(*r);
    } else {
      auto r = detail::decode_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     detail::int_name<T>());
      if (!r) return common::fail(std::move(r).error());
      return static_cast<T>(*r);
    }
  }
  static JsonValue encode(T v) {
    if constexpr (std::is_unsigned_v<T>) return JsonValue(static_cast<Json::LargestUInt>(v));
    else return JsonValue(static_cast<Json::LargestInt>(v));
  }
};

template <>
struct JsonCodec<bool> {
  static Decoded<bool> decode(const JsonValue& v);
  static JsonValue encode(bool v) { return JsonValue(v); }
};

template <>
struct JsonCodec<std::string> {
  static Decoded<std::string> decode(const JsonValue& v);
  static JsonValue encode(const std::string& v) { return JsonValue(v); }
};

template <>
struct JsonCodec<common::Uuid> {
  static Decoded<common::Uuid> decode(const JsonValue& v);
  static JsonValue encode(const common::Uuid& v) { return JsonValue(v.to_string()); }
};

// A raw JSON value passes through unchanged.
template <>
struct JsonCodec<JsonValue> {
  static Decoded<JsonValue> decode(const JsonValue& v) { return v; }
  static JsonValue encode(const JsonValue& v) { return v; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const JsonValue& v) {
    if (v.isNull()) return std::optional<T>();
    auto r = JsonCodec<T>::decode(v);
    if (!r) return common::fail(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
  static JsonValue encode(const std::optional<T>& v) {
    return v ? JsonCodec<T>::encode(*v) : JsonValue(Json::nullValue);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const JsonValue& v) {
    if (!v.isArray()) return common::fail(detail::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = JsonCodec<T>::decode(item);
      if (!r) return common::fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  static JsonValue encode(const std::vector<T>& v) {
    JsonValue out(Json::arrayValue);
    for (const auto& item : v) out.append(JsonCodec<T>::encode(item));
    return out;
  }
};

template <class E>
  requires std::is_enum_v<E>
struct JsonCodec<E> {
  static Decoded<E> decode(const JsonValue& v) {
    if (!v.isString()) return common::fail(detail::invalid_type(v, "a string"));
    const char* b = nullptr;
    const char* e = nullptr;
    v.getString(&b, &e);
    const std::string_view text(b, static_cast<std::size_t>(e - b));
    std::vector<std::string_view> expected;
    for (const auto& [value, name] : EnumWire<E>::names) {
      if (name == text) return value;
      expected.push_back(name);
    }
    return common::fail(detail::unknown_variant(v, text, expected));
  }
  static JsonValue encode(E v) { return JsonValue(std::string(wire_name(v))); }
  static std::string_view wire_name(E v) {
    for (const auto& [value, name] : EnumWire<E>::names)
      if (value == v) return name;
    return {};
  }
};

// Records: types with json_fields().
template <class T>
  requires detail::HasFields<T>::value
struct JsonCodec<T> {
  static Decoded<T> decode(const JsonValue& v) {
    if (!v.isObject()) return common::fail(detail::invalid_type(v, "an object"));
    T out{};
    std::optional<DecodeError> failure;
    std::optional<std::string_view> first_missing;
    std::apply([&](const auto&... f) { (decode_member(v, out, f, failure, first_missing), ...); },
               T::json_fields());
    if (failure) return common::fail(std::move(*failure));
    if (first_missing) return common::fail(detail::missing_field(v, *first_missing));
    return out;
  }

  static JsonValue encode(const T& value) {
    JsonValue out(Json::objectValue);
    std::apply(
        [&](const auto&... f) {
          ((out[std::string(f.key)] = JsonCodec<std::decay_t<decltype(value.*(f.member))>>::encode(
                value.*(f.member))),
           ...);
        },
        T::json_fields());
    return out;
  }

 private:
  template <class M>
  static void decode_member(const JsonValue& object, T& out, const FieldDef<T, M>& f,
                            std::optional<DecodeError>& failure,
                            std::optional<std::string_view>& first_missing) {
    if (failure) return;
    const JsonValue* member = object.find(f.key.data(), f.key.data() + f.key.size());
    if (member == nullptr) {
      if constexpr (!detail::IsOptional<M>::value) {
        if (!first_missing) first_missing = f.key;
      }
      return;
    }
    auto r = JsonCodec<M>::decode(*member);
    if (!r) {
      failure = std::move(r).error();
      return;
    }
    out.*(f.member) = std::move(*r);
  }
};

}  // namespace tovik::proto
