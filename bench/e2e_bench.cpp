// End-to-end output rate and keystroke latency of a terminal session, side by
// side on one machine: the bare pseudo terminal, `ssh -tt` over loopback to a
// private sshd this program starts, the companion with a lean paired client
// of this program's own, and the companion with the desktop client
// `tovik attach` on a pseudo terminal of its own.
//
//   tovik_e2e_bench [--mib N] [--reps N] [--round-trips N] [--no-ssh] [--no-tovik] [--companion-only]
//                   [--results FILE]
//
// Each system runs the same bash command line, which prints N MiB of
// 100-character lines and then a marker; the rate is the bytes the reader got
// up to the marker over the time since the command line was sent. Latency:
// one byte to `cat` in raw mode and back, repeated. The systems take turns,
// output round by round and keystrokes in blocks of round-trips/reps, so a
// change in the machine's load reaches all of them. Figures drift on a shared
// machine; the ratios of one run are what to compare. CPU time per MB of
// output is taken from /proc for the server side (sshd's processes, the
// companion), the client side (ssh, the lean client's reading thread, tovik)
// and the whole machine, over the same rounds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/phone.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "support/companion.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tovik;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::size_t mib = 64;
  int reps = 5;
  int round_trips = 2000;
  bool ssh = true;
  bool terminal = true;
  bool tovik = true;
  std::string rows;     // comma-separated row names to run; empty: all
  std::string results;  // key=value lines for the plot
};

bool wanted(const Options& o, const std::string& row) {
  if (o.rows.empty()) return true;
  return ("," + o.rows + ",").find("," + row + ",") != std::string::npos;
}

struct Figures {
  std::string name;
  bool ran = false;
  std::string note;  // why it did not run
  std::vector<double> rates;  // one per round
  bool failed = false;
  double mb_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t dropped_frames = 0;
  std::uint64_t frames = 0;
  std::uint64_t frame_bytes = 0;
  // CPU seconds over the output rounds, and the bytes they produced.
  double server_cpu = 0;   // sshd's processes or the companion
  double client_cpu = 0;   // ssh, the lean client's reading thread, or tovik
  double machine_cpu = 0;  // every process and the kernel
  std::uint64_t cpu_bytes = 0;
};

constexpr std::string_view kReady = "BENCH-READY-2";
constexpr std::string_view kDone = "BENCH-DONE-42";
constexpr std::string_view kCatReady = "BENCH-CAT-5";
constexpr auto kStepLimit = 120s;

std::string ready_command() { return "echo BENCH-READY-$((1+1))\n"; }

// 99 characters plus the newline; `head` cuts the stream at the exact size.
std::string output_command(std::size_t bytes) {
  return "yes " + std::string(99, 'x') + " | head -c " + std::to_string(bytes) + "; echo BENCH-DONE-$((40+2))\n";
}

std::string cat_command() { return "stty raw -echo; echo BENCH-CAT-$((2+3)); exec cat\n"; }

