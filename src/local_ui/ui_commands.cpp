#include "local_ui/ui_commands.hpp"

#include <algorithm>
#include <iostream>

#include "phone_server/peer_text.hpp"
#include "local_ui/qrcode.hpp"
#include "broker/broker.hpp"
#include "common/log.hpp"
#include "pairing/pairing_manager.hpp"
#include "platform/folders.hpp"
#include "platform/host.hpp"
#include "platform/launch.hpp"
#include "platform/thread.hpp"
#include "proto/events.hpp"
#include "store/store.hpp"

namespace tovik::local_ui {

namespace log = common::log;

namespace {

constexpr std::uint16_t kFallbackPort = 47077;

CommandOutcome failed(std::string text) { return CommandOutcome{false, std::move(text), std::nullopt}; }
CommandOutcome done(std::string text) { return CommandOutcome{true, std::move(text), std::nullopt}; }

class Executor {
 public:
  explicit Executor(UiCommandContext& c) : c_(c), shared_(*c.shared), out_(c.out ? *c.out : std::cout) {}

  // Set for one command: whether its front end waits for the outcome.
  bool answered = false;

  CommandOutcome operator()(const cmd::Pair&) {
    const std::string host = platform::primary_ipv4();
    auto config = shared_.store->config();
    const std::uint16_t port = config ? config->port : kFallbackPort;
    auto offer = shared_.pairing->open_offer(shared_.pc_id(), shared_.computer_name, host, port);
    log::info(kUiTarget, "pairing offer opened", {{"expires_at", offer.expires_at}});

    const auto image = pairing_image_path(c_.app_folder);
    if (auto png = render_qr_png(offer.url, image); !png) {
      log::error(kUiTarget, "could not render QR PNG", {{"error", png.error().full()}});
    } else if (c_.open_image_viewer) {
      if (auto opened = platform::open_with_default_program(image); !opened)
        log::warn(kUiTarget, "could not open QR image viewer", {{"error", opened.error().full()}});
    }

    std::string text;
    if (auto qr = render_qr_console(offer.url); qr)
      text += "\nScan to pair (or enter the code manually):\n" + *qr + "\n";
    else
      log::warn(kUiTarget, "console QR render failed", {{"error", qr.error().full()}});
    text += "Pairing code: " + offer.code + "\nOn the phone: host " + host + ":" + std::to_string(port) +
            "\nOn a computer: tovik pair '" + offer.url + "'\nThe offer expires in 120 seconds.\n\n";
    // Whoever asked shows it; the tray's offer goes to this console.
    if (!answered) out_ << text << std::flush;
    return CommandOutcome{true, std::move(text), std::move(offer)};
  }

  CommandOutcome operator()(const cmd::PairDecision& c) {
    log::info(kUiTarget, "pairing decision from local user",
              {{"pending_id", c.pending_id.to_string()}, {"approve", c.approve}});
    shared_.pairing->resolve(c.pending_id, c.approve);
    return done(c.approve ? "Approved." : "Refused.");
  }

  CommandOutcome operator()(const cmd::Revoke& c) {
    log::info(kUiTarget, "revoking device from tray", {{"device_id", c.device_id.to_string()}, {"name", phone_server::logged_name(c.name)}});
    if (auto revoked = shared_.store->revoke_grant(c.device_id); !revoked) {
      log::error(kUiTarget, "revoke failed", {{"error", revoked.error().full()}});
      return failed("revoke failed: " + revoked.error().full());
    }
    shared_.broker->release_device_leases(c.device_id);
    auto text = proto::Envelope::make(std::string(proto::event_type::kAccessRevoked), proto::EmptyEvent{}).encode();
    shared_.registry.send_to_device(c.device_id, text);
    shared_.registry.close_device(c.device_id);
    shared_.nudge_ui();
    return done("Revoked " + phone_server::shown_name(c.name) + ".");
  }

  CommandOutcome operator()(const cmd::Disconnect& c) {
    log::info(kUiTarget, "disconnecting device from tray",
              {{"device_id", c.device_id.to_string()}, {"name", phone_server::logged_name(c.name)}});
    shared_.registry.close_device(c.device_id);
    return done("Disconnected.");
  }

