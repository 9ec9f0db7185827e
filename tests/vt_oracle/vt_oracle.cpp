#include "vt_oracle/vt_oracle.hpp"

#include <vterm.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "vt/vt_tracker.hpp"
#include "common/encoding.hpp"

namespace tovik::vt_oracle {
namespace {

constexpr std::uint16_t kDefaultColour = 256;

int clamp_size(std::uint16_t n) { return std::max<int>(n, 2); }

// libvterm's parser states, followed byte for byte, so that control sequences
// are recognised exactly where libvterm recognises them.
class SequenceScanner {
 public:
  struct Csi {
    std::string leader;
    std::string intermed;
    std::vector<long> args;  // -1 = missing
    std::vector<bool> more;
    bool too_many = false;
    bool too_long = false;
    char final_byte = 0;
  };
  virtual ~SequenceScanner() = default;

  void feed(std::string_view bytes) {
    for (position_ = 0; position_ < bytes.size(); ++position_) step(static_cast<unsigned char>(bytes[position_]));
  }

  // libvterm wrote past its parameter array (whether or not the sequence
  // ended), or read past its input.
  bool overran = false;

 protected:
  virtual void on_csi(const Csi&) {}
  virtual void on_escape(const std::string&) {}
  virtual void on_text(unsigned char) {}
  virtual void on_text_end() {}
  // Where the byte being scanned stands in what feed() was given.
  std::size_t position() const { return position_; }

 private:
  std::size_t position_ = 0;
  bool control_after_string_esc_ = false;
  enum class S { Normal, CsiLeader, CsiArgs, CsiIntermed, Esc, String, EscInString };

  void step(unsigned char c) {
    if (state_ == S::Normal && c >= 0x20 && c != 0x7f) {
      on_text(c);
      return;
    }
    on_text_end();
    if (state_ == S::EscInString && (c < 0x20 || c == 0x7f) && c != 0x18 && c != 0x1a && c != 0x1b)
      control_after_string_esc_ = true;
    if (c == 0x00 || c == 0x7f) return;
    if (c == 0x18 || c == 0x1a) {
      state_ = S::Normal;
      return;
    }
    if (c == 0x1b) {
      intermed_.clear();
      control_after_string_esc_ = false;
      state_ = state_ == S::String ? S::EscInString : S::Esc;
      return;
    }
    if (c == 0x07 && state_ == S::String) {
      state_ = S::Normal;
      return;
    }
    if (c < 0x20) return;
    switch (state_) {
      case S::EscInString:
        if (c == 0x5c) {
          // A control between a string's ESC and its backslash makes
          // libvterm copy the string from past the end of its input.
          if (control_after_string_esc_) overran = true;
          state_ = S::Normal;
          return;
        }
        state_ = S::Esc;
        [[fallthrough]];
      case S::Esc:
        if (c == 0x50 || c == 0x5d) {
          state_ = S::String;
        } else if (c == 0x5b) {
          csi_ = Csi{};
          state_ = S::CsiLeader;
        } else if (c >= 0x20 && c <= 0x2f) {
          intermed_ += static_cast<char>(c);
        } else if (intermed_.empty() && c >= 0x40 && c < 0x60) {
          on_escape(std::string(1, static_cast<char>(c)));
          state_ = S::Normal;
        } else if (c >= 0x30 && c < 0x7f) {
          on_escape(intermed_ + static_cast<char>(c));
          state_ = S::Normal;
        }
        return;
      case S::CsiLeader:
        if (c >= 0x3c && c <= 0x3f) {
          csi_.leader += static_cast<char>(c);
          return;
        }
        csi_.args.assign(1, -1);
        csi_.more.assign(1, false);
        digits_ = 0;
        state_ = S::CsiArgs;
        [[fallthrough]];
      case S::CsiArgs:
        if (c >= '0' && c <= '9') {
          long& a = csi_.args.back();
          if (a < 0) a = 0;
          if (++digits_ >= 10) csi_.too_long = true;
          if (a < 1000000000L) a = a * 10 + (c - '0');
          return;
        }
        if (c == ':' || c == ';') {
          csi_.more.back() = c == ':';
          csi_.args.push_back(-1);
          csi_.more.push_back(false);
          digits_ = 0;
          if (csi_.args.size() > 16) csi_.too_many = overran = true;
          return;
        }
        state_ = S::CsiIntermed;
        [[fallthrough]];
      case S::CsiIntermed:
        if (c >= 0x20 && c <= 0x2f) {
          csi_.intermed += static_cast<char>(c);
          return;
        }
        state_ = S::Normal;
        if (c >= 0x40 && c <= 0x7e) {
          csi_.final_byte = static_cast<char>(c);
          on_csi(csi_);
        }
        return;
      case S::String:
      case S::Normal:
        return;
    }
  }

