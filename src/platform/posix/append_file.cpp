#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace tovik::platform {

common::Res<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(last_os_error().context("open " + path.string()));
  return AppendFile(OwnedFd(fd));
}

std::uint64_t AppendFile::size() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0 || info.st_size < 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

common::Res<std::size_t> AppendFile::write(std::span<const std::uint8_t> bytes) const {
  for (;;) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return common::fail(last_os_error());
  }
}

}  // namespace tovik::platform
