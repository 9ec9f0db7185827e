#pragma once
// The process-wide log pipeline: one line per record,
//   2026-12-15T11:34:09.123456Z  INFO tovik_companion: message name=value
// to standard output (coloured unless NO_COLOR is set) and to a size-limited
// log file that rotates through five numbered files.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "platform/append_file.hpp"

namespace tovik::app {

inline constexpr std::string_view kLogFileName = "tovik-companion.log";
inline constexpr std::uint64_t kLogMaxBytes = 1048576;
inline constexpr std::uint32_t kLogKeep = 5;
inline constexpr std::string_view kLogFilterVariable = "TOVIK_LOG";

// Appends to the active file; before a write that would take it past
// max_bytes, the files shift one number up (1 → 2, ..., active → 1) and a
// new active file starts. A write is never split: a record larger than the
// limit goes whole into an empty file. Shared by copies; safe from any thread.
class RotatingFileWriter {
 public:
  static common::Res<RotatingFileWriter> create(std::filesystem::path path, std::uint64_t max_bytes,
                                                std::uint32_t keep);

  common::Res<std::size_t> write(std::span<const std::uint8_t> bytes) const;

  // "tovik-companion.3.log" for number 3 of "tovik-companion.log".
  std::filesystem::path numbered(std::uint32_t n) const;

 private:
  struct Inner {
    std::mutex mutex;
    std::filesystem::path path;
    std::uint64_t max_bytes = 0;
    std::uint32_t keep = 1;
    std::optional<platform::AppendFile> file;
    std::uint64_t size = 0;
  };
  explicit RotatingFileWriter(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  static common::Res<void> open_active(Inner& inner);
  std::shared_ptr<Inner> inner_;
};

// One record line without colours, as the file gets it.
std::string format_record(std::int64_t unix_micros, std::string_view level, std::string_view body);

// Installs the pipeline; never fails start-up: without a usable log folder
// records go to standard output only.
void setup_logging(const std::filesystem::path& log_folder);

}  // namespace tovik::app
