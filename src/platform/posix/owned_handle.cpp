#include "platform/owned_handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace tovik::platform {

void OwnedHandle::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so no retry.
    ::close(fd_);
  }
  fd_ = fd;
}

common::Res<OwnedHandle> OwnedHandle::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return common::fail(last_os_error());
  return OwnedHandle(fd);
}

common::Res<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(last_os_error());
  return PipeEnds{OwnedHandle(fds[0]), OwnedHandle(fds[1])};
}

}  // namespace tovik::platform
