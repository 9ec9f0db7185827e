#include "common/log.hpp"

#include "common/encoding.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

namespace tovik::common::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Whether the text can be written as it is: printable UTF-8 only.
bool plain(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0 || is_control(cp)) return false;
    i += len;
  }
  return true;
}

// Writes `text` with every control character (C0, DEL, C1) and every byte of
// invalid UTF-8 escaped, as \n, \r, \t or \xNN (a C1 character as
// \u0080 to \u009f), so nothing from outside can start a line, move the
// cursor, colour or retitle a terminal reading the log. With `quoted`, also
// escapes quotes and backslashes.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (quoted && (c == '"' || c == '\\')) out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len != 0 && !is_control(cp)) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (len == 2) {  // a C1 control, U+0080 to U+009F
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xf];
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
    i += len ? len : 1;
  }
}

bool needs_quotes(std::string_view v) {
  if (v.empty() || !plain(v)) return true;
  return v.find_first_of(" \"=") != std::string_view::npos;
}

}  // namespace

std::string render(std::string_view message, Fields fields) {
  std::string out;
  append_escaped(out, message, false);
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    if (!needs_quotes(f.value)) {
      out += f.value;
      continue;
    }
    out += '"';
    append_escaped(out, f.value, true);
    out += '"';
  }
  return out;
}

namespace {

std::optional<Level> parse_level(std::string_view text, bool& off) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  off = lower == "off";
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

// Threads still running while the process exits (a session's waiter, say)
// may log after static destructors have run, so what a record reaches is
// never destroyed: filters and loggers once installed stay.
struct Pipeline {
  std::mutex mutex;
  std::vector<std::unique_ptr<const Filter>> filters;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  std::atomic<const Filter*> filter{nullptr};
};

Pipeline& pipeline() {
  static Pipeline* const instance = [] {
    auto* p = new Pipeline;
    p->filters.push_back(std::make_unique<const Filter>(Filter::info()));
    p->filter.store(p->filters.back().get());
    p->loggers.push_back(spdlog::default_logger());
    return p;
  }();
  return *instance;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter out;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view entry = trim(directives.substr(0, comma));
    if (entry.empty()) return std::nullopt;
    Directive d;
    std::string_view level_text = entry;
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
      d.target = std::string(trim(entry.substr(0, eq)));
      level_text = trim(entry.substr(eq + 1));
      if (d.target.empty()) return std::nullopt;
    }
    bool off = false;
    d.level = parse_level(level_text, off);
    if (!d.level && !off) return std::nullopt;
    out.directives_.push_back(std::move(d));
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return out;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_)
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best && best->level && level >= *best->level;
}

void set_filter(Filter filter) {
  auto& p = pipeline();
  std::lock_guard lock(p.mutex);
  p.filters.push_back(std::make_unique<const Filter>(std::move(filter)));
  p.filter.store(p.filters.back().get(), std::memory_order_release);
}

void install_logger(std::shared_ptr<spdlog::logger> logger) {
  auto& p = pipeline();
  std::lock_guard lock(p.mutex);
  p.loggers.push_back(logger);
  spdlog::set_default_logger(std::move(logger));
}

bool enabled(Level level, std::string_view target) {
  return pipeline().filter.load(std::memory_order_acquire)->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  spdlog::default_logger_raw()->log(to_spdlog(level), "{}: {}", target, render(message, fields));
}

}  // namespace tovik::common::log
