#pragma once
// Structured log records: a level, a target (the writer's module path, such as
// "tovik_companion::router"), a message and named fields. The sinks behind it
// are configured once at start-up; until then records go to standard output.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spdlog {
class logger;
}

namespace tovik::common::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  template <class N, std::enable_if_t<std::is_arithmetic_v<N>, int> = 0>
  Field(std::string_view k, N v) : key(k), value(number(v)) {}

  std::string_view key;
  std::string value;

 private:
  template <class N>
  static std::string number(N v) {
    if constexpr (std::is_same_v<N, bool>) return v ? "true" : "false";
    else return std::to_string(v);
  }
};

using Fields = std::initializer_list<Field>;

// Which records pass: directives such as "info" or "info,broker=debug". A
// record's target matches a directive's target when equal or below it
// ("broker" covers "broker::session"); the longest match decides, a bare
// level covers every other target, and without one the rest is off.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    std::optional<Level> level;  // nothing: off
  };

  // Nothing for an invalid list (an unknown level, an empty entry).
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info() { return *parse("info"); }
  bool enabled(Level level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;
};

// Installs the filter; safe while other threads log.
void set_filter(Filter filter);
// Makes `logger` spdlog's default and keeps it alive to the very end of the
// process, past static destruction.
void install_logger(std::shared_ptr<spdlog::logger> logger);

// Whether a record of this level and target would be written; lets callers
// skip building expensive fields.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Error, t, m, f); }

// Renders "message key=value key2=value2"; values with blanks, quotes or
// anything but printable UTF-8 are quoted. Control characters and invalid
// UTF-8 are escaped (\x1b style) in the message and the values alike.
std::string render(std::string_view message, Fields fields);

}  // namespace tovik::common::log
