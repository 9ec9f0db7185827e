// The commands that change something: each runs as the tray's command would.
#include <algorithm>

#include "broker/broker.hpp"
#include "control/session.hpp"
#include "local_ui/id_match.hpp"
#include "local_ui/menu.hpp"
#include "local_ui/ui_console.hpp"
#include "phone_server/peer_text.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "store/store.hpp"

namespace tovik::control {

namespace {

void send_outcome(Session& s, const local_ui::CommandOutcome& outcome) {
  s.send(Reply{std::string(reply_kind::kResult), outcome.ok, outcome.text, {}});
}

void set_paused(Session& s, bool paused) { send_outcome(s, s.run(local_ui::cmd::SetPaused{paused})); }

}  // namespace

void handle_revoke(Session& s, const std::string& argument) {
  auto grants = s.shared().store->grants();
  if (!grants) {
    s.fail("cannot read the paired devices: " + grants.error().full());
    return;
  }
  std::vector<local_ui::Named> named;
  for (const auto& g : *grants) named.push_back({g.device_id, g.name});
  auto id = local_ui::match_named(named, argument, "device");
  if (!id) {
    s.fail(id.error().message);
    return;
  }
  const auto grant = std::find_if(grants->begin(), grants->end(), [&](const auto& g) { return g.device_id == *id; });
  const std::string name = phone_server::shown_name(grant->name);
  if (grant->status != store::kGrantActive) {
    s.fail(name + " is already revoked");
    return;
  }
  send_outcome(s, s.run(local_ui::cmd::Revoke{*id, name}));
}

void handle_end(Session& s, const std::string& argument) {
  const auto list = s.shared().broker->list();
  std::vector<local_ui::Named> named;
  for (const auto& session : list) named.push_back({session.session_id, {}});
  auto id = local_ui::match_named(named, argument, "session");
  if (!id) {
    s.fail(id.error().message);
    return;
  }
  const auto session = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.session_id == *id; });
  const std::string title = local_ui::session_title(*session);
  if (session->state != proto::SessionState::Running) {
    s.fail("session " + title + " has already exited");
    return;
  }
  send_outcome(s, s.run(local_ui::cmd::EndSession{*id, title}));
}

void handle_pause(Session& s, const std::string&) { set_paused(s, true); }
void handle_resume(Session& s, const std::string&) { set_paused(s, false); }

// The client sends an absolute path; the folder must exist, as in the picker.
void handle_roots_add(Session& s, const std::string& argument) {
  const auto user = platform::user_folders();
  auto folder = local_ui::resolve_typed_folder(argument, user ? std::optional(user->profile) : std::nullopt);
  if (!folder) {
    s.fail(common::printable(folder.error(), phone_server::kShownPathChars));
    return;
  }
  send_outcome(s, s.run(local_ui::cmd::AddRoot{*folder}));
}

// The stored text, else the folder it names once made canonical.
void handle_roots_remove(Session& s, const std::string& argument) {
  std::string folder = argument;
  if (auto config = s.shared().store->config(); config) {
    const auto& roots = config->approved_roots;
    std::error_code ec;
    const auto canonical = platform::canonical(argument, ec);
    if (std::find(roots.begin(), roots.end(), folder) == roots.end() && !ec &&
        std::find(roots.begin(), roots.end(), canonical.string()) != roots.end())
      folder = canonical.string();
  }
  send_outcome(s, s.run(local_ui::cmd::RemoveRoot{folder}));
}

void handle_quit(Session& s, const std::string&) { s.run_replying(local_ui::cmd::Quit{}); }

}  // namespace tovik::control
