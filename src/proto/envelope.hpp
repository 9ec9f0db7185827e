#pragma once
// The control message (envelope), its answer (response), the error codes with
// their wire names and the protocol error value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "proto/codec.hpp"
#include "proto/json.hpp"

namespace tovik::proto {

inline constexpr std::uint32_t kProtocolVersion = 1;

// The order is fixed: it is also the numeric value inside the process.
enum class ErrorCode : std::uint8_t {
  PcUnreachable,
  PairingExpired,
  IdentityChanged,
  AccessRevoked,
  PathNotFound,
  AccessDenied,
  FolderExists,
  InvalidName,
  UnsupportedPath,
  ShellMissing,
  SessionNotFound,
  SessionEnded,
  SessionLimitReached,
  OutputGap,
  VersionUnsupported,
  RateLimited,
  Internal,
};

template <>
struct EnumWire<ErrorCode> {
  static constexpr std::array<std::pair<ErrorCode, std::string_view>, 17> names{{
      {ErrorCode::PcUnreachable, "PC_UNREACHABLE"},
      {ErrorCode::PairingExpired, "PAIRING_EXPIRED"},
      {ErrorCode::IdentityChanged, "IDENTITY_CHANGED"},
      {ErrorCode::AccessRevoked, "ACCESS_REVOKED"},
      {ErrorCode::PathNotFound, "PATH_NOT_FOUND"},
      {ErrorCode::AccessDenied, "ACCESS_DENIED"},
      {ErrorCode::FolderExists, "FOLDER_EXISTS"},
      {ErrorCode::InvalidName, "INVALID_NAME"},
      {ErrorCode::UnsupportedPath, "UNSUPPORTED_PATH"},
      {ErrorCode::ShellMissing, "SHELL_MISSING"},
      {ErrorCode::SessionNotFound, "SESSION_NOT_FOUND"},
      {ErrorCode::SessionEnded, "SESSION_ENDED"},
      {ErrorCode::SessionLimitReached, "SESSION_LIMIT_REACHED"},
      {ErrorCode::OutputGap, "OUTPUT_GAP"},
      {ErrorCode::VersionUnsupported, "VERSION_UNSUPPORTED"},
      {ErrorCode::RateLimited, "RATE_LIMITED"},
      {ErrorCode::Internal, "INTERNAL"},
  }};
};

std::string_view wire_name(ErrorCode code);
std::optional<ErrorCode> error_code_from_wire(std::string_view name);

// The error of the protocol layer and of every service behind the router.
struct ProtoError {
  ErrorCode code = ErrorCode::Internal;
  std::string message;

  // "{CODE}: {message}", as written to logs.
  std::string display() const;
};

struct ErrorBody {
  ErrorCode code = ErrorCode::Internal;
  std::string message;

  static constexpr auto json_fields() {
    return std::tuple{field("code", &ErrorBody::code), field("message", &ErrorBody::message)};
  }
};

struct Envelope {
  std::string id;
  std::string type;
  std::uint32_t v = kProtocolVersion;
  JsonValue payload;

  // Strict decoding of one text message; see the error texts in envelope.cpp.
  static common::Result<Envelope, ProtoError> decode(std::string_view text);

  // An event: fresh random UUID as id, v = 1.
  template <class P>
  static Envelope make(std::string ty, const P& payload) {
    return Envelope{common::Uuid::new_v4().to_string(), std::move(ty), kProtocolVersion, to_json(payload)};
  }

  // Members in the order id, type, v, payload; compact.
  std::string encode() const;
};

struct Response {
  std::string id;
  std::string type;
  std::uint32_t v = kProtocolVersion;
  std::optional<JsonValue> result;
  std::optional<ErrorBody> error;

  template <class R>
  static Response ok(std::string_view id, std::string_view request_type, const R& result) {
    return Response{std::string(id), response_type(request_type), kProtocolVersion, to_json(result),
                    std::nullopt};
  }
  static Response err(std::string_view id, std::string_view request_type, ErrorCode code,
                      std::string message);
  static Response err(std::string_view id, std::string_view request_type, const ProtoError& e) {
    return err(id, request_type, e.code, e.message);
  }

  // The answer to a text that could not be decoded: its "id" and "type"
  // members when it is a JSON object holding them as strings, else "unknown".
  static Response for_undecodable(std::string_view text, const ProtoError& error);

  static std::string response_type(std::string_view request_type) {
    return std::string(request_type) + ".response";
  }

  // Members in the order id, type, v, result, error; compact.
  std::string encode() const;

  // The phone's side: a text holding "result" or "error" instead of "payload".
  static common::Result<Response, ProtoError> decode(std::string_view text);
};

}  // namespace tovik::proto
