#pragma once
// UTF-8 to code points, one byte at a time, so a sequence may span reads.

#include <cstdint>

namespace tovik::vt {

constexpr std::uint32_t kInvalid = 0xfffd;

// Differs from libvterm: the five- and six-byte forms UTF-8 has dropped are
// invalid bytes here; libvterm still reads them, overruns its code point
// buffer on 0xFE and 0xFF bytes after a sequence left unfinished before an
// escape sequence or a control, and misplaces the U+FFFD of a sequence cut by
// ASCII once an earlier one stayed open across ASCII text, and shows a stray
// value in the last cell when cut sequences at the end of a write give more
// code points (a U+FFFD and the byte that cut it) than bytes are left.
struct Utf8Decoder {
  int remaining = 0;  // continuation bytes still expected
  int total = 0;
  std::uint32_t cp = 0;

  // Passes `emit` each code point the byte completes: none, one, or a U+FFFD
  // for the sequence the byte cut short followed by the byte's own.
  template <class Emit>
  void feed(std::uint8_t b, Emit&& emit) {
    if (b < 0x80) {
      if (remaining != 0) emit(kInvalid);
      remaining = 0;
      emit(b);
    } else if (b < 0xc0) {
      if (remaining == 0) {
        emit(kInvalid);
        return;
      }
      cp = (cp << 6) | (b & 0x3fu);
      if (--remaining == 0) emit(finished());
    } else if (b < 0xfe) {
      if (remaining != 0) emit(kInvalid);
      total = b < 0xe0 ? 2 : b < 0xf0 ? 3 : b < 0xf8 ? 4 : b < 0xfc ? 5 : 6;
      static constexpr std::uint8_t kMask[7] = {0, 0, 0x1f, 0x0f, 0x07, 0x03, 0x01};
      cp = b & kMask[total];
      remaining = total - 1;
    } else {
      emit(kInvalid);
    }
  }

 private:
  // Overlong forms, surrogates and the two non-characters become U+FFFD.
  std::uint32_t finished() const {
    static constexpr std::uint32_t kMin[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    if (cp < kMin[total]) return kInvalid;
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) return kInvalid;
    return cp;
  }
};

}  // namespace tovik::vt