double mb_per_s(std::uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

// User plus system CPU time of a process so far (all its threads), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time of `root` and of its descendants named `name`, in seconds:
// sshd's listener, its per-connection processes and their privilege separation.
double tree_cpu(pid_t root, std::string_view name) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  std::vector<pid_t> named;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string file = entry.path().filename().string();
    if (file.empty() || !std::isdigit(static_cast<unsigned char>(file[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    const pid_t pid = std::atoi(file.c_str());
    parents.emplace_back(pid, std::atoi(text.c_str() + close + 4));
    if (text.compare(open + 1, close - open - 1, name) == 0) named.push_back(pid);
  }
  const auto parent_of = [&](pid_t pid) {
    for (const auto& [p, parent] : parents)
      if (p == pid) return parent;
    return pid_t{0};
  };
  double total = 0;
  for (const pid_t pid : named) {
    pid_t at = pid;
    for (int depth = 0; depth < 64 && at > 1 && at != root; ++depth) at = parent_of(at);
    if (at == root) total += cpu_seconds(pid);
  }
  return total;
}

// Busy CPU time of the whole machine so far (user, nice, system, interrupts), in seconds.
double machine_cpu_seconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  return (user + nice + system + irq + softirq) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Server, client and machine CPU seconds at one moment.
struct CpuSample {
  double server = 0;
  double client = 0;
  double machine = 0;
};

void add_cpu(Figures& f, const CpuSample& before, const CpuSample& after, std::uint64_t bytes) {
  f.server_cpu += after.server - before.server;
  f.client_cpu += after.client - before.client;
  f.machine_cpu += after.machine - before.machine;
  f.cpu_bytes += bytes;
}

// Finds a marker across reads without keeping the whole stream.
class MarkerScan {
 public:
  explicit MarkerScan(std::string_view marker) : marker_(marker) {}
  bool feed(const char* data, std::size_t n) {
    window_.append(data, n);
    if (window_.find(marker_) != std::string::npos) return true;
    if (window_.size() > marker_.size()) window_.erase(0, window_.size() - marker_.size());
    return false;
  }

 private:
  std::string marker_;
  std::string window_;
};

// A terminal reached through file descriptors: the bare pseudo terminal, or ssh's pipes.
class FdTerminal {
 public:
  FdTerminal(int write_fd, int read_fd, std::size_t read_size, pid_t child)
      : write_fd_(write_fd), read_fd_(read_fd), read_size_(read_size), child_(child), buffer_(read_size) {}
  FdTerminal(const FdTerminal&) = delete;
  FdTerminal& operator=(const FdTerminal&) = delete;
  pid_t pid() const { return child_; }
  ~FdTerminal() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (write_fd_ != read_fd_) ::close(write_fd_);
    ::close(read_fd_);
  }

  bool write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(write_fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `marker` shows up; the bytes read, or nothing at the deadline or the end.
  std::optional<std::uint64_t> read_until(std::string_view marker, Clock::duration limit = kStepLimit) {
    MarkerScan scan(marker);
    std::uint64_t total = 0;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto n = read_some(deadline);
      if (n <= 0) return std::nullopt;
      total += static_cast<std::uint64_t>(n);
      if (scan.feed(buffer_.data(), static_cast<std::size_t>(n))) return total;
    }
  }

  // The shell's ready marker; typed again while it does not show, since a
  // client that is still starting up may not pass on what is typed yet.
  bool ready() {
    for (int tries = 0; tries < 30; ++tries)
      if (write(ready_command()) && read_until(kReady, 1s)) return true;
    return false;
  }

  // The last bytes read, printable, for a note on what went wrong.
  std::string last_read() const {
    std::string shown;
    for (const char c : last_) shown += c >= 0x20 && c < 0x7f ? std::string(1, c) : "\\x" + std::to_string(c & 0xff);
    return shown;
  }

  // One byte out and back; the round trip in microseconds.
  std::optional<double> round_trip() {
    const auto start = Clock::now();
    if (!write("x")) return std::nullopt;
    std::size_t got = 0;
    while (got < 1) {
      const auto n = read_some(start + 10s);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  ssize_t read_some(Clock::time_point deadline) {
    for (;;) {
      const ssize_t n = ::read(read_fd_, buffer_.data(), read_size_);
      if (n > 0) {
        last_.append(buffer_.data(), static_cast<std::size_t>(n));
        if (last_.size() > 200) last_.erase(0, last_.size() - 200);
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return -1;
      pollfd p{read_fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  int write_fd_;
  int read_fd_;
  std::size_t read_size_;
  pid_t child_;
  std::vector<char> buffer_;
  std::string last_;
};

// `argv` as the session leader of a fresh pseudo terminal of 50 x 200; the
// benchmark holds the master side.
std::unique_ptr<FdTerminal> spawn_on_terminal(std::vector<std::string> args, char** env) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return nullptr;
  const std::string slave_path = ::ptsname(master);
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200;
  ::ioctl(master, TIOCSWINSZ, &size);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened after setsid, so it becomes the controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, slave_path.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    ::close(master);
    return nullptr;
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // The terminal delivers at most a few KiB per read anyway; 8192 is what the companion asks for too.
  return std::make_unique<FdTerminal>(master, master, 8192, pid);
}

// `bash` without start-up files on a fresh pseudo terminal.
std::unique_ptr<FdTerminal> spawn_bare_terminal() {
  return spawn_on_terminal({"/bin/bash", "--norc", "--noprofile", "-i"}, environ);
}

int run_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<fs::path> find_program(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return fs::path(c);
  return std::nullopt;
}

bool port_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A private sshd on 127.0.0.1 with its own host key, accepting one client key; stopped with the object.
class PrivateSshd {
 public:
  static std::unique_ptr<PrivateSshd> start(std::string& why_not) {
    const auto sshd = find_program({"/usr/sbin/sshd", "/usr/bin/sshd"});
    const auto ssh = find_program({"/usr/bin/ssh"});
    const auto keygen = find_program({"/usr/bin/ssh-keygen"});
    if (!sshd || !ssh || !keygen) {
      why_not = "ssh skipped: sshd, ssh or ssh-keygen not installed (Debian: openssh-server openssh-client)";
      return nullptr;
    }
    auto d = std::unique_ptr<PrivateSshd>(new PrivateSshd());
    d->ssh_ = *ssh;
    const auto dir = d->dir_.path();
    for (const char* key : {"host_key", "client_key"})
      if (run_quiet({keygen->string(), "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}) != 0) {
        why_not = "ssh skipped: ssh-keygen failed";
        return nullptr;
      }
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    // sshd running as root wants its privilege separation folder.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    d->port_ = test_support::free_port();
    std::ofstream(dir / "sshd_config") << "Port " << d->port_ << "\nListenAddress 127.0.0.1\n"
                                       << "HostKey " << (dir / "host_key").string() << "\n"
                                       << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                       << "PidFile " << (dir / "sshd.pid").string() << "\n"
                                       << "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                       << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                       << "PrintMotd no\nPrintLastLog no\nLogLevel ERROR\n";
    std::vector<std::string> args = {sshd->string(), "-D", "-e", "-f", (dir / "sshd_config").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&d->pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      d->pid_ = -1;
      why_not = "ssh skipped: could not start sshd";
      return nullptr;
    }
    const auto deadline = Clock::now() + 10s;
    while (!port_answers(d->port_)) {
      int status = 0;
      if (::waitpid(d->pid_, &status, WNOHANG) == d->pid_ || Clock::now() > deadline) {
        d->pid_ = -1;
        std::ifstream log(dir / "sshd.log");
        std::string first;
        std::getline(log, first);
        why_not = "ssh skipped: sshd did not start: " + first;
        return nullptr;
      }
      std::this_thread::sleep_for(10ms);
    }
    return d;
  }

  ~PrivateSshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // `ssh -tt` to a bash without start-up files.
  std::vector<std::string> command() const {
    const passwd* user = ::getpwuid(::getuid());
    if (!user) return {};
    return {ssh_.string(), "-tt", "-e", "none", "-F", "/dev/null",
            "-i", (dir_.path() / "client_key").string(), "-p", std::to_string(port_),
            "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", std::string(user->pw_name) + "@127.0.0.1",
            "exec /bin/bash --norc --noprofile -i"};
  }

  // On a pseudo terminal of its own, as in a terminal window.
  std::unique_ptr<FdTerminal> connect_on_terminal() const {
    auto args = command();
    if (args.empty()) return nullptr;
    return spawn_on_terminal(std::move(args), environ);
  }

  // Its standard input and output on pipes.
  std::unique_ptr<FdTerminal> connect() const {
    auto args = command();
    if (args.empty()) return nullptr;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() / "ssh.log").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return nullptr;
    }
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    return std::make_unique<FdTerminal>(in[1], out[0], 65536, pid);
  }

  // sshd's CPU time so far: the listener and the processes it started for connections.
  double cpu() const { return tree_cpu(pid_, "sshd"); }

 private:
  PrivateSshd() = default;
  test_support::TempFolder dir_;
  fs::path ssh_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The server's and the client's CPU time so far, of the system behind a terminal.
using Probe = std::function<CpuSample(FdTerminal&)>;

CpuSample sample(FdTerminal& term, const Probe& probe) {
  CpuSample s = probe ? probe(term) : CpuSample{};
  s.machine = machine_cpu_seconds();
  return s;
}

// One output-rate round of an fd terminal.
void fd_rate(Figures& f, const std::function<std::unique_ptr<FdTerminal>()>& open, const Options& options,
             const Probe& probe = {}) {
  if (f.failed) return;
  const std::uint64_t bytes = options.mib * 1024 * 1024;
  auto term = open();
  if (!term || !term->ready()) {
    f.note = f.name + ": the shell did not start" + (term ? "; last output: " + term->last_read() : "");
    f.failed = true;
    return;
  }
  const auto before = sample(*term, probe);
  const auto start = Clock::now();
  term->write(output_command(bytes));
  const auto got = term->read_until(kDone);
  if (!got) {
    f.note = f.name + ": output did not end in time";
    f.failed = true;
    return;
  }
  f.rates.push_back(mb_per_s(*got, Clock::now() - start));
  add_cpu(f, before, sample(*term, probe), *got);
}

// A terminal running `cat` in raw mode, for keystroke round trips; null
// (with the note set) when it did not start.
std::unique_ptr<FdTerminal> fd_cat(Figures& f, const std::function<std::unique_ptr<FdTerminal>()>& open) {
  if (f.failed) return nullptr;
  auto term = open();
  if (!term || !term->ready() || !term->write(cat_command()) ||
      !term->read_until(kCatReady, 30s)) {
    f.note = f.name + ": cat did not start";
    f.failed = true;
    return nullptr;
  }
  return term;
}

void fd_trips(Figures& f, FdTerminal* term, int count, std::vector<double>& trips) {
  if (f.failed || term == nullptr) return;
  for (int i = 0; i < count; ++i) {
    auto trip = term->round_trip();
    if (!trip) {
      f.note = f.name + ": a keystroke did not come back";
      f.failed = true;
      return;
    }
    trips.push_back(*trip);
  }
}

// The figures of a system whose rounds all went through.
void finish(Figures& f, std::vector<double>& trips) {
  if (f.failed || trips.empty()) return;
  f.p50_us = percentile(trips, 0.5);
  f.p99_us = percentile(trips, 0.99);
  f.mb_per_s = median(f.rates);
  f.ran = true;
}

// The companion's side: a paired client attached to a bash session.
struct CompanionRun {
  transport::test::IoThreads io{1};
  std::unique_ptr<test_support::Companion> companion;
  std::optional<client::Phone> phone;
  common::Uuid session;
  std::uint64_t generation = 0;

  std::optional<std::string> open(std::uint16_t rows, std::uint16_t cols) {
    companion = test_support::Companion::start();
    if (!companion) return "the companion did not start";
    if (!companion->out().expect("listening for companions")) return "the companion did not listen";
    auto paired = companion->paired_phone(io);
    if (!paired) return "pairing failed: " + paired.error().full();
    phone.emplace(std::move(paired->phone));
    auto created = request<proto::SessionCreateResult>(
        "session.create", proto::SessionCreateReq{companion->roots()[0].string(), "bench", "bash", rows, cols});
    if (!created) return "session.create: " + created.error().full();
    session = created->session_id;
    generation = created->generation;
    auto attached = request<proto::SessionAttachResult>(
        "session.attach", proto::SessionAttachReq{session, generation, 0, true, true, rows, cols});
    if (!attached) return "session.attach: " + attached.error().full();
    if (!attached->input_lease_granted) return "no input lease";
    // From here on the client only blocks on the caller's thread; a runtime
    // thread left running would still wake for every packet of the socket.
    io.stop();
    return std::nullopt;
  }

  template <class Result, class Request>
  common::Res<Result> request(const std::string& type, const Request& payload) {
    auto response = io.run(phone->request(type, proto::to_json(payload)));
    if (!response) return common::fail(common::Error("timed out"));
    if (!*response) return common::fail(std::move(*response).error());
    return client::result_of<Result>(**response);
  }

  bool write(std::string_view text) {
    const auto frame = proto::frame::encode_input(session, generation, common::as_bytes(text));
    return static_cast<bool>(phone->send_binary_blocking(frame));
  }

  struct Read {
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0;  // frames the seq numbers skipped
    std::uint64_t frames = 0;
  };

  // Runs `step` on this thread; past `limit` the connection is shut down
  // under it, so a blocking read returns with an error.
  template <class Step>
  auto bounded(Step step, std::chrono::milliseconds limit) -> decltype(step()) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return done; })) phone->interrupt();
    });
    auto result = step();
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_one();
    watchdog.join();
    return result;
  }

  // The next output frame; a frame of another kind is skipped.
  common::Res<proto::frame::Output> next_output() {
    for (;;) {
      auto frame = phone->next_binary_blocking();
      if (!frame) return common::fail(std::move(frame).error());
      auto decoded = proto::frame::decode(*frame);
      if (!decoded) return common::fail(common::Error(decoded.error().message));
      if (auto* out = std::get_if<proto::frame::Output>(&*decoded)) return std::move(*out);
    }
  }

  // Output frames until `marker`. The client blocks in the kernel like a
  // plain single-threaded one (ssh's, say), so that its own cost stays small.
  std::optional<Read> read_until(std::string_view marker, std::chrono::milliseconds limit = kStepLimit) {
    return bounded(
        [&]() -> std::optional<Read> {
          MarkerScan scan(marker);
          Read read;
          for (;;) {
            auto out = next_output();
            if (!out) return std::nullopt;
            if (last_seq_ != 0 && out->seq > last_seq_ + 1) read.dropped += out->seq - last_seq_ - 1;
            last_seq_ = out->seq;
            read.bytes += out->bytes.size();
            ++read.frames;
            if (scan.feed(reinterpret_cast<const char*>(out->bytes.data()), out->bytes.size())) return read;
          }
        },
        limit);
  }

  // `count` round trips of one byte through `cat`, blocking like read_until.
  std::optional<std::vector<double>> round_trips(int count) {
    return bounded(
        [&]() -> std::optional<std::vector<double>> {
          std::vector<double> trips;
          for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            auto frame = proto::frame::encode_input(session, generation, common::as_bytes(std::string_view("x")));
            if (!phone->send_binary_blocking(frame)) return std::nullopt;
            std::size_t got = 0;
            while (got < 1) {
              auto out = next_output();
              if (!out) return std::nullopt;
              got += out->bytes.size();
            }
            trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          }
          return trips;
        },
        kStepLimit);
  }

  std::uint64_t last_seq_ = 0;
};

std::optional<std::uint64_t> status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return std::nullopt;
}

