#pragma once
// One operating-system descriptor with exactly one owner. Releasing the owner
// closes it; close failures are ignored because nothing useful can follow.

#include "common/error.hpp"

namespace tovik::platform {

class OwnedHandle {
 public:
  OwnedHandle() noexcept = default;
  explicit OwnedHandle(int fd) noexcept : fd_(fd) {}
  ~OwnedHandle() { reset(); }

  OwnedHandle(OwnedHandle&& other) noexcept : fd_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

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
  common::Res<OwnedHandle> duplicate() const;

 private:
  int fd_ = -1;
};

// Both ends of a close-on-exec pipe.
struct PipeEnds {
  OwnedHandle read;
  OwnedHandle write;
};
common::Res<PipeEnds> make_pipe();

}  // namespace tovik::platform
