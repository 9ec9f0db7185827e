#pragma once
// Bounded reads of a terminal session's output.

#include <chrono>
#include <string>
#include <string_view>

#include "support/temp_folder.hpp"
#include "pty/pty_process.hpp"

namespace tovik::test_support {

inline std::string text_of(const pty::Chunk& chunk) { return std::string(chunk.begin(), chunk.end()); }

// Collects output until `needle` appears or `limit` passes; everything read so far.
inline std::string read_until(pty::OutputReader& output, std::string_view needle,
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

}  // namespace tovik::test_support
