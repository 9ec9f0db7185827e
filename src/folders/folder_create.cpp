#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "folders/folder_service.hpp"
#include "platform/os_error.hpp"
#include "proto/json.hpp"
#include "store/store.hpp"

namespace tovik::folders {

namespace fs = std::filesystem;
namespace log = common::log;
using proto::ErrorCode;

namespace {

constexpr std::size_t kMaxNameUnits = 255;
constexpr std::size_t kMaxPathUnits = 255;

FolderError error(ErrorCode code, std::string message) { return FolderError{code, std::move(message)}; }

// What a creation attempt found, as kept in the idempotency record.
struct Outcome {
  enum class Kind { Created, Exists } kind = Kind::Created;
  std::string canonical_path;
  bool created = true;  // the result's flag, as stored
};

std::string record_text(const Outcome& o) {
  const bool created = o.kind == Outcome::Kind::Created;
  std::string out = created ? R"({"outcome":"created","canonicalPath":)" : R"({"outcome":"exists","canonical_path":)";
  proto::append_json_string(out, o.canonical_path);
  if (created) out += o.created ? R"(,"created":true})" : R"(,"created":false})";
  else out += "}";
  return out;
}

common::Result<Outcome, std::string> parse_record(std::string_view text) {
  auto parsed = proto::parse_json(text);
  if (!parsed) return common::fail(std::move(parsed).error());
  const proto::JsonValue& v = *parsed;
  if (!v.isObject()) return common::fail(std::string("record is not an object"));
  const auto* tag = proto::find_member(v, "outcome");
  if (tag == nullptr || !tag->isString()) return common::fail(std::string("missing field `outcome`"));
  if (tag->asString() == "created") {
    auto result = proto::from_json<proto::FoldersCreateResult>(v);
    if (!result) return common::fail(result.error().message);
    return Outcome{Outcome::Kind::Created, result->canonical_path, result->created};
  }
  if (tag->asString() == "exists") {
    const auto* path = proto::find_member(v, "canonical_path");
    if (path == nullptr || !path->isString()) return common::fail(std::string("missing field `canonical_path`"));
    return Outcome{Outcome::Kind::Exists, path->asString()};
  }
  return common::fail("unknown variant `" + tag->asString() + "`");
}

FolderResult<proto::FoldersCreateResult> to_result(const Outcome& o) {
  if (o.kind == Outcome::Kind::Exists) return common::fail(error(ErrorCode::FolderExists, o.canonical_path));
  return proto::FoldersCreateResult{o.canonical_path, o.created};
}

std::string display_of(const fs::path& target) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(target, ec);
  return strip_verbatim(common::utf8_lossy(ec ? target.native() : canonical.native()));
}

bool is_reserved_device(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kReserved{
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end();
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (char32_t cp : common::utf8_decode(text)) units += cp >= 0x10000 ? 2 : 1;
  return units;
}

FolderResult<void> validate_name(std::string_view name) {
  if (name.empty()) return common::fail(error(ErrorCode::InvalidName, "folder name is empty"));
  if (name.back() == ' ' || name.back() == '.')
    return common::fail(
        error(ErrorCode::InvalidName, "folder name must not end with a dot or space (Windows strips it)"));
  if (name.find_first_of("/\\") != std::string_view::npos)
    return common::fail(error(ErrorCode::InvalidName, "folder name must not contain path separators"));
  for (char32_t cp : common::utf8_decode(name)) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
      return common::fail(error(ErrorCode::InvalidName,
                                fmt::format("folder name contains a control character (U+{:04X})",
                                            static_cast<std::uint32_t>(cp))));
  }
  if (is_reserved_device(name))
    return common::fail(error(ErrorCode::InvalidName, fmt::format("'{}' is a reserved device name", name)));
  if (utf16_length(name) > kMaxNameUnits)
    return common::fail(error(ErrorCode::InvalidName, "folder name exceeds 255 characters"));
  return {};
}

FolderError create_dir_error(std::error_code ec, std::string_view target) {
  const std::string os_text = platform::os_error(ec.value()).full();
  if (ec == std::errc::invalid_argument || ec == std::errc::filename_too_long)
    return error(ErrorCode::InvalidName, fmt::format("Windows rejected the folder name: {}", os_text));
  if (ec == std::errc::no_such_file_or_directory)
    return error(ErrorCode::PathNotFound, fmt::format("parent folder of '{}' no longer exists", target));
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return error(ErrorCode::AccessDenied, fmt::format("access denied creating '{}'", target));
  return error(ErrorCode::Internal, fmt::format("cannot create '{}': {}", target, os_text));
}

FolderResult<proto::FoldersCreateResult> FolderService::create(std::string_view key, std::string_view parent_path,
                                                               std::string_view name) const {
  if (auto valid = validate_name(name); !valid) return common::fail(std::move(valid).error());

  if (store_) {
    auto stored = store_->idempotent_get(key);
    if (!stored)
      return common::fail(error(ErrorCode::Internal, "idempotency lookup failed: " + stored.error().full()));
    if (stored->has_value()) {
      auto outcome = parse_record(**stored);
      if (outcome) return to_result(*outcome);
      log::warn(kTarget, "corrupt idempotency record; re-executing", {{"req_id", key}, {"error", outcome.error()}});
    }
  }

  auto parent = resolve_inside_roots(parent_path);
  if (!parent) return common::fail(std::move(parent).error());
  if (utf16_length(*parent) + 1 + utf16_length(name) >= kMaxPathUnits + 1)
    return common::fail(
        error(ErrorCode::InvalidName, fmt::format("resulting path would exceed {} characters", kMaxPathUnits)));

  const fs::path target = fs::path(*parent) / std::string(name);
  std::error_code ec;
  const bool made = fs::create_directory(target, ec);
  Outcome outcome;
  if (made) {
    outcome = {Outcome::Kind::Created, display_of(target)};
    log::info(kTarget, "folder created", {{"path", outcome.canonical_path}});
  } else if (!ec || ec == std::errc::file_exists) {
    // Whatever is there already, folder or file, answers the request.
    outcome = {Outcome::Kind::Exists, display_of(target)};
  } else {
    return common::fail(create_dir_error(ec, common::utf8_lossy(target.native())));
  }

  if (store_) {
    if (auto put = store_->idempotent_put(key, record_text(outcome)); !put)
      log::warn(kTarget, "failed to record idempotency record", {{"req_id", key}, {"error", put.error().full()}});
  }
  return to_result(outcome);
}

}  // namespace tovik::folders
