#include "control/server.hpp"

#include <array>
#include <future>

#include "common/log.hpp"
#include "control/session.hpp"
#include "platform/thread.hpp"

namespace tovik::control {

namespace log = common::log;

namespace {

using Handler = void (*)(Session&, const std::string&);

struct Row {
  std::string_view command;
  bool takes_argument;
  Handler handler;
};

constexpr std::array<Row, 13> kRequests{{
    {"hello", false, handle_hello},
    {"status", false, handle_status},
    {"devices", false, handle_devices},
    {"sessions", false, handle_sessions},
    {"roots", false, handle_roots},
    {"revoke", true, handle_revoke},
    {"end", true, handle_end},
    {"pause", false, handle_pause},
    {"resume", false, handle_resume},
    {"roots.add", true, handle_roots_add},
    {"roots.remove", true, handle_roots_remove},
    {"quit", false, handle_quit},
    {"pair", false, handle_pair},
}};

platform::Deadline line_deadline() { return std::chrono::steady_clock::now() + kLineTimeout; }

void dispatch(Session& s, const Request& request) {
  for (const auto& row : kRequests) {
    if (row.command != request.command) continue;
    if (row.takes_argument != request.argument.has_value()) {
      s.fail(row.takes_argument ? "missing argument" : "unexpected argument");
      return;
    }
    row.handler(s, request.argument.value_or(""));
    return;
  }
  s.fail("unknown command: " + common::printable(request.command, 64));
}

void serve(std::shared_ptr<ControlServer::State> state, platform::OwnedFd fd) {
  platform::LineStream stream(std::move(fd));
  Session session(*state, stream);
  auto line = stream.read_line(kMaxRequestBytes, line_deadline());
  if (!line) {
    log::debug(kControlTarget, "control request not read", {{"error", line.error().full()}});
    return;
  }
  if (!*line) return;
  auto request = decode_request(**line);
  if (!request) {
    session.fail("invalid request: " + request.error().full());
    return;
  }
  dispatch(session, *request);
}

// Only this user may drive the companion; the folder's mode already keeps
// others away, the kernel's word on the peer decides.
bool admitted(const platform::OwnedFd& fd) {
  auto peer = platform::peer_credentials(fd.get());
  if (!peer) {
    log::warn(kControlTarget, "control connection refused: peer unknown", {{"error", peer.error().full()}});
    return false;
  }
  if (peer->uid == platform::current_user_id()) return true;
  log::warn(kControlTarget, "control connection refused: another user",
            {{"uid", static_cast<std::uint64_t>(peer->uid)}, {"pid", peer->pid}});
  return false;
}

void start_client(const std::shared_ptr<ControlServer::State>& state, platform::OwnedFd fd) {
  if (state->clients.fetch_add(1) >= kMaxClients) {
    state->clients.fetch_sub(1);
    platform::LineStream stream(std::move(fd));
    Session(*state, stream).fail("busy: too many control connections");
    return;
  }
  auto owned = std::make_shared<platform::OwnedFd>(std::move(fd));
  auto spawned = platform::spawn_thread("ctl-client", [state, owned] {
    serve(state, std::move(*owned));
    state->clients.fetch_sub(1);
  });
  if (!spawned) {
    state->clients.fetch_sub(1);
    log::warn(kControlTarget, "control connection dropped", {{"error", spawned.error().full()}});
  }
}

void accept_loop(const std::shared_ptr<ControlServer::State>& state, platform::LocalListener listener) {
  while (!state->stopping.load()) {
    auto accepted = listener.accept(std::chrono::seconds(1));
    if (!accepted) {
      log::warn(kControlTarget, "control socket accept failed", {{"error", accepted.error().full()}});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!*accepted || !admitted(**accepted)) continue;
    start_client(state, std::move(**accepted));
  }
}

}  // namespace

bool Session::send(const Reply& reply) {
  auto written = stream_.write_all(encode_line(reply), line_deadline());
  if (!written) log::debug(kControlTarget, "control reply not sent", {{"error", written.error().full()}});
  return static_cast<bool>(written);
}

local_ui::CommandOutcome Session::run(local_ui::UiCommand command) {
  auto promise = std::make_shared<std::promise<local_ui::CommandOutcome>>();
  auto outcome = promise->get_future();
  local_ui::CommandDone done = [promise](local_ui::CommandOutcome o) { promise->set_value(std::move(o)); };
  const auto& commands = state_.context.commands;
  const bool sent = commands && commands->send(local_ui::QueuedCommand(std::move(command), std::move(done)));
  if (!sent) return {false, "the companion is shutting down", std::nullopt};
  if (outcome.wait_for(kCommandTimeout) != std::future_status::ready)
    return {false, "the command did not finish in time", std::nullopt};
  return outcome.get();
}

void Session::run_replying(local_ui::UiCommand command) {
  auto replied = std::make_shared<std::promise<void>>();
  auto done = replied->get_future();
  const bool sent = state_.context.commands &&
                    state_.context.commands->send(local_ui::QueuedCommand(
                        std::move(command), [this, replied](local_ui::CommandOutcome o) {
                          send(Reply{std::string(reply_kind::kResult), o.ok, std::move(o.text), {}});
                          replied->set_value();
                        }));
  if (!sent) {
    fail("the companion is shutting down");
    return;
  }
  done.wait();  // the callback uses this session
}

common::Res<std::shared_ptr<ControlServer>> ControlServer::start(const ControlPaths& paths, ControlContext context) {
  if (auto folder = platform::ensure_private_folder(paths.folder); !folder)
    return common::fail(std::move(folder).error().context("control folder " + paths.folder.string()));
  auto listener = platform::LocalListener::bind(paths.socket);
  if (!listener) return common::fail(std::move(listener).error());
  auto state = std::make_shared<State>(std::move(context));
  auto owned = std::make_shared<platform::LocalListener>(std::move(*listener));
  auto spawned = platform::spawn_thread("ctl-accept", [state, owned] { accept_loop(state, std::move(*owned)); });
  if (!spawned) return common::fail(std::move(spawned).error().context("spawn control thread"));
  log::info(kControlTarget, "control socket ready", {{"path", paths.socket.string()}});
  return std::shared_ptr<ControlServer>(new ControlServer(std::move(state)));
}

void ControlServer::stop() {
  if (state_) state_->stopping.store(true);
}

}  // namespace tovik::control
