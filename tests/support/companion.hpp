#pragma once
// The real companion binary for end-to-end tests: started in a temporary
// HOME whose store already holds the identity and a config on a free port of
// 127.0.0.1, with the console UI on pipes the test reads and writes.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/device_key.hpp"
#include "client/phone.hpp"
#include "common/uuid.hpp"
#include "store/config.hpp"
#include "support/temp_folder.hpp"
#include "support/tls_loopback.hpp"

namespace tovik::test_support {

using namespace std::chrono_literals;

struct CompanionOptions {
  // Approved roots; a fresh folder "work" in the temporary HOME when empty.
  std::vector<std::filesystem::path> approved_roots;
  // Extra environment for the companion ("NAME=value"), replacing entries of the same name.
  std::vector<std::string> env;
  // Port for the config; a free one when 0.
  std::uint16_t port = 0;
  // Writes the stored config as this raw text instead of from the fields above.
  std::optional<std::string> raw_config;
  // An existing HOME (another instance's); a fresh temporary one when empty.
  std::filesystem::path home;
  // The companion executable; this build's when empty.
  std::filesystem::path binary;
  // Runs on the prepared application folder just before the binary starts.
  std::function<void(const std::filesystem::path& app_folder)> before_start;
  // Starts the binary with descriptor 0 closed, as a service manager may.
  bool stdin_closed = false;
};

// Text a child process writes to one of its pipes, read by a thread.
class PipeText {
 public:
  PipeText() = default;
  PipeText(const PipeText&) = delete;
  PipeText& operator=(const PipeText&) = delete;
  ~PipeText();
  void start(int fd);
  void join();

  // Waits until `needle` shows up after what earlier expectations consumed,
  // and consumes up to its end; the text from the old position to the end of
  // the needle, or nothing at the deadline.
  std::optional<std::string> expect(std::string_view needle, std::chrono::milliseconds limit = 10s);
  std::string all() const;
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::size_t consumed_ = 0;
  bool ended_ = false;
  std::thread reader_;
};

class Companion {
 public:
  // The binary this build made.
  static std::filesystem::path binary();
  // A fresh HOME prepared as above; nullptr (with a gtest failure) when that fails.
  static std::unique_ptr<Companion> start(CompanionOptions options = {});
  ~Companion();

  std::uint16_t port() const { return port_; }
  const std::array<std::uint8_t, 32>& pin() const { return pin_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path app_folder() const;
  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  pid_t pid() const { return pid_; }
  client::ClientOptions client_options() const;

  // XDG_RUNTIME_DIR of the companion and of its commands: "run" in its HOME.
  std::filesystem::path runtime_folder() const { return home_ / "run"; }
  // The environment the companion runs with, for its command-line commands.
  const std::vector<std::string>& env() const { return env_; }

  // One console line.
  void send_line(std::string_view line);
  void close_stdin();
  PipeText& out() { return out_; }
  PipeText& err() { return err_; }

  // The exit code, or nothing at the deadline; -signal when killed by one.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
  void kill(int signal);

  // Pairs `key` through the console: "pair", the code from standard output,
  // "pair.request" from `phone`, "y" at the approval prompt. The enrolled id.
  common::Res<common::Uuid> pair(transport::test::IoThreads& io, client::Phone& phone, const client::DeviceKey& key,
                                 const std::string& name = "Pixel");
  // A new connection, paired and authenticated with a fresh key.
  struct PairedPhone {
    client::Phone phone;
    client::DeviceKey key;
    common::Uuid device_id;
  };
  common::Res<PairedPhone> paired_phone(transport::test::IoThreads& io, const std::string& name = "Pixel");
  common::Res<client::Phone> connect(transport::test::IoThreads& io);

 private:
  Companion() = default;

  std::unique_ptr<TempFolder> owned_home_;
  std::filesystem::path home_;
  std::vector<std::filesystem::path> roots_;
  std::uint16_t port_ = 0;
  std::array<std::uint8_t, 32> pin_{};
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::vector<std::string> env_;
  std::optional<int> exit_code_;
  PipeText out_;
  PipeText err_;
};

// The value, or an exception that fails the test with the error (or "timed out").
template <class T>
T must(common::Res<T> r) {
  if (!r) throw std::runtime_error(r.error().full());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T must(std::optional<common::Res<T>> r) {
  if (!r) throw std::runtime_error("timed out");
  return must(std::move(*r));
}

// A port on 127.0.0.1 nobody listens on right now.
std::uint16_t free_port();

}  // namespace tovik::test_support
