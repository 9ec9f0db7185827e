#include "local_ui/tray.hpp"

#include <algorithm>

#include "broker/broker.hpp"
#include "phone_server/peer_text.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "store/store.hpp"

namespace tovik::local_ui {

namespace log = common::log;

TrayApp::TrayApp(UiBackend& ui, UiCommandQueue::Sender commands, std::shared_ptr<phone_server::Shared> shared)
    : ui_(ui), commands_(std::move(commands)), shared_(std::move(shared)) {}

Menu TrayApp::build_menu(const phone_server::Shared& shared) {
  MenuSnapshot snapshot;
  if (auto grants = shared.store->grants(); grants) snapshot.grants = std::move(*grants);
  snapshot.sessions = shared.broker->list();
  if (auto config = shared.store->config(); config) snapshot.approved_roots = std::move(config->approved_roots);
  snapshot.paused = shared.is_paused();
  for (const auto& [device, sender] : shared.registry.snapshot())
    if (std::find(snapshot.connected.begin(), snapshot.connected.end(), device) == snapshot.connected.end())
      snapshot.connected.push_back(device);
  return menu_for(snapshot);
}

void TrayApp::resumed() {
  if (icon_tried_) return;
  icon_tried_ = true;
  if (auto shown = ui_.set_menu(build_menu(*shared_)); !shown) {
    log::error(kUiTarget, "failed to create tray icon", {{"error", shown.error().full()}});
    return;
  }
  icon_ = true;
  log::info(kUiTarget, "tray icon ready");
}

void TrayApp::user_event(UserEvent ev) {
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Menu>) {
          on_menu(e.id);
        } else if constexpr (std::is_same_v<E, phone_server::PairingPrompt>) {
          on_prompt(e);
        } else if constexpr (std::is_same_v<E, event::RefreshMenu>) {
          if (icon_) (void)ui_.set_menu(build_menu(*shared_));
        }
        // event::Exit: the back end ends its loop.
      },
      ev);
}

void TrayApp::on_menu(std::string_view id) {
  if (id == menu_id::kPair) {
    send(cmd::Pair{});
  } else if (id == menu_id::kQuit) {
    if (ui_.confirm(kAppTitle, ui_text::kQuitText)) send(cmd::Quit{});
  } else if (id == menu_id::kPause) {
    send(cmd::SetPaused{!shared_->is_paused()});
  } else if (id == menu_id::kAddRoot) {
    if (auto folder = ui_.pick_folder(ui_text::kAddRootTitle)) send(cmd::AddRoot{std::move(*folder)});
  } else if (id.starts_with(menu_id::kRevokePrefix)) {
    const auto device = common::Uuid::parse(id.substr(menu_id::kRevokePrefix.size()));
    if (!device) return;
    std::string name = device_name(*device);
    if (ui_.confirm(ui_text::kRevokeTitle, ui_text::revoke_text(name))) send(cmd::Revoke{*device, std::move(name)});
  } else if (id.starts_with(menu_id::kDisconnectPrefix)) {
    if (const auto device = common::Uuid::parse(id.substr(menu_id::kDisconnectPrefix.size())))
      send(cmd::Disconnect{*device, device_name(*device)});
  } else if (id.starts_with(menu_id::kEndPrefix)) {
    const auto session = common::Uuid::parse(id.substr(menu_id::kEndPrefix.size()));
    if (!session) return;
    std::string title = session->to_string();
    for (const auto& s : shared_->broker->list())
      if (s.session_id == *session) {
        title = session_title(s);
        break;
      }
    if (ui_.confirm(ui_text::kEndTitle, ui_text::end_text(title))) send(cmd::EndSession{*session, std::move(title)});
  } else if (id.starts_with(menu_id::kDelRootPrefix)) {
    send(cmd::RemoveRoot{std::string(id.substr(menu_id::kDelRootPrefix.size()))});
  }
}

std::string TrayApp::device_name(const common::Uuid& device) const {
  if (auto grants = shared_->store->grants(); grants) {
    auto it = std::find_if(grants->begin(), grants->end(), [&](const auto& g) { return g.device_id == device; });
    if (it != grants->end()) return phone_server::shown_name(it->name);
  }
  return device.to_string();
}

void TrayApp::on_prompt(const phone_server::PairingPrompt& prompt) {
  // The request lapses with its offer; the question must not outlive it.
  const auto left = std::chrono::milliseconds(std::max<std::int64_t>(0, prompt.expires_at - common::now_ms()));
  const auto answer = ui_.ask(ui_text::kPairTitle,
                              ui_text::pair_text(phone_server::shown_name(prompt.device_name), prompt.phrase, prompt.device_key,
                                                 prompt.pc_key),
                              std::chrono::steady_clock::now() + left);
  if (answer == UiBackend::Answer::Expired) {
    log::info(kUiTarget, "pairing request expired before it was answered",
              {{"pending_id", prompt.pending_id.to_string()}});
    return;
  }
  send(cmd::PairDecision{prompt.pending_id, answer == UiBackend::Answer::Yes});
}

common::Res<void> run_tray(UiBackend& ui, UiCommandQueue::Sender commands, std::shared_ptr<phone_server::Shared> shared) {
  TrayApp app(ui, std::move(commands), std::move(shared));
  return ui.run(app);
}

}  // namespace tovik::local_ui
