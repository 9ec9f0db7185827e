#include "platform/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/encoding.hpp"
#include "platform/owned_fd.hpp"

namespace tovik::platform {

namespace {

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return common::utf8_lossy(name);
}

std::string user_name() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return common::utf8_lossy(found->pw_name);
  const char* user = std::getenv("USER");
  return user && *user ? common::utf8_lossy(user) : std::string();
}

}  // namespace

std::string os_name() { return "linux"; }

std::string os_version() {
  utsname info{};
  if (::uname(&info) != 0 || info.release[0] == '\0') return "unknown";
  return common::utf8_lossy(info.release);
}

std::string os_arch() {
  utsname info{};
  if (::uname(&info) != 0 || info.machine[0] == '\0') return "unknown";
  return common::utf8_lossy(info.machine);
}

std::string computer_name() {
  std::string name = host_name();
  return name.empty() ? "this PC" : name;
}

std::string account_context() {
  std::string host = host_name();
  std::string user = user_name();
  return (host.empty() ? "?" : host) + "\\" + (user.empty() ? "?" : user);
}

std::string primary_ipv4() {
  const std::string fallback = "127.0.0.1";
  OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fallback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fallback;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.1", &remote.sin_addr);  // TEST-NET-1: routed, never answered
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return fallback;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return fallback;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return fallback;
  return text;
}

}  // namespace tovik::platform
