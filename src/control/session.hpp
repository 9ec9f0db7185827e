#pragma once
// One control connection as the request handlers see it (server side only).

#include <memory>
#include <string>

#include "control/server.hpp"

namespace tovik::control {

struct ControlServer::State {
  explicit State(ControlContext c) : context(std::move(c)) {}
  const ControlContext context;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> clients{0};
};

class Session {
 public:
  Session(ControlServer::State& state, platform::LineStream& stream) : state_(state), stream_(stream) {}

  const ControlContext& context() const { return state_.context; }
  phone_server::Shared& shared() const { return *state_.context.shared; }
  platform::LineStream& stream() { return stream_; }

  // False when the client is gone or does not read.
  bool send(const Reply& reply);
  bool fail(std::string text) { return send(Reply{std::string(reply_kind::kResult), false, std::move(text), {}}); }
  // Runs `command` on the UI command thread and waits for its outcome.
  local_ui::CommandOutcome run(local_ui::UiCommand command);
  // The same, the outcome sent as the reply from the command thread itself,
  // before it goes on: for Quit, after which the process may end at once.
  // Waits as long as the command thread takes.
  void run_replying(local_ui::UiCommand command);

 private:
  ControlServer::State& state_;
  platform::LineStream& stream_;
};

// The handlers of the request table, by file.
void handle_hello(Session& s, const std::string& argument);
void handle_status(Session& s, const std::string& argument);
void handle_devices(Session& s, const std::string& argument);
void handle_sessions(Session& s, const std::string& argument);
void handle_roots(Session& s, const std::string& argument);
void handle_revoke(Session& s, const std::string& argument);
void handle_end(Session& s, const std::string& argument);
void handle_pause(Session& s, const std::string& argument);
void handle_resume(Session& s, const std::string& argument);
void handle_roots_add(Session& s, const std::string& argument);
void handle_roots_remove(Session& s, const std::string& argument);
void handle_quit(Session& s, const std::string& argument);
void handle_pair(Session& s, const std::string& argument);

}  // namespace tovik::control
