#include "control/protocol.hpp"

#include "platform/folders.hpp"
#include "platform/local_socket.hpp"

namespace tovik::control {

namespace {

template <class T>
std::string line_of(const T& value) {
  std::string line = proto::write_json(proto::to_json(value));
  line += '\n';
  return line;
}

template <class T>
common::Res<T> decode(std::string_view line) {
  auto value = proto::parse_json(line);
  if (!value) return common::fail(common::Error(std::move(value).error()));
  auto decoded = proto::from_json<T>(*value);
  if (!decoded) return common::fail(common::Error(decoded.error().describe(line)));
  return std::move(*decoded);
}

}  // namespace

std::string encode_line(const Request& request) { return line_of(request); }
std::string encode_line(const Reply& reply) { return line_of(reply); }
common::Res<Request> decode_request(std::string_view line) { return decode<Request>(line); }
common::Res<Reply> decode_reply(std::string_view line) { return decode<Reply>(line); }

std::optional<ControlPaths> control_paths() {
  std::filesystem::path folder;
  if (auto runtime = platform::runtime_folder()) {
    folder = *runtime / "tovik-companion";
  } else if (auto user = platform::user_folders()) {
    folder = platform::app_folder(*user) / "run";
  } else {
    return std::nullopt;
  }
  return ControlPaths{folder, folder / "control.sock", folder / "companion.lock"};
}

}  // namespace tovik::control
