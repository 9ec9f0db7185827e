#include "broker/vt_tracker.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/encoding.hpp"

namespace tovik::broker {
namespace {

constexpr std::uint16_t kDefaultColour = 256;

int clamp_size(std::uint16_t n) { return std::max<int>(n, 2); }

// The screen model interprets DECSET 1 (application cursor keys) and 2004
// (bracketed paste) but does not report them, so the stream is watched for
// them here. Only what is needed is parsed: CSI ? Pm h|l, DECSTR and RIS.
class ModeScanner {
 public:
  bool app_cursor_keys = false;
  bool bracketed_paste = false;

  void feed(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (state_ == State::Ground) {
        const void* esc = std::memchr(bytes.data() + i, 0x1b, bytes.size() - i);
        if (esc == nullptr) return;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(esc) - bytes.data());
      }
      step(bytes[i++]);
    }
  }

 private:
  enum class State { Ground, Escape, CsiEntry, CsiParams, CsiIgnore };

  void step(std::uint8_t b) {
    if (b == 0x1b) {  // ESC aborts any sequence in progress and starts a new one
      state_ = State::Escape;
      return;
    }
    if (b == 0x18 || b == 0x1a) {  // CAN and SUB cancel
      state_ = State::Ground;
      return;
    }
    switch (state_) {
      case State::Ground:
        return;
      case State::Escape:
        if (b == '[') {
          begin_csi();
        } else if (b == 'c') {  // RIS: full reset
          app_cursor_keys = false;
          bracketed_paste = false;
          state_ = State::Ground;
        } else if (b >= 0x20) {
          state_ = State::Ground;
        }
        return;
      case State::CsiEntry:
        if (b == '?') {
          private_ = true;
          state_ = State::CsiParams;
          return;
        }
        state_ = State::CsiParams;
        [[fallthrough]];
      case State::CsiParams:
      case State::CsiIgnore:
        csi_byte(b);
        return;
    }
  }

  void begin_csi() {
    state_ = State::CsiEntry;
    private_ = false;
    intermediate_ = 0;
    params_.clear();
    current_ = 0;
    has_current_ = false;
  }

  void csi_byte(std::uint8_t b) {
    if (b < 0x20) return;  // C0 controls act inside a sequence without ending it
    if (b >= '0' && b <= '9') {
      if (state_ == State::CsiParams && current_ < 100000) current_ = current_ * 10 + (b - '0');
      has_current_ = true;
      return;
    }
    if (b == ';' || b == ':') {
      push_param();
      return;
    }
    if (b >= 0x20 && b <= 0x2f) {
      intermediate_ = b;
      return;
    }
    if (b >= 0x3c && b <= 0x3f) {  // a parameter prefix out of place
      state_ = State::CsiIgnore;
      return;
    }
    if (b >= 0x40 && b <= 0x7e) {
      push_param();
      finish(b);
      state_ = State::Ground;
    }
  }

  void push_param() {
    if (params_.size() < 32) params_.push_back(has_current_ ? current_ : 0);
    current_ = 0;
    has_current_ = false;
  }

  void finish(std::uint8_t final_byte) {
    if (state_ == State::CsiIgnore) return;
    if (!private_ && intermediate_ == '!' && final_byte == 'p') {  // DECSTR
      app_cursor_keys = false;
      return;
    }
    if (!private_ || intermediate_ != 0 || (final_byte != 'h' && final_byte != 'l')) return;
    const bool on = final_byte == 'h';
    for (unsigned p : params_) {
      if (p == 1) app_cursor_keys = on;
      if (p == 2004) bracketed_paste = on;
    }
  }

  State state_ = State::Ground;
  bool private_ = false;
  std::uint8_t intermediate_ = 0;
  std::vector<unsigned> params_;
  unsigned current_ = 0;
  bool has_current_ = false;
};

// The second half of a double-width character carries this marker.
bool is_wide_tail(const VTermScreenCell& cell) { return cell.chars[0] == static_cast<std::uint32_t>(-1); }

std::uint16_t palette_index(const VTermColor& c) {
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  return kDefaultColour;  // default and 24-bit colours alike
}

