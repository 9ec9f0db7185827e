#pragma once
// The command line's side of the control channel.

#include <optional>

#include "common/error.hpp"
#include "control/protocol.hpp"
#include "platform/local_socket.hpp"

namespace tovik::control {

class ControlClient {
 public:
  // Nothing when no companion listens.
  static common::Res<std::optional<ControlClient>> connect(const ControlPaths& paths);

  common::Res<void> send(const Request& request);
  // The next reply; nothing when the companion closed the connection.
  common::Res<std::optional<Reply>> next(platform::Deadline deadline);
  int fd() const { return stream_.fd(); }
  bool reply_buffered() const { return stream_.line_buffered(); }

 private:
  explicit ControlClient(platform::OwnedFd fd) : stream_(std::move(fd)) {}
  platform::LineStream stream_;
};

}  // namespace tovik::control
