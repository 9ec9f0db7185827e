#pragma once
// A file opened for appending, owner-only when created. Each write is one
// system call, so a record is never split by the writer.

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.hpp"
#include "platform/owned_fd.hpp"

namespace tovik::platform {

class AppendFile {
 public:
  // Creates the file with mode 0600 when missing.
  static common::Res<AppendFile> open(const std::filesystem::path& path);

  // The file's length, or 0 when it cannot be read.
  std::uint64_t size() const;
  // One write call; returns how many bytes it took.
  common::Res<std::size_t> write(std::span<const std::uint8_t> bytes) const;

 private:
  explicit AppendFile(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace tovik::platform