// A written blank is stored as ' ' but shows the same as a never-written cell.
bool has_text(const VTermScreenCell& cell) {
  return cell.chars[0] != 0 && !(cell.chars[0] == ' ' && cell.chars[1] == 0);
}

bool counts(const VTermScreenCell& cell) {
  if (is_wide_tail(cell) || has_text(cell) || cell.width > 1) return true;
  if (cell.attrs.bold || cell.attrs.italic || cell.attrs.underline || cell.attrs.reverse) return true;
  return VTERM_COLOR_IS_INDEXED(&cell.fg) || VTERM_COLOR_IS_INDEXED(&cell.bg);
}

bool same_style(const proto::SnapshotSpan& span, const proto::SnapshotSpan& style) {
  return span.fg == style.fg && span.bg == style.bg && span.bold == style.bold && span.italic == style.italic &&
         span.underline == style.underline && span.inverse == style.inverse;
}

}  // namespace

struct VtTracker::Model {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  ModeScanner modes;
  bool alt_screen = false;
  bool cursor_visible = true;

  static int on_prop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Model*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen = value->boolean != 0;
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = value->boolean != 0;
    return 1;
  }

  static constexpr VTermScreenCallbacks kCallbacks{nullptr, nullptr, nullptr, &Model::on_prop,
                                                   nullptr, nullptr, nullptr, nullptr};

  Model(int rows, int cols) {
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    vterm_screen_set_callbacks(screen, &kCallbacks, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~Model() { vterm_free(vt); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  proto::SnapshotLine line(int row, int cols) const {
    VTermScreenCell cell;
    int last = -1;
    for (int col = cols - 1; col >= 0; --col) {
      vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
      if (counts(cell)) {
        last = col;
        break;
      }
    }
    proto::SnapshotLine out;
    for (int col = 0; col <= last; ++col) {
      vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
      if (is_wide_tail(cell)) continue;
      proto::SnapshotSpan style;
      style.fg = palette_index(cell.fg);
      style.bg = palette_index(cell.bg);
      style.bold = cell.attrs.bold;
      style.italic = cell.attrs.italic;
      style.underline = cell.attrs.underline != 0;
      style.inverse = cell.attrs.reverse;
      if (out.spans.empty() || !same_style(out.spans.back(), style)) out.spans.push_back(style);
      std::string& text = out.spans.back().text;
      if (cell.chars[0] == 0) {
        text += ' ';
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) common::utf8_append(text, cell.chars[i]);
    }
    return out;
  }
};

VtTracker::VtTracker(std::uint16_t rows, std::uint16_t cols)
    : model_(std::make_unique<Model>(clamp_size(rows), clamp_size(cols))) {}

VtTracker::~VtTracker() = default;

void VtTracker::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  vterm_input_write(model_->vt, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  model_->modes.feed(bytes);
}

void VtTracker::resize(std::uint16_t rows, std::uint16_t cols) {
  vterm_set_size(model_->vt, clamp_size(rows), clamp_size(cols));
}

proto::TerminalSnapshot VtTracker::snapshot() const {
  int rows = 0;
  int cols = 0;
  vterm_get_size(model_->vt, &rows, &cols);
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(model_->vt), &cursor);

  proto::TerminalSnapshot snap;
  snap.rows = static_cast<std::uint16_t>(rows);
  snap.cols = static_cast<std::uint16_t>(cols);
  snap.cursor = {static_cast<std::uint16_t>(std::max(cursor.col, 0)), static_cast<std::uint16_t>(std::max(cursor.row, 0)),
                 model_->cursor_visible};
  snap.modes = {model_->alt_screen, model_->modes.bracketed_paste, model_->modes.app_cursor_keys, true};

  std::vector<proto::SnapshotLine> lines;
  lines.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) lines.push_back(model_->line(row, cols));
  if (model_->alt_screen) {
    snap.screen.assign(static_cast<std::size_t>(rows), proto::SnapshotLine{});
    snap.alt_screen = std::move(lines);
  } else {
    snap.screen = std::move(lines);
  }
  return snap;
}

}  // namespace tovik::broker
