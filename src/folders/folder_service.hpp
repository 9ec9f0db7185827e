#pragma once
// Listing and creating folders inside the folders the local user approved.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "proto/envelope.hpp"
#include "proto/messages.hpp"

namespace tovik::store {
class Store;
}

namespace tovik::folders {

inline constexpr std::string_view kTarget = "folders";
inline constexpr std::size_t kPageSize = 200;

// A code and a message, answered to the phone unchanged.
using FolderError = proto::ProtoError;

template <class T>
using FolderResult = common::Result<T, FolderError>;

struct Page {
  std::vector<proto::FolderItem> items;
  std::optional<std::string> next_cursor;
};

class FolderService {
 public:
  // Resolves each root; roots that cannot be resolved or are not folders are
  // dropped with a warning. Duplicates stay.
  FolderService(const std::vector<std::string>& root_texts, std::shared_ptr<store::Store> store);

  const std::vector<std::string>& roots() const { return roots_; }

  // Without a parent: the roots themselves, parent text "".
  FolderResult<proto::FoldersListResult> list(const std::optional<std::string>& parent_path,
                                              const std::optional<std::string>& cursor, bool show_hidden) const;

  // The canonical display path of a folder inside one of the roots.
  FolderResult<std::string> resolve_inside_roots(std::string_view path) const;

  // Creates one folder; `key` (the request id) makes a repeated request
  // answer with the first outcome.
  FolderResult<proto::FoldersCreateResult> create(std::string_view key, std::string_view parent_path,
                                                  std::string_view name) const;

 private:
  std::vector<std::string> roots_;
  std::shared_ptr<store::Store> store_;
};

std::string strip_verbatim(std::string_view canonical);
FolderResult<std::string> canonicalize_display(std::string_view path);

std::string encode_cursor(std::uint64_t offset);
std::optional<std::uint64_t> decode_cursor(std::string_view cursor);
Page paginate(std::vector<proto::FolderItem> items, std::uint64_t offset);

FolderError list_io_error(std::error_code error, std::string_view canonical);
FolderError create_dir_error(std::error_code error, std::string_view target);
FolderResult<void> validate_name(std::string_view name);

// Number of UTF-16 code units the text takes.
std::size_t utf16_length(std::string_view text);

}  // namespace tovik::folders
