#pragma once
// The snapshot a phone that cannot catch up by replay is sent.

#include "proto/messages.hpp"
#include "vt/terminal.hpp"

namespace tovik::vt {

// Writes out the blank rows it reads (see Grid).
proto::TerminalSnapshot write_snapshot(const Terminal& t);

}  // namespace tovik::vt
