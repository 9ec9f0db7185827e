#include "proto/frame.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tovik::proto::frame {
namespace {

void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

common::Uuid get_uuid(const std::uint8_t* in) {
  common::Uuid::Bytes b;
  std::memcpy(b.data(), in, b.size());
  return common::Uuid(b);
}

common::Unexpected<ProtoError> frame_error(std::string message) {
  return common::fail(ProtoError{ErrorCode::Internal, std::move(message)});
}

std::vector<std::uint8_t> encode_with_header(std::uint8_t kind, const common::Uuid& id, std::uint64_t generation,
                                             const std::uint64_t* seq, std::span<const std::uint8_t> bytes) {
  const std::size_t header = seq ? kOutputHeader : kInputHeader;
  // Sized for the payload but not zero-filled: it is copied in right after.
  std::vector<std::uint8_t> out;
  out.reserve(header + bytes.size());
  out.resize(header);
  out[0] = kind;
  std::memcpy(out.data() + 1, id.bytes().data(), 16);
  put_u64(out.data() + 17, generation);
  if (seq) put_u64(out.data() + 25, *seq);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

common::Result<Decoded, ProtoError> decode(std::span<const std::uint8_t> m) {
  if (m.size() > kMaxFrame) return frame_error(fmt::format("binary frame exceeds {}-byte limit", kMaxFrame));
  if (m.empty()) return frame_error("empty binary frame");
  switch (m[0]) {
    case kInputKind: {
      if (m.size() < kInputHeader) return frame_error("truncated input frame header");
      if (m.size() - kInputHeader > kMaxInputPayload)
        return frame_error(fmt::format("input payload exceeds {}-byte limit", kMaxInputPayload));
      return Decoded(Input{get_uuid(&m[1]), get_u64(&m[17]), {m.begin() + kInputHeader, m.end()}});
    }
    case kOutputKind: {
      if (m.size() < kOutputHeader) return frame_error("truncated output frame header");
      return Decoded(Output{get_uuid(&m[1]), get_u64(&m[17]), get_u64(&m[25]), {m.begin() + kOutputHeader, m.end()}});
    }
    default:
      return frame_error(fmt::format("unknown binary frame kind 0x{:02x}", m[0]));
  }
}

common::Result<OutputView, ProtoError> decode_output(std::span<const std::uint8_t> m) {
  if (m.size() > kMaxFrame) return frame_error(fmt::format("binary frame exceeds {}-byte limit", kMaxFrame));
  if (m.empty() || m[0] != kOutputKind) return frame_error("not an output frame");
  if (m.size() < kOutputHeader) return frame_error("truncated output frame header");
  return OutputView{get_uuid(&m[1]), get_u64(&m[17]), get_u64(&m[25]), m.subspan(kOutputHeader)};
}

std::vector<std::uint8_t> encode_output(const common::Uuid& session_id, std::uint64_t generation,
                                        std::uint64_t seq, std::span<const std::uint8_t> chunk) {
  return encode_with_header(kOutputKind, session_id, generation, &seq, chunk);
}

std::vector<std::uint8_t> encode_input(const common::Uuid& session_id, std::uint64_t generation,
                                       std::span<const std::uint8_t> bytes) {
  return encode_with_header(kInputKind, session_id, generation, nullptr, bytes);
}

}  // namespace tovik::proto::frame
