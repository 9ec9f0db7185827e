#include "platform/protect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "common/openssl_error.hpp"
#include "common/random.hpp"
#include "crypto/handles.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using common::Bytes;
using common::Error;
using crypto::CipherCtx;

// Blob: version byte, 96-bit nonce, ciphertext, 128-bit tag. The version byte
// is also the additional authenticated data, so it cannot be altered.
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Key bytes that are wiped when they go out of scope.
struct WrappingKey {
  std::array<std::uint8_t, kKeySize> bytes{};
  WrappingKey() = default;
  WrappingKey(const WrappingKey&) = delete;
  WrappingKey& operator=(const WrappingKey&) = delete;
  ~WrappingKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the outcome, which matters after writing.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the key file; nothing (and no error) when it does not exist.
common::Res<bool> read_key(const fs::path& file, WrappingKey& key) {
  const std::string name = file.string();
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return common::fail(last_os_error().context("cannot open identity key file " + name));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return common::fail(last_os_error().context("cannot read identity key file " + name));
  if (!S_ISREG(info.st_mode)) return common::fail(Error("identity key file " + name + " is not a regular file"));
  if ((info.st_mode & 077) != 0)
    return common::fail(Error("identity key file " + name + " is open to group or others (mode " +
                              mode_text(info.st_mode) + "); it must be 0600"));
  if (info.st_size != static_cast<off_t>(kKeySize))
    return common::fail(Error("identity key file " + name + " holds " + std::to_string(info.st_size) +
                              " bytes; expected " + std::to_string(kKeySize)));
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(last_os_error().context("cannot read identity key file " + name));
    if (n == 0) return common::fail(Error("identity key file " + name + " shrank while being read"));
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a fresh key beside the target and links it into place, so the key
// file appears complete or not at all, and a key that another process placed
// first is never overwritten.
common::Res<void> create_key(const fs::path& folder, const fs::path& file) {
  const std::string name = file.string();
  auto failed = [&](Error cause) { return common::fail(std::move(cause).context("cannot create identity key file " + name)); };
  if (auto made = create_private_folders(folder); !made) return failed(std::move(made).error());

  std::string temp = (folder / (std::string(kProtectionKeyFileName) + ".XXXXXX")).string();
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return failed(last_os_error());
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } remove_temp{temp};

  WrappingKey key;
  common::random_bytes(key.bytes, "could not retrieve random bytes for the identity key");
  if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), key.bytes) || ::fsync(fd.get()) != 0 || fd.close() != 0)
    return failed(last_os_error());
  if (::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) return failed(last_os_error());
  // Make the new name durable; losing it would lose the identity.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

common::Res<void> load_key(const fs::path& folder, bool create_if_missing, WrappingKey& key) {
  const fs::path file = folder / kProtectionKeyFileName;
  auto found = read_key(file, key);
  if (!found) return common::fail(std::move(found).error());
  if (*found) return {};
  if (!create_if_missing) return common::fail(os_error(ENOENT).context("cannot open identity key file " + file.string()));
  if (auto made = create_key(folder, file); !made) return made;
  found = read_key(file, key);
  if (!found) return common::fail(std::move(found).error());
  if (!*found) return common::fail(Error("identity key file " + file.string() + " vanished after being created"));
  return {};
}

common::Res<Bytes> seal(std::span<const std::uint8_t> secret, const WrappingKey& key) {
  if (secret.size() > static_cast<std::size_t>(INT_MAX)) return common::fail(Error("secret too large"));
  Bytes blob(1 + kNonceSize + secret.size() + kTagSize);
  blob[0] = kVersion;
  common::random_bytes(std::span(blob).subspan(1, kNonceSize), "could not retrieve random bytes for a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  std::uint8_t* out = blob.data() + 1 + kNonceSize;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes.data(), blob.data() + 1, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, secret.data(), static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out + secret.size()) != 1)
    return common::fail(common::openssl_error());
  return blob;
}

common::Res<Bytes> open_sealed(std::span<const std::uint8_t> blob, const WrappingKey& key) {
  if (blob.size() < 1 + kNonceSize + kTagSize) return common::fail(Error("protected data is truncated"));
  if (blob[0] != kVersion)
    return common::fail(Error("unknown protected data version " + std::to_string(blob[0])));
  const auto sealed = blob.subspan(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
  if (sealed.size() > static_cast<std::size_t>(INT_MAX)) return common::fail(Error("protected data too large"));
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(blob.end() - kTagSize, blob.end(), tag.begin());

  Bytes secret(sealed.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes.data(), blob.data() + 1, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), secret.data(), &len, sealed.data(), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1)
    return common::fail(common::openssl_error());
  if (EVP_DecryptFinal_ex(ctx.get(), secret.data() + len, &tail) != 1) {
    OPENSSL_cleanse(secret.data(), secret.size());
    ERR_clear_error();  // the reason below says more than the queued entry
    return common::fail(Error("protected data does not match the key (sealed by another user or key, or damaged)"));
  }
  return secret;
}

}  // namespace

common::Res<Bytes> protect_data(std::span<const std::uint8_t> secret, const fs::path& key_folder) {
  WrappingKey key;
  if (auto loaded = load_key(key_folder, true, key); !loaded)
    return common::fail(std::move(loaded).error().context("protect failed"));
  auto blob = seal(secret, key);
  if (!blob) return common::fail(std::move(blob).error().context("protect failed"));
  return blob;
}

common::Res<Bytes> unprotect_data(std::span<const std::uint8_t> blob, const fs::path& key_folder) {
  // Without its key file nothing sealed can be opened, so none is created here.
  WrappingKey key;
  if (auto loaded = load_key(key_folder, false, key); !loaded)
    return common::fail(std::move(loaded).error().context("unprotect failed"));
  auto secret = open_sealed(blob, key);
  if (!secret) return common::fail(std::move(secret).error().context("unprotect failed"));
  return secret;
}

}  // namespace tovik::platform
