#pragma once
// The byte-level state machine: output becomes runs of text, controls, escape
// sequences and CSI sequences with their parameters; strings are skipped.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tovik::vt {

constexpr int kMaxArgs = 16;
constexpr std::uint32_t kArgMissing = 0x7fffffffu;
constexpr std::uint32_t kArgMore = 0x80000000u;  // sub-parameters follow, after ':'
constexpr std::uint32_t kArgMax = 999999999u;

// A sequence as read so far; a CSI sequence is complete when handed on.
// Differs from libvterm: a CSI sequence keeps its first 16 parameters and
// drops the rest, and a parameter saturates at 999999999 (libvterm overflows
// its parameter array).
struct Sequence {
  int leader_len = 0;
  char leader[16] = {};
  int intermed_len = 0;
  char intermed[16] = {};
  // While parameters are read, the index of the one being read.
  int count = 0;
  std::uint32_t args[kMaxArgs] = {};
  char command = 0;

  std::uint32_t arg(int i) const { return i < count ? args[i] & ~kArgMore : kArgMissing; }
  bool missing(int i) const { return arg(i) == kArgMissing; }
  int arg_or(int i, int def) const { return missing(i) ? def : static_cast<int>(arg(i)); }
  // A count: missing and 0 mean 1.
  int count_arg(int i) const {
    const std::uint32_t a = arg(i);
    return a == kArgMissing || a == 0 ? 1 : static_cast<int>(a);
  }
  bool has_more(int i) const { return i < count && (args[i] & kArgMore) != 0; }
};

// The sink passed to feed() takes what the bytes complete:
//   std::size_t text(const std::uint8_t* p, std::size_t n)  the text at p,
//       which starts with a byte >= 0x20 other than 0x7f; returns how many
//       bytes it used, at least 1
//   void end_text()                      any other byte follows
//   void control(std::uint8_t c)         C0, or C1 sent as ESC Fe
//   void escape(char intermediate, char final)  0 for no intermediate
//   void csi(const Sequence& s)
class Parser {
 public:
  template <class Sink>
  void feed(const std::uint8_t* p, std::size_t n, Sink& sink) {
    std::size_t i = 0;
    while (i < n) {
      const std::uint8_t c = p[i];
      if (state_ == State::Normal && c >= 0x20 && c != 0x7f) {
        i += sink.text(p + i, n - i);
        continue;
      }
      sink.end_text();
      ++i;
      if (c == 0x00 || c == 0x7f) continue;
      if (c == 0x18 || c == 0x1a) {
        state_ = State::Normal;
        continue;
      }
      if (c == 0x1b) {
        seq_.intermed_len = 0;
        state_ = state_ == State::String ? State::EscInString : State::Esc;
        continue;
      }
      if (c == 0x07 && state_ == State::String) {
        state_ = State::Normal;
        continue;
      }
      if (c < 0x20) {
        sink.control(c);  // even inside a sequence or a string
        continue;
      }
      byte(c, sink);
    }
  }

 private:
  enum class State : std::uint8_t { Normal, CsiLeader, CsiArgs, CsiIntermed, Esc, String, EscInString };

  // A byte of a sequence or string.
  template <class Sink>
  void byte(std::uint8_t c, Sink& sink) {
    switch (state_) {
      case State::EscInString:
        if (c == 0x5c) {
          state_ = State::Normal;
          return;
        }
        state_ = State::Esc;
        escape_byte(c, sink);
        return;
      case State::Esc:
        escape_byte(c, sink);
        return;
      case State::CsiLeader:
        leader_byte(c, sink);
        return;
      case State::CsiArgs:
        arg_byte(c, sink);
        return;
      case State::CsiIntermed:
        intermed_byte(c, sink);
        return;
      case State::String:
      case State::Normal:
        return;
    }
  }

  template <class Sink>
  void escape_byte(std::uint8_t c, Sink& sink) {
    if (c == 0x50 || c == 0x5d) {
      state_ = State::String;  // DCS, OSC
    } else if (c == 0x5b) {
      seq_.leader_len = 0;
      state_ = State::CsiLeader;
    } else if (c >= 0x20 && c <= 0x2f) {
      if (seq_.intermed_len < 15) seq_.intermed[seq_.intermed_len++] = static_cast<char>(c);
    } else if (seq_.intermed_len == 0 && c >= 0x40 && c < 0x60) {
      state_ = State::Normal;
      sink.control(static_cast<std::uint8_t>(c + 0x40));
    } else if (c >= 0x30 && c < 0x7f) {
      state_ = State::Normal;
      if (seq_.intermed_len == 0)
        sink.escape(0, static_cast<char>(c));
      else if (seq_.intermed_len == 1)
        sink.escape(seq_.intermed[0], static_cast<char>(c));
    }
  }

  template <class Sink>
  void leader_byte(std::uint8_t c, Sink& sink) {
    if (c >= 0x3c && c <= 0x3f) {
      if (seq_.leader_len < 15) seq_.leader[seq_.leader_len++] = static_cast<char>(c);
      return;
    }
    seq_.count = 0;
    seq_.args[0] = kArgMissing;
    args_overflow_ = false;
    state_ = State::CsiArgs;
    arg_byte(c, sink);
  }

  template <class Sink>
  void arg_byte(std::uint8_t c, Sink& sink) {
    if (c >= '0' && c <= '9') {
      if (args_overflow_) return;
      std::uint32_t& a = seq_.args[seq_.count];
      std::uint32_t v = a & ~kArgMore;
      if (v == kArgMissing) v = 0;
      v = std::min<std::uint64_t>(static_cast<std::uint64_t>(v) * 10 + (c - '0'), kArgMax);
      a = (a & kArgMore) | v;
      return;
    }
    if (c == ':' || c == ';') {
      if (args_overflow_) return;
      if (c == ':') seq_.args[seq_.count] |= kArgMore;
      if (seq_.count + 1 >= kMaxArgs) {
        args_overflow_ = true;
        return;
      }
      seq_.args[++seq_.count] = kArgMissing;
      return;
    }
    ++seq_.count;
    seq_.intermed_len = 0;
    state_ = State::CsiIntermed;
    intermed_byte(c, sink);
  }

  template <class Sink>
  void intermed_byte(std::uint8_t c, Sink& sink) {
    if (c >= 0x20 && c <= 0x2f) {
      if (seq_.intermed_len < 15) seq_.intermed[seq_.intermed_len++] = static_cast<char>(c);
      return;
    }
    state_ = State::Normal;
    if (c >= 0x40 && c <= 0x7e) {
      seq_.command = static_cast<char>(c);
      sink.csi(seq_);
    }
  }

  State state_ = State::Normal;
  Sequence seq_;
  bool args_overflow_ = false;
};

}  // namespace tovik::vt
