#include "platform/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/os_error.hpp"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

// The XDG rules ignore relative values; a relative HOME would depend on the
// working folder, which is no better.
bool usable(const std::optional<std::string>& value) { return value && !value->empty() && value->front() == '/'; }

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<UserFolders> resolve_user_folders(const UserFolderSources& sources) {
  fs::path profile;
  if (usable(sources.home)) profile = *sources.home;
  else if (usable(sources.passwd_home)) profile = *sources.passwd_home;
  else return std::nullopt;
  fs::path config = usable(sources.xdg_config_home) ? fs::path(*sources.xdg_config_home) : profile / ".config";
  return UserFolders{std::move(profile), std::move(config)};
}

std::optional<UserFolders> user_folders() {
  UserFolderSources sources{env("HOME"), env("XDG_CONFIG_HOME"), std::nullopt};
  // The password database may sit behind a network service: ask it only when needed.
  if (!usable(sources.home)) sources.passwd_home = passwd_home();
  return resolve_user_folders(sources);
}

common::Res<void> create_private_folders(const fs::path& folder) {
  fs::path prefix;
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir applies the umask; ours must not depend on it.
      if (::chmod(prefix.c_str(), 0700) != 0) return common::fail(last_os_error());
      continue;
    }
    const int error = errno;
    struct stat info {};
    if (error != EEXIST) return common::fail(os_error(error));
    if (::stat(prefix.c_str(), &info) != 0) return common::fail(last_os_error());
    if (!S_ISDIR(info.st_mode)) return common::fail(os_error(ENOTDIR));
  }
  return {};
}

common::Res<void> create_private_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return common::fail(last_os_error());
  }
  const int rc = ::fchmod(fd, 0600);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return common::fail(os_error(error));
  return {};
}

common::Res<void> replace_private_file(const fs::path& file, std::string_view content) {
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return common::fail(last_os_error().context("create " + temp));
  const auto failed = [&](const char* step) {
    auto error = last_os_error().context(std::string(step) + " " + temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return common::fail(std::move(error));
  };
  if (::fchmod(fd, 0600) != 0) return failed("chmod");
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write");
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed("sync");
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    auto error = last_os_error().context("rename " + temp + " to " + file.string());
    ::unlink(temp.c_str());
    return common::fail(std::move(error));
  }
  return {};
}

std::string path_to_utf8(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    }
    // Sequence length and the range of the second byte, which rules out
    // overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t good = 1;  // bytes of a valid prefix, the lead included
    while (length != 0 && good < length && i + good < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + good]);
      const bool ok = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(bytes, i, length);
    } else {
      // One replacement for the longest valid prefix, as the Unicode
      // "maximal subpart" rule asks.
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

}  // namespace tovik::platform