// One output-rate round of the companion: a fresh instance, paired client, bash session.
void companion_rate(Figures& f, const Options& options, std::uint64_t& rss_kib, std::uint64_t& hwm_kib) {
  if (f.failed) return;
  const std::uint64_t bytes = options.mib * 1024 * 1024;
  CompanionRun run;
  if (auto failed = run.open(50, 200)) {
    f.note = "companion: " + *failed;
    f.failed = true;
    return;
  }
  if (!run.write(ready_command()) || !run.read_until(kReady, 30s)) {
    f.note = "companion: the shell did not start";
    f.failed = true;
    return;
  }
  const auto cpu = [&] {
    return CpuSample{cpu_seconds(run.companion->pid()), thread_cpu_seconds(), machine_cpu_seconds()};
  };
  const auto before = cpu();
  const auto start = Clock::now();
  run.write(output_command(bytes));
  const auto got = run.read_until(kDone);
  if (!got) {
    f.note = "companion: output did not end in time";
    f.failed = true;
    return;
  }
  f.rates.push_back(mb_per_s(got->bytes, Clock::now() - start));
  f.dropped_frames += got->dropped;
  f.frames += got->frames;
  f.frame_bytes += got->bytes;
  add_cpu(f, before, cpu(), got->bytes);
  rss_kib = std::max(rss_kib, status_kib(run.companion->pid(), "VmRSS").value_or(0));
  hwm_kib = std::max(hwm_kib, status_kib(run.companion->pid(), "VmHWM").value_or(0));
}

