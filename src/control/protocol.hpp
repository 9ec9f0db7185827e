#pragma once
// The control channel between `tovik-companion COMMAND` and the running
// companion: one JSON object per line over a local socket only this user
// can reach. The client sends one Request; the server answers with one
// Reply of kind "result". `pair` goes on: "prompt" replies ask a question,
// the client answers with the Request "answer", and a "result" ends it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "proto/codec.hpp"
#include "proto/json.hpp"

namespace tovik::control {

// The server reads little: a command and a path.
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// The client reads more: every device and session, the QR code.
inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
// How long either side waits for the other's next line, the user's answer aside.
inline constexpr std::chrono::seconds kLineTimeout{10};
// How long a command may take on the companion's command thread.
inline constexpr std::chrono::seconds kCommandTimeout{60};
// Connections served at once; more are turned away.
inline constexpr std::size_t kMaxClients = 8;

namespace reply_kind {
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kPrompt = "prompt";
}  // namespace reply_kind

struct Request {
  std::string command;  // "status", "roots.add", "answer", ...
  std::optional<std::string> argument;
  static constexpr auto json_fields() {
    return std::tuple{proto::field("command", &Request::command), proto::field("argument", &Request::argument)};
  }
};

struct Reply {
  std::string kind{reply_kind::kResult};
  bool ok = true;
  std::string text;  // for people; the client shows it made safe for a terminal
  proto::JsonValue data;  // for --json; null when the command has none
  static constexpr auto json_fields() {
    return std::tuple{proto::field("kind", &Reply::kind), proto::field("ok", &Reply::ok),
                      proto::field("text", &Reply::text), proto::field("data", &Reply::data)};
  }
};

// One line, "\n" included.
std::string encode_line(const Request& request);
std::string encode_line(const Reply& reply);
common::Res<Request> decode_request(std::string_view line);
common::Res<Reply> decode_reply(std::string_view line);

struct ControlPaths {
  std::filesystem::path folder;  // 0700
  std::filesystem::path socket;  // 0600
  std::filesystem::path lock;    // held by the running companion, holds its pid
};
// $XDG_RUNTIME_DIR/tovik-companion, else the folder "run" in the
// application folder; nothing when neither can be found.
std::optional<ControlPaths> control_paths();

}  // namespace tovik::control
