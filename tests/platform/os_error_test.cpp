#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovik::platform {
namespace {

TEST(OsError, SystemTextThenNumber) {
  EXPECT_EQ(os_error(ENOENT).full(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(ENOENT).context("open x").full(), "open x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovik::platform
