#include "folders/folder_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <locale>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace tovik::folders {

namespace fs = std::filesystem;
namespace log = common::log;
using proto::ErrorCode;

namespace {

FolderError error(ErrorCode code, std::string message) { return FolderError{code, std::move(message)}; }

std::string display(const fs::path& p) { return common::utf8_lossy(p.native()); }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links
}

bool can_enumerate(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  return !ec;
}

// The OS's own wording: "text (os error N)".
std::string os_text(std::error_code ec) { return platform::os_error(ec.value()).full(); }

bool is_permission_error(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator adds an empty component
    if (p == path.end() || !platform::same_path_component(r->native(), p->native())) return false;
  }
  return true;
}

// Names are ordered by their lower-cased text, compared byte by byte.
std::string sort_key(std::string_view name) {
  static const std::locale utf8 = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
  std::string key;
  key.reserve(name.size());
  for (char32_t cp : common::utf8_decode(name))
    common::utf8_append(key, static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(cp))));
  return key;
}

proto::FolderItem root_item(const std::string& root) {
  const fs::path path(root);
  proto::FolderItem item;
  const std::string last = display(path.filename());
  item.name = last.empty() ? root : last;
  item.path = root;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    item.hidden = platform::is_hidden(path);
    item.reparse_point = fs::is_symlink(fs::symlink_status(path, ec));
  }
  item.accessible = can_enumerate(path);
  return item;
}

}  // namespace

std::string strip_verbatim(std::string_view canonical) {
  if (canonical.starts_with(R"(\\?\UNC\)")) return R"(\\)" + std::string(canonical.substr(8));
  if (canonical.starts_with(R"(\\?\)")) return std::string(canonical.substr(4));
  return std::string(canonical);
}

FolderResult<std::string> canonicalize_display(std::string_view path) {
  std::error_code ec;
  const fs::path canonical = platform::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return common::fail(error(ErrorCode::PathNotFound, fmt::format("path '{}' does not exist", path)));
    if (is_permission_error(ec))
      return common::fail(error(ErrorCode::AccessDenied, fmt::format("access denied to '{}'", path)));
    return common::fail(error(ErrorCode::Internal, fmt::format("cannot resolve '{}': {}", path, os_text(ec))));
  }
  return strip_verbatim(display(canonical));
}

FolderService::FolderService(const std::vector<std::string>& root_texts, std::shared_ptr<store::Store> store)
    : store_(std::move(store)) {
  for (const auto& root : root_texts) {
    auto canonical = canonicalize_display(root);
    if (!canonical) {
      log::warn(kTarget, "approved root cannot be resolved; ignoring",
                {{"root", root}, {"error", canonical.error().display()}});
      continue;
    }
    if (!is_folder(*canonical)) {
      log::warn(kTarget, "approved root is not a directory; ignoring", {{"root", root}});
      continue;
    }
    roots_.push_back(std::move(*canonical));
  }
}

FolderResult<std::string> FolderService::resolve_inside_roots(std::string_view path) const {
  auto canonical = canonicalize_display(path);
  if (!canonical) return canonical;
  if (!is_folder(*canonical))
    return common::fail(error(ErrorCode::PathNotFound, fmt::format("'{}' is not a directory", path)));
  for (const auto& root : roots_)
    if (inside(fs::path(*canonical), fs::path(root))) return canonical;
  return common::fail(error(ErrorCode::UnsupportedPath, fmt::format("'{}' is outside the approved roots", path)));
}

FolderResult<proto::FoldersListResult> FolderService::list(const std::optional<std::string>& parent_path,
                                                           const std::optional<std::string>& cursor,
                                                           bool show_hidden) const {
  std::uint64_t offset = 0;
  if (cursor) {
    auto decoded = decode_cursor(*cursor);
    if (!decoded) return common::fail(error(ErrorCode::Internal, "invalid folders cursor"));
    offset = *decoded;
  }

  proto::FoldersListResult result;
  std::vector<proto::FolderItem> items;
  if (!parent_path) {
    for (const auto& root : roots_) items.push_back(root_item(root));
  } else {
    auto canonical = resolve_inside_roots(*parent_path);
    if (!canonical) return common::fail(std::move(canonical).error());
    result.parent_canonical = *canonical;

    std::error_code ec;
    fs::directory_iterator it(fs::path(*canonical), ec);
    if (ec) return common::fail(list_io_error(ec, *canonical));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      if (!is_folder(entry.path())) continue;  // files and links to files
      const bool hidden = platform::is_hidden(entry.path());
      if (hidden && !show_hidden) continue;
      std::error_code link_ec;
      proto::FolderItem item;
      item.name = display(entry.path().filename());
      item.path = display(entry.path());
      item.hidden = hidden;
      item.reparse_point = entry.is_symlink(link_ec);
      item.accessible = can_enumerate(entry.path());
      items.push_back(std::move(item));
    }
    if (ec) return common::fail(list_io_error(ec, *canonical));
  }

  std::vector<std::pair<std::string, proto::FolderItem>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(sort_key(item.name), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));

  Page page = paginate(std::move(items), offset);
  result.items = std::move(page.items);
  result.next_cursor = std::move(page.next_cursor);
  return result;
}

std::string encode_cursor(std::uint64_t offset) {
  return common::base64_encode(common::as_bytes(std::to_string(offset)));
}

std::optional<std::uint64_t> decode_cursor(std::string_view cursor) {
  cursor = common::trim_blanks(cursor);
  if (cursor.empty()) return std::nullopt;
  const auto bytes = common::base64_decode(cursor);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string_view digits(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Page paginate(std::vector<proto::FolderItem> items, std::uint64_t offset) {
  Page page;
  if (offset > items.size()) return page;
  const auto begin = static_cast<std::size_t>(offset);
  const std::size_t end = std::min(items.size(), begin + kPageSize);
  page.items.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(begin)),
                    std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
  if (begin + kPageSize < items.size()) page.next_cursor = encode_cursor(begin + kPageSize);
  return page;
}

FolderError list_io_error(std::error_code ec, std::string_view canonical) {
  if (ec == std::errc::no_such_file_or_directory)
    return error(ErrorCode::PathNotFound, fmt::format("folder '{}' no longer exists", canonical));
  if (is_permission_error(ec)) return error(ErrorCode::AccessDenied, fmt::format("access denied to '{}'", canonical));
  return error(ErrorCode::Internal, fmt::format("cannot list '{}': {}", canonical, os_text(ec)));
}

}  // namespace tovik::folders
