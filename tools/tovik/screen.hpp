#pragma once
// Terminal pieces of attached mode that need no terminal: the ssh-style
// detach keys and drawing a screen snapshot with plain escape sequences.

#include <cstdint>
#include <span>
#include <string>

#include "proto/messages.hpp"

namespace tovik::cli {

// Watches the keys typed in attached mode for the escape character "~" at the
// start of a line (after Enter, or as the very first key): "~." detaches,
// "~~" sends one "~", "~?" asks for the key list; "~" followed by anything
// else sends both keys.
class DetachKeys {
 public:
  struct Outcome {
    std::string forward;  // the keys to send to the session
    bool detach = false;  // "~." was typed; keys after it are dropped
    bool help = false;    // "~?" was typed
  };
  Outcome feed(std::span<const std::uint8_t> keys);

 private:
  enum class State { LineStart, InLine, Escape };
  State state_ = State::LineStart;
};

inline constexpr std::string_view kDetachHelp =
    "Supported escape sequences (after Enter):\r\n"
    "  ~.  detach from the session (it keeps running)\r\n"
    "  ~~  send the escape character ~\r\n"
    "  ~?  this list\r\n";

// Escape sequences that put `snapshot` on an xterm-like terminal: screen
// buffer, every cell with its colours and attributes, cursor and modes.
std::string draw_snapshot(const proto::TerminalSnapshot& snapshot);

}  // namespace tovik::cli
