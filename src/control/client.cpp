#include "control/client.hpp"

namespace tovik::control {

common::Res<std::optional<ControlClient>> ControlClient::connect(const ControlPaths& paths) {
  auto fd = platform::connect_local(paths.socket);
  if (!fd) return common::fail(std::move(fd).error());
  if (!*fd) return std::optional<ControlClient>();
  return std::optional<ControlClient>(ControlClient(std::move(**fd)));
}

common::Res<void> ControlClient::send(const Request& request) {
  return stream_.write_all(encode_line(request), std::chrono::steady_clock::now() + kLineTimeout);
}

common::Res<std::optional<Reply>> ControlClient::next(platform::Deadline deadline) {
  auto line = stream_.read_line(kMaxReplyBytes, deadline);
  if (!line) return common::fail(std::move(line).error());
  if (!*line) return std::optional<Reply>();
  auto reply = decode_reply(**line);
  if (!reply) return common::fail(std::move(reply).error().context("invalid reply"));
  return std::optional<Reply>(std::move(*reply));
}

}  // namespace tovik::control
