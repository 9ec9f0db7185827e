#pragma once
// Where a finished escape or CSI sequence goes: the dispatchers the byte
// loop calls, and the CSI functions kept in files of their own.

#include <cstdint>

#include "vt/parser.hpp"
#include "vt/terminal.hpp"

namespace tovik::vt {

// What dispatch does with the cursor once a CSI function has run.
enum class After : std::uint8_t {
  kSettle,       // back onto the screen; a cursor that moved leaves the phantom column
  kKeepPhantom,  // back onto the screen, staying past the last column
  kNothing,      // parameters the function does not take: as if it were unknown
};

using CsiFunction = After (*)(Terminal& t, const Sequence& s);

void dispatch_csi(Terminal& t, const Sequence& s);
// `intermediate` is 0 for none.
void dispatch_escape(Terminal& t, char intermediate, char final_byte);

// sgr.cpp
After select_graphic_rendition(Terminal& t, const Sequence& s);
// modes.cpp
After set_mode(Terminal& t, const Sequence& s);
After reset_mode(Terminal& t, const Sequence& s);
After set_dec_modes(Terminal& t, const Sequence& s);
After reset_dec_modes(Terminal& t, const Sequence& s);

}  // namespace tovik::vt