// The companion's `cat`; false (with the note set) when it did not start.
bool companion_cat(Figures& f, CompanionRun& run) {
  if (f.failed) return false;
  if (auto failed = run.open(50, 200)) {
    f.note = "companion: " + *failed;
    f.failed = true;
    return false;
  }
  if (!run.write(ready_command()) || !run.read_until(kReady, 30s) || !run.write(cat_command()) ||
      !run.read_until(kCatReady, 30s)) {
    f.note = "companion: cat did not start";
    f.failed = true;
    return false;
  }
  return true;
}

void companion_trips(Figures& f, CompanionRun& run, int count, std::vector<double>& trips) {
  if (f.failed) return;
  auto got = run.round_trips(count);
  if (!got) {
    f.note = "companion: a keystroke did not come back";
    f.failed = true;
    return;
  }
  trips.insert(trips.end(), got->begin(), got->end());
}

const fs::path kTovik = TOVIK_CLIENT_BINARY;

// The companion with the desktop client paired to it through its console,
// for `tovik attach` on a pseudo terminal; kept for all the rounds.
class TovikSide {
 public:
  std::optional<std::string> start() {
    companion_ = test_support::Companion::start();
    if (!companion_) return "the companion did not start";
    if (!companion_->out().expect("listening for companions")) return "the companion did not listen";
    const auto failed = test_support::pair_client_by_code(*companion_, kTovik, companion_->port(), env_);
    if (!failed.empty()) return "pairing failed: " + failed;
    return std::nullopt;
  }

