#pragma once
// One operating-system descriptor with exactly one owner. Releasing the owner
// closes it; close failures are ignored because nothing useful can follow.

#include "common/error.hpp"

namespace tovik::platform {

class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  ~OwnedFd() { reset(); }

  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

  // A second descriptor for the same open file, close-on-exec.
  common::Res<OwnedFd> duplicate() const;

 private:
  int fd_ = -1;
};

// Both ends of a close-on-exec pipe.
struct PipeEnds {
  OwnedFd read;
  OwnedFd write;
};
common::Res<PipeEnds> make_pipe();

}  // namespace tovik::platform
