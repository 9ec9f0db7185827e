#include "platform/owned_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace tovik::platform {

void OwnedFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so no retry.
    ::close(fd_);
  }
  fd_ = fd;
}

common::Res<OwnedFd> OwnedFd::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return common::fail(last_os_error());
  return OwnedFd(fd);
}

common::Res<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(last_os_error());
  return PipeEnds{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

}  // namespace tovik::platform