  // `tovik attach` to a new bash session, the previous one ended (the PC
  // limits how many run); null when either failed.
  std::unique_ptr<FdTerminal> attach() {
    if (!last_session_.empty()) test_support::run_program(kTovik, {"end", last_session_}, env_);
    const auto created = test_support::run_program(kTovik, {"new", "--shell", "bash"}, env_);
    if (created.code != std::optional<int>(0) || created.out.size() < 36) {
      std::fprintf(stderr, "tovik new failed: %s\n", created.err.c_str());
      return nullptr;
    }
    last_session_ = created.out.substr(0, 36);
    std::vector<std::string> env = env_;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    return spawn_on_terminal({kTovik.string(), "attach", last_session_}, envp.data());
  }

  CpuSample cpu(FdTerminal& term) const { return {cpu_seconds(companion_->pid()), cpu_seconds(term.pid()), 0}; }

 private:
  test_support::TempFolder desktop_;  // the desktop computer's HOME
  std::vector<std::string> env_ = test_support::environment_with_home(desktop_.path());
  std::unique_ptr<test_support::Companion> companion_;
  std::string last_session_;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--no-ssh") {
      o.ssh = false;
    } else if (a == "--no-tovik") {
      o.tovik = false;
    } else if (a == "--companion-only") {
      o.ssh = false;
      o.terminal = false;
    } else if (a == "--mib" || a == "--reps" || a == "--round-trips" || a == "--results" || a == "--rows") {
      const char* v = value();
      if (!v) return false;
      if (a == "--mib") o.mib = std::strtoull(v, nullptr, 10);
      if (a == "--reps") o.reps = std::atoi(v);
      if (a == "--round-trips") o.round_trips = std::atoi(v);
      if (a == "--results") o.results = v;
      if (a == "--rows") o.rows = v;
    } else {
      return false;
    }
  }
  return o.mib > 0 && o.reps > 0 && o.round_trips > 0;
}

