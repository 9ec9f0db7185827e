#include "tovik/notices.hpp"

#include "common/encoding.hpp"

namespace tovik::cli {

namespace {

// A long attachment on a flaky network collects many; the latest matter.
constexpr std::size_t kKept = 16;
constexpr std::size_t kMaxChars = 240;

constexpr std::string_view kPushTitle = "\x1b[22;0t";
constexpr std::string_view kPopTitle = "\x1b[23;0t";

}  // namespace

Notices::Notices(bool title, bool raw) : title_(title), raw_(raw) {}

Notices::Writes Notices::open() {
  if (!title_ || opened_) return {};
  opened_ = true;
  return {std::string(kPushTitle), {}};
}

Notices::Writes Notices::note(std::string_view text) {
  std::string line = "[tovik: " + common::printable(text, kMaxChars) + "]";
  if (!title_) return {{}, line + (raw_ ? "\r\n" : "\n")};
  kept_.push_back(std::move(line));
  if (kept_.size() > kKept) {
    kept_.erase(kept_.begin());
    ++left_out_;
  }
  return {};
}

Notices::Writes Notices::status(std::optional<std::string_view> text, bool again) {
  if (!title_ || !opened_) return {};
  if (!text) {
    if (!shown_) return {};
    shown_.reset();
    return {std::string(kPopTitle), {}};
  }
  std::string title = "tovik: " + common::printable(*text, kMaxChars);
  if (shown_ == title && !again) return {};
  // The session's own title goes under ours, to come back when ours goes.
  std::string out = shown_ ? "" : std::string(kPushTitle);
  out += "\x1b]2;" + title + "\x1b\\";
  shown_ = std::move(title);
  return {std::move(out), {}};
}

Notices::Writes Notices::close() {
  if (!title_ || !opened_) return {};
  Writes out = status(std::nullopt);
  out.terminal += kPopTitle;
  opened_ = false;
  return out;
}

std::string Notices::after_restore() const {
  if (!title_) return {};
  std::string out = "\r\n";
  if (left_out_ > 0) out += "[tovik: " + std::to_string(left_out_) + " earlier notices left out]\n";
  for (const auto& line : kept_) out += line + "\n";
  return out;
}

}  // namespace tovik::cli
