// One binary WebSocket message as the server reads it. A decoded frame must
// encode back to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "proto/frame.hpp"

using namespace tovik::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  auto decoded = frame::decode(message);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().code == ErrorCode::Internal && !decoded.error().message.empty());
    return 0;
  }
  std::vector<std::uint8_t> again;
  if (const auto* in = std::get_if<frame::Input>(&*decoded)) {
    FUZZ_CHECK(in->bytes.size() <= frame::kMaxInputPayload);
    again = frame::encode_input(in->session_id, in->generation, in->bytes);
  } else {
    const auto& out = std::get<frame::Output>(*decoded);
    again = frame::encode_output(out.session_id, out.generation, out.seq, out.bytes);
  }
  FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
  return 0;
}