std::string fixed(double v, int digits = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// CPU milliseconds per MB of output, or "-" without figures.
std::string per_mb(double seconds, const Figures& f) {
  if (f.cpu_bytes == 0) return "-";
  return fixed(seconds * 1000 / (static_cast<double>(f.cpu_bytes) / 1e6));
}

double ms_per_mb(double seconds, const Figures& f) {
  return f.cpu_bytes ? seconds * 1000 / (static_cast<double>(f.cpu_bytes) / 1e6) : 0;
}

void print_tables(const std::vector<const Figures*>& all) {
  std::printf("\n| system | output MB/s | keystroke p50 us | keystroke p99 us |\n|---|---|---|---|\n");
  for (const Figures* f : all) {
    if (f->ran)
      std::printf("| %s | %s | %s | %s |\n", f->name.c_str(), fixed(f->mb_per_s).c_str(), fixed(f->p50_us).c_str(),
                  fixed(f->p99_us).c_str());
    else
      std::printf("| %s | - | - | - |\n", f->name.c_str());
  }
  std::printf("\nCPU time per MB of output (ms), over the output rounds:\n\n"
              "| system | server | client | server + client | whole machine |\n|---|---|---|---|---|\n");
  for (const Figures* f : all) {
    if (!f->ran) continue;
    const bool pair = f->server_cpu > 0 || f->client_cpu > 0;
    std::printf("| %s | %s | %s | %s | %s |\n", f->name.c_str(), pair ? per_mb(f->server_cpu, *f).c_str() : "-",
                pair ? per_mb(f->client_cpu, *f).c_str() : "-",
                pair ? per_mb(f->server_cpu + f->client_cpu, *f).c_str() : "-",
                per_mb(f->machine_cpu, *f).c_str());
  }
  std::printf("\n");
  for (const Figures* f : all)
    if (!f->note.empty()) std::printf("%s\n", f->note.c_str());
}

// Prints one goal's ratio; whether it holds.
bool goal(const char* what, double ratio, bool at_least, double bound) {
  const bool met = at_least ? ratio >= bound : ratio <= bound;
  std::printf("%s: %.2fx (goal %s %.1fx)%s\n", what, ratio, at_least ? ">=" : "<=", bound, met ? "" : " NOT MET");
  return met;
}

// The goals against the terminal and ssh; whether all that could be checked hold.
// The desktop client's goals are against ssh on a terminal too, so that both
// pay for the client-side terminal alike.
bool print_goals(const Figures& raw, const Figures& ssh, const Figures& ours, const Figures& ssh_pty,
                 const Figures& tv) {
  bool met = true;
  if (ours.ran && raw.ran) met &= goal("companion / terminal output rate", ours.mb_per_s / raw.mb_per_s, true, 0.8);
  if (ours.ran && ssh.ran) {
    met &= goal("companion / ssh output rate", ours.mb_per_s / ssh.mb_per_s, true, 1.1);
    met &= goal("companion / ssh keystroke p50", ours.p50_us / ssh.p50_us, false, 0.8);
    met &= goal("companion / ssh keystroke p99", ours.p99_us / ssh.p99_us, false, 1.0);
  }
  if (tv.ran && raw.ran) met &= goal("companion+tovik / terminal output rate", tv.mb_per_s / raw.mb_per_s, true, 0.8);
  if (tv.ran && ssh_pty.ran) {
    std::printf("the desktop client against ssh, both on a terminal:\n");
    met &= goal("companion+tovik / ssh-on-pty output rate", tv.mb_per_s / ssh_pty.mb_per_s, true, 1.1);
    met &= goal("companion+tovik / ssh-on-pty keystroke p50", tv.p50_us / ssh_pty.p50_us, false, 1.0);
    met &= goal("companion+tovik / ssh-on-pty keystroke p99", tv.p99_us / ssh_pty.p99_us, false, 1.0);
    met &= goal("companion+tovik / ssh-on-pty whole-machine CPU per MB",
                ms_per_mb(tv.machine_cpu, tv) / ms_per_mb(ssh_pty.machine_cpu, ssh_pty), false, 1.0);
    const double tv_pair = ms_per_mb(tv.server_cpu + tv.client_cpu, tv);
    const double ssh_pair = ms_per_mb(ssh_pty.server_cpu + ssh_pty.client_cpu, ssh_pty);
    met &= goal("companion+tovik / ssh+sshd CPU per MB", tv_pair / ssh_pair, false, 1.0);
    met &= goal("tovik / ssh client CPU per MB",
                ms_per_mb(tv.client_cpu, tv) / ms_per_mb(ssh_pty.client_cpu, ssh_pty), false, 1.0);
    met &= goal("companion (under tovik) / sshd CPU per MB",
                ms_per_mb(tv.server_cpu, tv) / ms_per_mb(ssh_pty.server_cpu, ssh_pty), false, 1.2);
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--mib N] [--reps N] [--round-trips N] [--no-ssh] [--no-tovik] [--companion-only] "
                 "[--rows terminal,ssh,companion,ssh-on-pty,companion+tovik] [--results FILE]\n",
                 argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("%zu MiB of 100-character lines, median of %d rounds; %d keystroke round trips\n", options.mib,
              options.reps, options.round_trips);
  std::fflush(stdout);

  Figures raw, ssh, ours, ssh_pty, tv;
  raw.name = "terminal";
  ssh.name = "ssh";
  ours.name = "companion";
  ssh_pty.name = "ssh-on-pty";
  tv.name = "companion+tovik";
  if (!wanted(options, "ssh") && !wanted(options, "ssh-on-pty")) options.ssh = false;
  if (!wanted(options, "companion+tovik")) options.tovik = false;
  if (!options.terminal) raw.note = "terminal skipped (--companion-only)";
  std::unique_ptr<PrivateSshd> sshd;
  if (options.ssh)
    sshd = PrivateSshd::start(ssh.note);
  else
    ssh.note = "ssh skipped (--no-ssh)";
  if (!sshd) ssh.failed = true;
  ssh_pty.failed = ssh.failed;
  ssh_pty.note = ssh.note.empty() ? "" : "ssh-on-pty skipped too";
  if (!options.terminal) raw.failed = true;
  for (Figures* f : {&raw, &ssh, &ours, &ssh_pty, &tv}) {
    if (!wanted(options, f->name) && !f->failed) {
      f->failed = true;
      f->note = f->name + " skipped (--rows)";
    }
  }
  const auto open_ssh = [&] { return sshd->connect(); };
  const auto open_ssh_pty = [&] { return sshd->connect_on_terminal(); };
  const Probe ssh_probe = [&](FdTerminal& term) { return CpuSample{sshd->cpu(), cpu_seconds(term.pid()), 0}; };
  TovikSide tovik;
  if (!options.tovik) {
    tv.note = "companion+tovik skipped (--no-tovik)";
    tv.failed = true;
  } else if (auto failed = tovik.start()) {
    tv.note = "companion+tovik: " + *failed;
    tv.failed = true;
  }
  const auto open_tovik = [&] { return tovik.attach(); };
  const Probe tovik_probe = [&](FdTerminal& term) { return tovik.cpu(term); };

  // Rounds take turns, so a change in the machine's load reaches every system alike.
  std::uint64_t rss_kib = 0, hwm_kib = 0;
  for (int round = 0; round < options.reps; ++round) {
    fd_rate(raw, spawn_bare_terminal, options);
    fd_rate(ssh, open_ssh, options, ssh_probe);
    companion_rate(ours, options, rss_kib, hwm_kib);
    fd_rate(ssh_pty, open_ssh_pty, options, ssh_probe);
    fd_rate(tv, open_tovik, options, tovik_probe);
  }
  // Keystrokes take turns the same way, in blocks on terminals kept open.
  {
    auto raw_cat = fd_cat(raw, spawn_bare_terminal);
    auto ssh_cat = fd_cat(ssh, open_ssh);
    CompanionRun our_cat;
    companion_cat(ours, our_cat);
    auto ssh_pty_cat = fd_cat(ssh_pty, open_ssh_pty);
    auto tv_cat = fd_cat(tv, open_tovik);
    std::vector<double> raw_trips, ssh_trips, our_trips, ssh_pty_trips, tv_trips;
    const int block = std::max(1, options.round_trips / std::max(1, options.reps));
    for (int done = 0; done < options.round_trips; done += block) {
      const int count = std::min(block, options.round_trips - done);
      fd_trips(raw, raw_cat.get(), count, raw_trips);
      fd_trips(ssh, ssh_cat.get(), count, ssh_trips);
      companion_trips(ours, our_cat, count, our_trips);
      fd_trips(ssh_pty, ssh_pty_cat.get(), count, ssh_pty_trips);
      fd_trips(tv, tv_cat.get(), count, tv_trips);
    }
    finish(raw, raw_trips);
    finish(ssh, ssh_trips);
    finish(ours, our_trips);
    finish(ssh_pty, ssh_pty_trips);
    finish(tv, tv_trips);
  }
  sshd.reset();

  const std::vector<const Figures*> all = {&raw, &ssh, &ours, &ssh_pty, &tv};
  print_tables(all);
  const bool goals = print_goals(raw, ssh, ours, ssh_pty, tv);
  if (ours.ran && ours.frames)
    std::printf("companion output frames (lean client): %llu, %.0f bytes on average, %llu dropped for the client\n",
                static_cast<unsigned long long>(ours.frames),
                static_cast<double>(ours.frame_bytes) / static_cast<double>(ours.frames),
                static_cast<unsigned long long>(ours.dropped_frames));
  if (rss_kib)
    std::printf("companion resident memory after the output: %.1f MiB (peak %.1f MiB)\n",
                static_cast<double>(rss_kib) / 1024, static_cast<double>(hwm_kib) / 1024);

  if (!options.results.empty()) {
    std::ofstream out(options.results);
    for (const Figures* f : all)
      if (f->ran)
        out << f->name << ' ' << f->mb_per_s << ' ' << f->p50_us << ' ' << f->p99_us << ' '
            << ms_per_mb(f->server_cpu, *f) << ' ' << ms_per_mb(f->client_cpu, *f) << ' '
            << ms_per_mb(f->machine_cpu, *f) << '\n';
  }
  const auto missing = [&](const Figures& f) { return wanted(options, f.name) && !f.ran; };
  if (missing(ours) || (options.terminal && missing(raw)) || (options.tovik && missing(tv))) return 1;
  std::printf("goals %s\n", goals ? "met" : "not met");
  return 0;
}
