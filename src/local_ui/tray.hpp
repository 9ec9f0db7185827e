#pragma once
// The tray on the main thread: builds the menu, turns clicks and pairing
// prompts into confirmations and UI commands, and never does slow work.

#include <memory>
#include <string_view>

#include "local_ui/menu.hpp"
#include "phone_server/state.hpp"
#include "local_ui/ui.hpp"
#include "local_ui/ui_commands.hpp"
#include "common/error.hpp"

namespace tovik::local_ui {

class TrayApp final : public EventHandler {
 public:
  TrayApp(UiBackend& ui, UiCommandQueue::Sender commands, std::shared_ptr<phone_server::Shared> shared);

  // Unreadable grants or configuration show their placeholder items.
  static Menu build_menu(const phone_server::Shared& shared);

  // Shows the icon with a fresh menu, once; a failure is logged and not retried.
  void resumed() override;
  void user_event(UserEvent event) override;

 private:
  void on_menu(std::string_view id);
  void on_prompt(const phone_server::PairingPrompt& prompt);
  // Its grant's name made fit to show, else the id.
  std::string device_name(const common::Uuid& device) const;
  // A command thread that has ended drops the command.
  void send(UiCommand command) { (void)commands_.send(std::move(command)); }

  UiBackend& ui_;
  UiCommandQueue::Sender commands_;
  std::shared_ptr<phone_server::Shared> shared_;
  bool icon_tried_ = false;
  bool icon_ = false;
};

// Runs the tray's event loop on the calling thread until an event::Exit.
common::Res<void> run_tray(UiBackend& ui, UiCommandQueue::Sender commands, std::shared_ptr<phone_server::Shared> shared);

}  // namespace tovik::local_ui
