#pragma once
// Shared helpers of the terminal tests: temporary folders with scripts and
// bounded reads of a session's output.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pty/con_pty.hpp"

namespace tovik::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovik-pty-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to `name` (folders created) with `mode`; returns the full path.
  std::string file(const std::string& name, const std::string& content, mode_t mode = 0755) const {
    const auto full = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    ::chmod(full.c_str(), mode);
    return full.string();
  }
  std::string folder(const std::string& name) const {
    const auto full = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(full);
    return full.string();
  }

 private:
  std::string path_;
};

inline std::string text_of(const pty::Chunk& chunk) { return std::string(chunk.begin(), chunk.end()); }

// Collects output until `needle` appears or `limit` passes; everything read so far.
inline std::string read_until(pty::OutputReceiver& output, std::string_view needle,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto got = output.recv_for(std::chrono::milliseconds(50));
    if (got.status == pty::RecvStatus::Closed) break;
    if (got.status == pty::RecvStatus::Item) seen += text_of(got.chunk);
  }
  return seen;
}

}  // namespace tovik::testing
