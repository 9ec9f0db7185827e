#include "proto/envelope.hpp"

#include <fmt/format.h>

namespace tovik::proto {
namespace {

ProtoError invalid_message(std::string_view reason) {
  return {ErrorCode::Internal, fmt::format("invalid control message: {}", reason)};
}

void append_head(std::string& out, std::string_view id, std::string_view ty, std::uint32_t v) {
  out += "{\"id\":";
  append_json_string(out, id);
  out += ",\"type\":";
  append_json_string(out, ty);
  out += ",\"v\":";
  out += fmt::format("{}", v);
}

}  // namespace

std::string_view wire_name(ErrorCode code) { return JsonCodec<ErrorCode>::wire_name(code); }

std::optional<ErrorCode> error_code_from_wire(std::string_view name) {
  for (const auto& [code, wire] : EnumWire<ErrorCode>::names)
    if (wire == name) return code;
  return std::nullopt;
}

std::string ProtoError::display() const { return fmt::format("{}: {}", wire_name(code), message); }

common::Result<Envelope, ProtoError> Envelope::decode(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return common::fail(invalid_message(parsed.error()));
  const JsonValue& root = *parsed;
  if (!root.isObject())
    return common::fail(invalid_message(detail::invalid_type(root, "an object").describe(text)));

  struct Wire {
    std::string id;
    std::string type;
    std::uint32_t v = 0;
    JsonValue payload;
    static constexpr auto json_fields() {
      return std::tuple{field("id", &Wire::id), field("type", &Wire::type), field("v", &Wire::v),
                        field("payload", &Wire::payload)};
    }
  };
  auto wire = from_json<Wire>(root);
  if (!wire) return common::fail(invalid_message(wire.error().describe(text)));
  if (wire->v != kProtocolVersion)
    return common::fail(ProtoError{ErrorCode::VersionUnsupported,
                                   fmt::format("unsupported protocol version {}", wire->v)});
  return Envelope{std::move(wire->id), std::move(wire->type), wire->v, std::move(wire->payload)};
}

std::string Envelope::encode() const {
  std::string out;
  out.reserve(96);
  append_head(out, id, type, v);
  out += ",\"payload\":";
  append_json(out, payload);
  out += '}';
  return out;
}

Response Response::err(std::string_view id, std::string_view request_type, ErrorCode code,
                       std::string message) {
  return Response{std::string(id), response_type(request_type), kProtocolVersion, std::nullopt,
                  ErrorBody{code, std::move(message)}};
}

Response Response::for_undecodable(std::string_view text, const ProtoError& error) {
  std::string id = "unknown";
  std::string ty = "unknown";
  // Duplicates are what may have broken the text; read it leniently here.
  if (auto parsed = parse_json(text, DuplicateMembers::LastWins); parsed && parsed->isObject()) {
    if (const auto* v = find_member(*parsed, "id"); v && v->isString()) id = v->asString();
    if (const auto* v = find_member(*parsed, "type"); v && v->isString()) ty = v->asString();
  }
  return err(id, ty, error);
}

common::Result<Response, ProtoError> Response::decode(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return common::fail(invalid_message(parsed.error()));
  struct Wire {
    std::string id;
    std::string type;
    std::uint32_t v = 0;
    std::optional<JsonValue> result;
    std::optional<ErrorBody> error;
    static constexpr auto json_fields() {
      return std::tuple{field("id", &Wire::id), field("type", &Wire::type), field("v", &Wire::v),
                        field("result", &Wire::result), field("error", &Wire::error)};
    }
  };
  auto wire = from_json<Wire>(*parsed);
  if (!wire) return common::fail(invalid_message(wire.error().describe(text)));
  // A null result is still a result: only a missing member means none.
  if (parsed->isMember("result")) wire->result = (*parsed)["result"];
  if (wire->result.has_value() == wire->error.has_value())
    return common::fail(invalid_message("a response holds exactly one of result and error"));
  return Response{std::move(wire->id), std::move(wire->type), wire->v, std::move(wire->result), std::move(wire->error)};
}

std::string Response::encode() const {
  std::string out;
  out.reserve(128);
  append_head(out, id, type, v);
  if (result) {
    out += ",\"result\":";
    append_json(out, *result);
  }
  if (error) {
    out += ",\"error\":{\"code\":";
    append_json_string(out, wire_name(error->code));
    out += ",\"message\":";
    append_json_string(out, error->message);
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace tovik::proto
