#include "platform/host.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovik::platform {
namespace {

TEST(Host, FactsComeFromTheSystem) {
  utsname info{};
  ASSERT_EQ(::uname(&info), 0);
  EXPECT_EQ(os_name(), "linux");
  EXPECT_EQ(os_version(), info.release);
  EXPECT_EQ(os_arch(), info.machine);
  EXPECT_FALSE(computer_name().empty());
  const std::string account = account_context();
  const auto slash = account.find('\\');
  ASSERT_NE(slash, std::string::npos);
  EXPECT_GT(slash, 0u);
  EXPECT_LT(slash + 1, account.size());
  in_addr addr{};
  EXPECT_EQ(::inet_pton(AF_INET, primary_ipv4().c_str(), &addr), 1) << primary_ipv4();
}

// In a network namespace of its own there is no route anywhere.
TEST(Host, NoNetworkGivesLoopback) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);  // not allowed here
    ::_exit(primary_ipv4() == "127.0.0.1" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no permission to create a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tovik::platform
