#include "phone_server/terminal_input.hpp"

#include "broker/broker.hpp"
#include "common/log.hpp"
#include "proto/frame.hpp"

namespace tovik::phone_server {

namespace log = common::log;

void handle_binary(Shared& shared, const common::Uuid& device, std::span<const std::uint8_t> bytes) {
  auto decoded = proto::frame::decode(bytes);
  if (!decoded) {
    log::debug(kServerTarget, "malformed binary frame",
               {{"device", device.to_string()}, {"error", decoded.error().display()}});
    return;
  }
  if (std::holds_alternative<proto::frame::Output>(*decoded)) {
    log::debug(kServerTarget, "client sent an output frame; ignored", {{"device", device.to_string()}});
    return;
  }
  const auto& input = std::get<proto::frame::Input>(*decoded);
  if (auto written = shared.broker->input(input.session_id, input.generation, device, input.bytes); !written)
    log::debug(kServerTarget, "input frame rejected",
               {{"session", input.session_id.to_string()}, {"error", written.error().display()}});
}

}  // namespace tovik::phone_server