  CommandOutcome operator()(const cmd::EndSession& c) {
    log::info(kUiTarget, "ending session from tray", {{"session_id", c.session_id.to_string()}, {"label", phone_server::logged_name(c.title)}});
    auto ended = shared_.broker->end(c.session_id, shared_.broker->epoch());
    if (!ended) log::warn(kUiTarget, "end session failed", {{"error", ended.error().display()}});
    shared_.nudge_ui();
    if (!ended) return failed("end session failed: " + ended.error().display());
    return done("Ended " + phone_server::shown_name(c.title) + ".");
  }

  CommandOutcome operator()(const cmd::SetPaused& c) {
    // Logged once the flag is set, so whoever reads the line sees the new state in effect.
    auto saved = shared_.set_paused(c.paused);
    log::info(kUiTarget, "pause toggled from tray", {{"paused", c.paused}});
    if (!saved) {
      log::error(kUiTarget, "failed to persist pause state", {{"error", saved.error().full()}});
      return failed("failed to persist pause state: " + saved.error().full());
    }
    return done(c.paused ? "Remote access paused." : "Remote access resumed.");
  }

  CommandOutcome operator()(const cmd::AddRoot& c) {
    const std::string text = platform::path_to_utf8(c.path);
    log::info(kUiTarget, "adding approved root", {{"path", text}});
    auto config = shared_.store->config();
    std::vector<std::string> roots = config ? config->approved_roots : std::vector<std::string>{};
    const std::string shown = common::printable(text, phone_server::kShownPathChars);
    // Exact: the file system tells /home/me/Work from /home/me/work.
    if (std::find(roots.begin(), roots.end(), text) != roots.end()) {
      log::info(kUiTarget, "root already present");
      return done("Already approved: " + shown);
    }
    roots.push_back(text);
    if (!persist_roots(roots)) return failed("failed to persist roots");
    return done("Approved folder added: " + shown);
  }

  CommandOutcome operator()(const cmd::RemoveRoot& c) {
    log::info(kUiTarget, "removing approved root", {{"path", c.folder}});
    auto config = shared_.store->config();
    if (!config) return failed("failed to read config: " + config.error().full());
    auto roots = std::move(config->approved_roots);
    const std::string shown = common::printable(c.folder, phone_server::kShownPathChars);
    if (roots.size() <= 1) return failed("The last approved folder stays: " + shown);
    const bool found = std::erase(roots, c.folder) > 0;
    if (!persist_roots(roots)) return failed("failed to persist roots");
    return found ? done("Approved folder removed: " + shown) : failed("Not an approved folder: " + shown);
  }

  CommandOutcome operator()(const cmd::Quit&) {
    log::info(kUiTarget, "quit confirmed; ending all sessions");
    for (const auto& session : shared_.broker->list())
      if (session.state == proto::SessionState::Running) (void)shared_.broker->end(session.session_id, session.generation);
    quitting_ = true;
    return done("Sessions ended; TOVIK Shell Companion is quitting.");
  }

  // After the outcome went out: a quit ends the event loop only now, so
  // whoever asked for it has the answer first.
  void after() {
    if (quitting_ && c_.events) (void)c_.events(UserEvent(event::Exit{}));
    quitting_ = false;
  }

 private:
  bool persist_roots(const std::vector<std::string>& roots) {
    auto saved = shared_.set_approved_roots(roots);
    if (!saved) log::error(kUiTarget, "failed to persist roots", {{"error", saved.error().full()}});
    return static_cast<bool>(saved);
  }

  UiCommandContext& c_;
  phone_server::Shared& shared_;
  std::ostream& out_;
  bool quitting_ = false;
};

}  // namespace

void ui_command_loop(UiCommandQueue::Receiver commands, UiCommandContext context) {
  Executor execute(context);
  while (auto queued = commands.recv()) {
    execute.answered = static_cast<bool>(queued->done);
    auto outcome = std::visit(execute, queued->command);
    if (queued->done) queued->done(std::move(outcome));
    execute.after();
  }
}

common::Res<void> spawn_ui_command_thread(UiCommandQueue::Receiver commands, UiCommandContext context) {
  auto receiver = std::make_shared<UiCommandQueue::Receiver>(std::move(commands));
  return platform::spawn_thread("ui-commands", [receiver, context]() mutable {
    ui_command_loop(std::move(*receiver), std::move(context));
  });
}

}  // namespace tovik::local_ui
