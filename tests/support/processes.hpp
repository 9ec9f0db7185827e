#pragma once
// Programs started by end-to-end tests: one on pipes, one on a pseudo
// terminal the test types into, and a TCP proxy the test can cut to
// simulate a network loss without touching either end's process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/companion.hpp"

namespace tovik::test_support {

// The environment of this process with HOME replaced and XDG_CONFIG_HOME removed.
std::vector<std::string> environment_with_home(const std::filesystem::path& home);

// An executable file of that name in a folder of PATH.
std::optional<std::filesystem::path> find_tool(const std::string& name);

class Child {
 public:
  // Standard input is /dev/null, or a pipe that holds `input` and then
  // ends (at most 64 KiB); output and errors are read into out() and err().
  static std::unique_ptr<Child> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env,
                                      const std::optional<std::string>& input = std::nullopt);
  ~Child();
  PipeText& out() { return out_; }
  PipeText& err() { return err_; }
  // The exit code, -signal when killed, nothing at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  PipeText out_;
  PipeText err_;
};

// Runs to the end; the exit code with both outputs.
struct Ran {
  std::optional<int> code;
  std::string out;
  std::string err;
};
Ran run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, std::chrono::milliseconds limit = 20s,
                const std::optional<std::string>& input = std::nullopt);

class TerminalProcess {
 public:
  // `program` as the session leader of a new pseudo terminal of rows x cols.
  static std::unique_ptr<TerminalProcess> start(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env, std::uint16_t rows = 24,
                                                std::uint16_t cols = 80);
  ~TerminalProcess();
  pid_t pid() const { return pid_; }
  // What the program wrote to the terminal.
  PipeText& screen() { return screen_; }
  void type(std::string_view keys);
  // Changes the terminal size; the program gets SIGWINCH.
  void resize(std::uint16_t rows, std::uint16_t cols);
  // Whether line editing (canonical mode) and echo are on, as a shell expects.
  bool cooked() const;
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);

 private:
  TerminalProcess() = default;
  pid_t pid_ = -1;
  int master_ = -1;
  std::optional<int> exit_code_;
  PipeText screen_;
};

// 127.0.0.1:port() forwards to 127.0.0.1:target.
class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target);
  ~TcpProxy();
  std::uint16_t port() const { return port_; }
  void set_target(std::uint16_t target);
  // Drops every open connection (a reset towards the client); while held,
  // new connections are dropped as soon as they arrive.
  void cut(bool hold);
  void release();
  // Connections forwarded so far.
  int forwarded() const;

 private:
  void loop();
  struct Pair {
    int client = -1;
    int upstream = -1;
  };
  mutable std::mutex mutex_;
  std::uint16_t target_ = 0;
  bool cut_requested_ = false;
  bool holding_ = false;
  bool stopping_ = false;
  int forwarded_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<Pair> pairs_;  // the loop thread's only
  std::thread thread_;
};

// Pairs the desktop client `tovik` with the companion through its console:
// "pair", the code it prints into `tovik pair 127.0.0.1:<port> CODE --name
// laptop [extra...]`, "y" once both show the same phrase. Empty when paired,
// else what went wrong; `said` gets what `tovik pair` printed.
std::string pair_client_by_code(Companion& companion, const std::filesystem::path& tovik, std::uint16_t port,
                                const std::vector<std::string>& env, const std::vector<std::string>& extra = {},
                                std::string* said = nullptr);

}  // namespace tovik::test_support
