#pragma once
// The companion's side of the control channel: a listener on the control
// socket and one short-lived thread per connection. Every command runs as a
// UI command on the "ui-commands" thread, as a tray click would; listings
// are read the way the tray reads them for its menu.
//
// Threads: "ctl-accept" accepts until stop(); each accepted connection of
// this user gets a "ctl-client" thread (at most kMaxClients at once) that
// ends with its connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "control/protocol.hpp"
#include "local_ui/prompt_router.hpp"
#include "local_ui/ui_commands.hpp"
#include "phone_server/state.hpp"
#include "platform/local_socket.hpp"

namespace tovik::control {

inline constexpr std::string_view kControlTarget = "tovik_companion::control";

struct ControlContext {
  std::shared_ptr<phone_server::Shared> shared;
  std::optional<local_ui::UiCommandQueue::Sender> commands;
  std::shared_ptr<local_ui::PromptRouter> prompts;
  // The listening addresses and port of this run, for `status` and `hello`.
  std::vector<std::string> listen_addrs;
  std::uint16_t port = 0;
};

class ControlServer {
 public:
  // Binds the socket in its private folder and starts accepting.
  static common::Res<std::shared_ptr<ControlServer>> start(const ControlPaths& paths, ControlContext context);
  // The accept thread ends within a second and removes the socket; running
  // connections finish. Also on release.
  void stop();
  ~ControlServer() { stop(); }

  struct State;

 private:
  explicit ControlServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tovik::control
