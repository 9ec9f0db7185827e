#pragma once
// A fresh pseudo terminal in raw mode, so bytes written on the slave side
// arrive on the master side exactly as written.

#include <termios.h>

#include <gtest/gtest.h>

#include "platform/pty.hpp"

namespace tovik::test_support {

inline platform::PtyPair open_raw_pty() {
  auto pair = platform::open_pty(24, 80);
  EXPECT_TRUE(pair) << pair.error().full();
  if (!pair) return {};
  termios mode{};
  ::tcgetattr(pair->slave.get(), &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(pair->slave.get(), TCSANOW, &mode);
  return std::move(*pair);
}

}  // namespace tovik::test_support
