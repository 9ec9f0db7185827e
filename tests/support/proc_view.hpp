#pragma once
// Test-side view of processes through /proc, written independently of the
// code under test so the tests do not trust what they check.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovik::test_support {

// Polls `done` until it holds or `limit` passes; the final answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ProcStat {
  int pid = 0;
  char state = '?';
  int ppid = 0;
  int sid = 0;
  int tty_nr = 0;
  unsigned long long start_time = 0;
};

inline std::optional<ProcStat> proc_stat(int pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 2));
  ProcStat st;
  st.pid = pid;
  int pgrp = 0;
  std::string skip;
  fields >> st.state >> st.ppid >> pgrp >> st.sid >> st.tty_nr;
  // Fields 8..21 lie between tty_nr and starttime (field 22).
  for (int i = 8; i <= 21; ++i) fields >> skip;
  fields >> st.start_time;
  if (!fields) return std::nullopt;
  return st;
}

// Still running as the same process (not gone, not a zombie, pid not reused).
inline bool running(const ProcStat& seen) {
  auto now = proc_stat(seen.pid);
  return now && now->start_time == seen.start_time && now->state != 'Z' && now->state != 'X';
}

inline std::vector<int> all_pids() {
  std::vector<int> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid > 0 && *end == '\0') pids.push_back(static_cast<int>(pid));
    }
    ::closedir(d);
  }
  return pids;
}

// argv of a process, one element per string.
inline std::vector<std::string> cmdline(int pid) {
  std::vector<std::string> argv;
  auto text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return argv;
  std::string current;
  for (char c : *text) {
    if (c == '\0') {
      argv.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return argv;
}

inline std::vector<int> pids_running(const std::vector<std::string>& argv) {
  std::vector<int> found;
  for (int pid : all_pids()) {
    if (cmdline(pid) != argv) continue;
    auto st = proc_stat(pid);
    if (st && st->state != 'Z') found.push_back(pid);
  }
  return found;
}

inline std::vector<int> children_of(int parent) {
  std::vector<int> found;
  for (int pid : all_pids()) {
    auto st = proc_stat(pid);
    if (st && st->ppid == parent) found.push_back(pid);
  }
  return found;
}

inline std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

inline std::size_t open_descriptor_count() { return entries("/proc/self/fd").size() - 1; }  // minus the listing's own

// Open descriptors of another process.
inline std::size_t open_fds(int pid) { return entries("/proc/" + std::to_string(pid) + "/fd").size(); }

// Resident memory of a process in KiB, or -1.
inline long rss_kib(int pid) {
  auto status = slurp("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  const auto at = status->find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status->substr(at + 6));
}

// AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer adds
// shadow memory, so resident memory says little about the program; memory
// bounds are checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryBoundsHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryBoundsHold = false;
#else
inline constexpr bool kMemoryBoundsHold = true;
#endif
#else
inline constexpr bool kMemoryBoundsHold = true;
#endif

// The signals a process ignores (SigIgn of /proc/<pid>/status).
inline std::uint64_t ignored_signals(int pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/status");
  if (!text) return 0;
  auto at = text->find("SigIgn:");
  if (at == std::string::npos) return 0;
  return std::strtoull(text->c_str() + at + 7, nullptr, 16);
}

// A number unique to this test process, for command lines the test can find again.
inline std::string marker(int slot) { return std::to_string(7000000000LL + ::getpid() * 10LL + slot); }

}  // namespace tovik::test_support