  S state_ = S::Normal;
  std::string intermed_;
  Csi csi_;
  int digits_ = 0;
};

// libvterm interprets DECSET 1 (application cursor keys) and 2004 (bracketed
// paste) but does not report them, so the stream is watched for them here.
class ModeScanner : public SequenceScanner {
 public:
  bool app_cursor_keys = false;
  bool bracketed_paste = false;

 protected:
  void on_csi(const Csi& csi) override {
    if (csi.leader.empty() && csi.intermed == "!" && csi.final_byte == 'p') {  // DECSTR
      app_cursor_keys = false;
      return;
    }
    if (csi.leader != "?" || !csi.intermed.empty() || (csi.final_byte != 'h' && csi.final_byte != 'l')) return;
    for (long p : csi.args) {
      if (p == 1) app_cursor_keys = csi.final_byte == 'h';
      if (p == 2004) bracketed_paste = csi.final_byte == 'h';
    }
  }
  void on_escape(const std::string& seq) override {
    if (seq == "c") app_cursor_keys = bracketed_paste = false;  // RIS
  }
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

struct VtOracle::Model {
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

VtOracle::VtOracle(std::uint16_t rows, std::uint16_t cols)
    : model_(std::make_unique<Model>(clamp_size(rows), clamp_size(cols))) {}

VtOracle::~VtOracle() = default;

void VtOracle::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  vterm_input_write(model_->vt, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  model_->modes.feed({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

void VtOracle::resize(std::uint16_t rows, std::uint16_t cols) {
  vterm_set_size(model_->vt, clamp_size(rows), clamp_size(cols));
}

proto::TerminalSnapshot VtOracle::snapshot() const {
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

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whether both models place one character alike: same width, same joining.
bool width_agrees(std::uint32_t cp) {
  static std::unordered_map<std::uint32_t, bool> cache;
  if (auto it = cache.find(cp); it != cache.end()) return it->second;
  std::string probe = "ab";
  common::utf8_append(probe, cp);
  probe += "c";
  VtOracle oracle(3, 12);
  vt::VtTracker ours(3, 12);
  oracle.feed(bytes_of(probe));
  ours.feed(bytes_of(probe));
  const bool same = oracle.snapshot() == ours.snapshot();
  cache.emplace(cp, same);
  return same;
}

class DifferenceScanner : public SequenceScanner {
 public:
  // With `split_high`, text that starts with ASCII ends at a byte >= 0x80, as
  // it does in libvterm while a 94-character set is shifted in.
  // `total`: the length of the stream, which libvterm is given in one write.
  DifferenceScanner(bool split_high, std::size_t total) : total_(total), split_high_(split_high) {}
  bool found = false;

 protected:
  void on_csi(const Csi& csi) override {
    if (csi.too_many || csi.too_long) found = true;  // libvterm overflows
    if (!csi.intermed.empty()) return;
    const std::size_t n = csi.args.size();
    if (csi.leader.empty() && csi.final_byte == 'b') found = true;  // REP: libvterm may hang or overrun
    if (csi.leader.empty() && csi.final_byte == 'm') {
      // A trailing 38 or 48 makes libvterm read parameters of an older sequence.
      std::size_t i = 0;
      while (i < n) {
        const long a = csi.args[i];
        if (a == 38 || a == 48) {
          if (i + 1 >= n) {
            found = true;
            return;
          }
          const long palette = csi.args[i + 1];
          const long rest = static_cast<long>(n) - static_cast<long>(i) - 2;
          long used = 0;
          if (palette == 2) used = rest < 3 ? rest : 3;
          if (palette == 5) used = rest == 0 ? 0 : 1;
          i += 1 + static_cast<std::size_t>(used);
        } else if (a == 4 && csi.more[i]) {
          ++i;
        }
        while (i < n && csi.more[i++]) {
        }
      }
    }
    if (csi.leader == "?" && (csi.final_byte == 'h' || csi.final_byte == 'l')) {
      if (csi.args[0] == 47) found = true;
      for (std::size_t i = 1; i < n; ++i)
        for (long m : {5L, 6L, 7L, 25L, 47L, 69L, 1047L, 1048L, 1049L})
          if (csi.args[i] == m) found = true;
    }
  }

  // Decodes like libvterm: one decoder for text that starts with ASCII and
  // one for text that starts with a byte >= 0x80, each keeping a sequence
  // left open across escape sequences and controls.
  void on_escape(const std::string& seq) override {
    if (seq == "N" || seq == "O") shift_ = seq == "N" ? 1 : 2;
  }

  void on_text(unsigned char c) override {
    if (split_high_ && in_run_ && decoder_ == &low_ && c >= 0x80) in_run_ = false;
    if (!in_run_) {
      in_run_ = true;
      // After ESC N or ESC O libvterm decodes text through the shifted
      // set's own decoder with room for one code point, and the rest as
      // text of its own.
      decoder_ = shift_ != 0 ? &shifted_[shift_ - 1] : c < 0x80 ? &low_ : &high_;
      decoder_->carried = decoder_->pending != 0;
      if (decoder_ == &low_ && high_.pending != 0) high_.crossed = true;
      room_ = shift_ != 0 ? 1 : total_ - position();
      points_ = 0;
    }
    Decoder& d = *decoder_;
    count_points(c, d);
    if (shift_ != 0 && points_ >= room_) {
      shift_ = 0;
      in_run_ = false;
    }
    if (c < 0x80) {
      // libvterm misplaces the U+FFFD of a sequence cut by ASCII when an
      // earlier sequence of that decoder stayed open across ASCII text.
      if (d.pending != 0 && d.crossed) found = true;
      d.pending = 0;
      d.crossed = false;
      return;
    }
    if (c < 0xc0) {
      if (d.pending == 0) return;
      d.cp = (d.cp << 6) | (c & 0x3fu);
      if (--d.pending == 0 && d.cp <= 0x10ffff && !width_agrees(d.cp)) found = true;
      return;
    }
    // Shown as U+FFFD, the open sequence stays open. libvterm writes past
    // its code point buffer when a sequence carried over from an earlier
    // run meets such bytes: not compared.
    if (c >= 0xfe) {
      if (d.pending != 0 && d.carried) found = true;
      return;
    }
    // libvterm still reads the five- and six-byte forms UTF-8 has dropped,
    // and ends one cut short unlike ours: such text is not compared.
    if (c >= 0xf8) found = true;
    d.pending = c < 0xe0 ? 1 : c < 0xf0 ? 2 : c < 0xf8 ? 3 : c < 0xfc ? 4 : 5;
    d.cp = c & (c < 0xe0 ? 0x1fu : c < 0xf0 ? 0x0fu : c < 0xf8 ? 0x07u : c < 0xfc ? 0x03u : 0x01u);
  }
  void on_text_end() override { in_run_ = false; }

 private:
  std::size_t total_;
  std::size_t room_ = 0;    // code points libvterm's current text call has room for
  std::size_t points_ = 0;  // code points the call has given so far
  struct Decoder {
    int pending = 0;
    std::uint32_t cp = 0;
    bool carried = false;  // the open sequence began in an earlier run
    bool crossed = false;  // a sequence stayed open across a run of ASCII text
  };
  // libvterm decodes a run with room for one code point per byte left in
  // the write. A cut sequence gives two points for one byte (U+FFFD and the
  // byte), so a run near the end can need more, and then libvterm's last
  // cell shows a stray value. A run that fills the room exactly and goes on
  // is decoded again from there with whichever decoder the next byte picks,
  // which is not followed here either.
  void count_points(unsigned char c, const Decoder& d) {
    const bool open = d.pending != 0;
    const std::size_t points = c < 0x80 ? 1 + open : c < 0xc0 ? (!open || d.pending == 1) : c >= 0xfe ? 1 : open;
    if (points_ == room_ || points_ + points > room_) found = true;
    points_ += points;
  }

  Decoder low_, high_;
  Decoder shifted_[2];  // G2's and G3's, for single shifts
  Decoder* decoder_ = &low_;
  bool in_run_ = false;
  int shift_ = 0;  // 1 or 2 while ESC N or ESC O waits for its text
  bool split_high_;
};

}  // namespace

bool known_difference(std::string_view stream) {
  for (bool split_high : {false, true}) {
    DifferenceScanner scanner(split_high, stream.size());
    scanner.feed(stream);
    if (scanner.found || scanner.overran) return true;
  }
  return false;
}

}  // namespace tovik::vt_oracle
