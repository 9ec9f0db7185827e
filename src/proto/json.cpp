#include "proto/json.hpp"

#include <fmt/format.h>
#include <json/reader.h>

#include <cmath>
#include <memory>

namespace tovik::proto {
namespace {

std::unique_ptr<Json::CharReader> make_reader(DuplicateMembers dups) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;
  builder["rejectDupKeys"] = dups == DuplicateMembers::Refuse;
  builder["stackLimit"] = 128;
  builder["skipBom"] = false;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// The reader reports "* Line L, Column C\n  message\n..."; reshape its first
// fault into "message at line L column C".
std::string reshape_error(const std::string& formatted) {
  int line = 0;
  int column = 0;
  if (std::sscanf(formatted.c_str(), "* Line %d, Column %d", &line, &column) != 2)
    return formatted.empty() ? std::string("invalid JSON") : formatted;
  const auto start = formatted.find("\n  ");
  std::string message;
  if (start != std::string::npos) {
    const auto end = formatted.find('\n', start + 3);
    message = formatted.substr(start + 3, end == std::string::npos ? end : end - start - 3);
  }
  if (!message.empty() && message.back() == '.') message.pop_back();
  return fmt::format("{} at line {} column {}", message, line, column);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  // Negative zero would be written "-0", which reads back as the integer 0
  // and is then written "0": the text must stay the same once written.
  if (d == 0) {
    out += '0';
    return;
  }
  out += fmt::format("{}", d);
}

}  // namespace

common::Result<JsonValue, std::string> parse_json(std::string_view text, DuplicateMembers dups) {
  // The reader is immutable after construction, but not documented as
  // thread-safe; one per thread keeps it cheap and safe.
  thread_local const auto strict = make_reader(DuplicateMembers::Refuse);
  thread_local const auto lenient = make_reader(DuplicateMembers::LastWins);
  const auto& reader = dups == DuplicateMembers::Refuse ? strict : lenient;

  JsonValue value;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      return common::fail(reshape_error(errors));
  } catch (const std::exception& e) {
    // The reader throws rather than reports when nesting exceeds its limit.
    return common::fail(std::string(e.what()));
  }
  return value;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_json(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
    case Json::intValue: out += fmt::format("{}", value.asLargestInt()); break;
    case Json::uintValue: out += fmt::format("{}", value.asLargestUInt()); break;
    case Json::realValue: append_double(out, value.asDouble()); break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      append_json_string(out, std::string_view(begin, static_cast<std::size_t>(end - begin)));
      break;
    }
    case Json::arrayValue: {
      out += '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        append_json(out, value[i]);
      }
      out += ']';
      break;
    }
    case Json::objectValue: {
      // Members are held in a map ordered by key bytes, which is the order we emit.
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        const char* kend = nullptr;
        const char* kbegin = it.memberName(&kend);
        append_json_string(out, std::string_view(kbegin, static_cast<std::size_t>(kend - kbegin)));
        out += ':';
        append_json(out, *it);
      }
      out += '}';
      break;
    }
  }
}

std::string write_json(const JsonValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, offset - line_start);
}

}  // namespace tovik::proto
