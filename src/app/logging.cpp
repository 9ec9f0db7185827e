#include "app/logging.hpp"

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <ctime>

#include "common/log.hpp"
#include "platform/folders.hpp"
#include "platform/terminal.hpp"

namespace tovik::app {

namespace fs = std::filesystem;

namespace {

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

// spdlog's pattern language cannot spell the levels as we want them.
class RecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
    const std::string line =
        format_record(micros, level_text(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
    // The level is coloured on the console: it starts after the 27-character timestamp and a blank.
    msg.color_range_start = 28;
    msg.color_range_end = 33;
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RecordFormatter>(); }
};

class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(RotatingFileWriter writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A record that cannot be written is dropped; the next write retries the file.
    (void)writer_.write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
  }
  void flush_() override {}

 private:
  RotatingFileWriter writer_;
};

}  // namespace

std::string format_record(std::int64_t unix_micros, std::string_view level, std::string_view body) {
  const std::time_t seconds = static_cast<std::time_t>(unix_micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, unix_micros % 1000000);
  line.reserve(line.size() + 8 + body.size());
  line += level;
  line += ' ';
  line += body;
  line += '\n';
  return line;
}

common::Res<RotatingFileWriter> RotatingFileWriter::create(fs::path path, std::uint64_t max_bytes,
                                                           std::uint32_t keep) {
  auto inner = std::make_shared<Inner>();
  inner->path = std::move(path);
  inner->max_bytes = max_bytes;
  inner->keep = keep == 0 ? 1 : keep;
  if (auto opened = open_active(*inner); !opened) return common::fail(std::move(opened).error());
  return RotatingFileWriter(std::move(inner));
}

common::Res<void> RotatingFileWriter::open_active(Inner& inner) {
  auto file = platform::AppendFile::open(inner.path);
  if (!file) return common::fail(std::move(file).error());
  inner.size = file->size();
  inner.file = std::move(*file);
  return {};
}

fs::path RotatingFileWriter::numbered(std::uint32_t n) const {
  std::string stem = inner_->path.filename().string();
  if (stem.ends_with(".log")) stem.resize(stem.size() - 4);
  if (stem.empty()) stem = "tovik-companion";
  return inner_->path.parent_path() / (stem + "." + std::to_string(n) + ".log");
}

common::Res<std::size_t> RotatingFileWriter::write(std::span<const std::uint8_t> bytes) const {
  Inner& in = *inner_;
  std::lock_guard lock(in.mutex);
  if (in.size != 0 && in.size + bytes.size() > in.max_bytes) {
    in.file.reset();
    std::error_code ignored;  // a failed rename only loses old history
    if (in.keep > 1) {
      for (std::uint32_t i = in.keep - 1; i >= 2; --i)
        if (fs::exists(numbered(i - 1), ignored)) fs::rename(numbered(i - 1), numbered(i), ignored);
      fs::rename(in.path, numbered(1), ignored);
    }
    in.size = 0;
    if (auto opened = open_active(in); !opened) return common::fail(std::move(opened).error());
  }
  if (!in.file) {
    if (auto opened = open_active(in); !opened) return common::fail(std::move(opened).error());
  }
  auto written = in.file->write(bytes);
  if (!written) return written;
  in.size += *written;
  return written;
}

void setup_logging(const fs::path& log_folder) {
  const char* directives = std::getenv(std::string(kLogFilterVariable).c_str());
  std::optional<common::log::Filter> filter;
  if (directives) filter = common::log::Filter::parse(directives);
  common::log::set_filter(filter ? *filter : common::log::Filter::info());

  auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
  const char* no_color = std::getenv("NO_COLOR");
  // Colour codes only for a person at a terminal: not in a pipe, a file or a service's journal.
  const bool plain = (no_color && *no_color) || !platform::stdout_is_terminal();
  console->set_color_mode(plain ? spdlog::color_mode::never : spdlog::color_mode::always);
  std::vector<spdlog::sink_ptr> sinks{console};

  if (platform::create_private_folders(log_folder)) {
    if (auto writer = RotatingFileWriter::create(log_folder / kLogFileName, kLogMaxBytes, kLogKeep))
      sinks.push_back(std::make_shared<RotatingSink>(std::move(*writer)));
  }
  auto logger = std::make_shared<spdlog::logger>("tovik", sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<RecordFormatter>());
  logger->set_level(spdlog::level::trace);  // the filter above decides
  common::log::install_logger(std::move(logger));
}

}  // namespace tovik::app
