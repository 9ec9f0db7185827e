#pragma once
// The work the tray asks for, carried out one command at a time on the
// "ui-commands" thread so the event loop never waits for the store, the
// broker or the image viewer.

#include <filesystem>
#include <functional>
#include <optional>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>

#include "phone_server/state.hpp"
#include "local_ui/ui.hpp"
#include "common/blocking_queue.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"
#include "pairing/pairing_manager.hpp"

namespace tovik::local_ui {

namespace cmd {
struct Pair {
  friend bool operator==(const Pair&, const Pair&) = default;
};
struct PairDecision {
  common::Uuid pending_id;
  bool approve = false;
  friend bool operator==(const PairDecision&, const PairDecision&) = default;
};
struct Revoke {
  common::Uuid device_id;
  std::string name;
  friend bool operator==(const Revoke&, const Revoke&) = default;
};
// Closes the connections of a revoked device that is somehow still connected.
struct Disconnect {
  common::Uuid device_id;
  std::string name;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct EndSession {
  common::Uuid session_id;
  std::string title;
  friend bool operator==(const EndSession&, const EndSession&) = default;
};
struct SetPaused {
  bool paused = false;
  friend bool operator==(const SetPaused&, const SetPaused&) = default;
};
struct AddRoot {
  std::filesystem::path path;
  friend bool operator==(const AddRoot&, const AddRoot&) = default;
};
// The text after "delroot:".
struct RemoveRoot {
  std::string folder;
  friend bool operator==(const RemoveRoot&, const RemoveRoot&) = default;
};
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
}  // namespace cmd

using UiCommand = std::variant<cmd::Pair, cmd::PairDecision, cmd::Revoke, cmd::Disconnect, cmd::EndSession,
                               cmd::SetPaused, cmd::AddRoot, cmd::RemoveRoot, cmd::Quit>;

// What a command did, for a front end that waits for it (the command line).
struct CommandOutcome {
  bool ok = true;
  // One or more lines for the user; for Pair the QR code and instructions.
  std::string text;
  // Pair only: the offer opened.
  std::optional<pairing::PairingOffer> offer;
};
// Called on the command thread once the command is done, before the next one starts.
using CommandDone = std::function<void(CommandOutcome)>;

struct QueuedCommand {
  QueuedCommand(UiCommand c, CommandDone d = {}) : command(std::move(c)), done(std::move(d)) {}
  UiCommand command;
  // Empty for the tray: it learns the outcome from the rebuilt menu. When
  // set, Pair hands its text to it instead of printing it.
  CommandDone done;
};
using UiCommandQueue = common::BlockingQueue<QueuedCommand>;

struct UiCommandContext {
  EventProxy events;
  // Where pairing.png is written.
  std::filesystem::path app_folder;
  std::shared_ptr<phone_server::Shared> shared;
  // Only the desktop back end opens the pairing image.
  bool open_image_viewer = false;
  // The QR code and pairing instructions; standard output unless a test says otherwise.
  std::ostream* out = nullptr;
};

// Executes commands in arrival order until every sender is gone. Failures
// are logged and never end the loop.
void ui_command_loop(UiCommandQueue::Receiver commands, UiCommandContext context);

// Starts ui_command_loop on a detached thread named "ui-commands".
common::Res<void> spawn_ui_command_thread(UiCommandQueue::Receiver commands, UiCommandContext context);

}  // namespace tovik::local_ui
