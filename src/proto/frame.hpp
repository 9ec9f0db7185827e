#pragma once
// Binary terminal frames: input (phone to PC) and output (PC to phone).
// Integers are big-endian; the session id is its 16 RFC 4122 bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "proto/envelope.hpp"

namespace tovik::proto::frame {

inline constexpr std::uint8_t kInputKind = 0x01;
inline constexpr std::uint8_t kOutputKind = 0x02;
inline constexpr std::size_t kInputHeader = 25;
inline constexpr std::size_t kOutputHeader = 33;
inline constexpr std::size_t kMaxFrame = 262144;
inline constexpr std::size_t kMaxInputPayload = 65536;

struct Input {
  common::Uuid session_id;
  std::uint64_t generation = 0;
  std::vector<std::uint8_t> bytes;
};

struct Output {
  common::Uuid session_id;
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> bytes;
};

using Decoded = std::variant<Input, Output>;

// An output frame with its payload left in the message, for a reader that
// only passes the bytes on.
struct OutputView {
  common::Uuid session_id;
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  std::span<const std::uint8_t> bytes;
};

// Errors are always INTERNAL, with the texts of frame.cpp.
common::Result<Decoded, ProtoError> decode(std::span<const std::uint8_t> message);
// As decode, for output frames only: any other kind is an error.
common::Result<OutputView, ProtoError> decode_output(std::span<const std::uint8_t> message);

std::vector<std::uint8_t> encode_output(const common::Uuid& session_id, std::uint64_t generation,
                                        std::uint64_t seq, std::span<const std::uint8_t> chunk);
// The phone's side, for the client library and tests.
std::vector<std::uint8_t> encode_input(const common::Uuid& session_id, std::uint64_t generation,
                                       std::span<const std::uint8_t> bytes);

}  // namespace tovik::proto::frame
