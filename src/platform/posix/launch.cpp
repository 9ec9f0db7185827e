#include "platform/launch.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include "platform/os_error.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace tovik::platform {

common::Res<void> open_with_default_program(const std::filesystem::path& file) {
  std::string program = "xdg-open";
  std::string path = file.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0)
    return common::fail(os_error(rc));
  // Reap it whenever it finishes, so no zombie stays behind.
  return spawn_thread("xdg-open-wait", [pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  });
}

}  // namespace tovik::platform
