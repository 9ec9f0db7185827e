#include "pty/pty_process.hpp"

#include <vector>

#include "common/log.hpp"
#include "platform/file_info.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/thread.hpp"

#ifndef TOVIK_PTY_GUARD_FALLBACK
#define TOVIK_PTY_GUARD_FALLBACK ""
#endif
#ifndef TOVIK_PTY_GUARD_INSTALLED_DIR
#define TOVIK_PTY_GUARD_INSTALLED_DIR "../libexec/tovik-companion"
#endif

namespace tovik::pty {
namespace {

constexpr const char* kTarget = "conpty::imp";
constexpr const char* kGuardHelper = "tovik-pty-guard";

std::string thread_name(const char* full, const char* short_prefix, std::uint32_t pid) {
  std::string name = full + std::to_string(pid);
  if (name.size() <= platform::kThreadNameMax) return name;
  return short_prefix + std::to_string(pid);
}

std::string login_argv0(const std::string& program) {
  const auto slash = program.find_last_of('/');
  return "-" + (slash == std::string::npos ? program : program.substr(slash + 1));
}

// State moved into the waiter thread; std::function needs a copyable callable.
struct WaiterState {
  platform::GuardWatch watch;
  ExitSender sender;
};

const OwnedFd& fd_or_none(const std::shared_ptr<OwnedFd>& handle) {
  static const OwnedFd none;
  return handle ? *handle : none;
}

}  // namespace

common::Res<std::size_t> PtyWriter::try_write(std::span<const std::uint8_t> bytes) const {
  if (bytes.empty()) return std::size_t{0};
  auto written = platform::try_write_pty(fd_or_none(handle_), bytes);
  if (!written) return common::fail(std::move(written).error().context("conpty stdin write"));
  return *written;
}

common::Res<void> PtyWriter::write(std::span<const std::uint8_t> bytes) const {
  if (bytes.empty()) return {};
  const OwnedFd& handle = fd_or_none(handle_);
  while (!bytes.empty()) {
    auto written = platform::write_pty(handle, bytes);
    if (!written) return common::fail(std::move(written).error().context("conpty stdin write"));
    if (*written == 0) return common::fail(common::Error("conpty stdin write made no progress"));
    bytes = bytes.subspan(*written);
  }
  return {};
}

common::Res<void> PtyWriter::write(std::string_view text) const {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

common::Res<void> PtyWriter::discard_unread_input() const {
  if (!handle_) return common::fail(common::Error("no terminal"));
  return platform::discard_pty_input(*handle_);
}

common::Res<void> resize(const OwnedFd& master, std::uint16_t rows, std::uint16_t cols) {
  if (auto done = platform::set_pty_size(master, rows, cols); !done)
    return common::fail(std::move(done).error().context("ResizePseudoConsole"));
  return {};
}

std::string reader_thread_name(std::uint32_t pid) { return thread_name("pty-read-", "pty-r-", pid); }
std::string waiter_thread_name(std::uint32_t pid) { return thread_name("pty-wait-", "pty-w-", pid); }
std::string input_thread_name(std::uint32_t pid) { return thread_name("pty-in-", "pty-i-", pid); }

common::Res<PtyProcess> PtyProcess::spawn(const std::string& program, const std::string& cwd, std::uint16_t rows,
                                  std::uint16_t cols, StartAs start_as) {
  // Every early return below releases what was made so far, newest first,
  // through the owners' destructors.
  if (platform::file_kind(program) != platform::FileKind::Regular)
    return common::fail(common::Error("executable not found: " + program));
  if (platform::file_kind(cwd) != platform::FileKind::Directory)
    return common::fail(common::Error("working directory not found: " + cwd));
  // Where an installed tree keeps it, then beside the program, then the build tree.
  const auto helper = platform::find_helper(kGuardHelper, {TOVIK_PTY_GUARD_INSTALLED_DIR, "."}, TOVIK_PTY_GUARD_FALLBACK);
  if (!helper) return common::fail(common::Error(std::string("pty guard helper not found: ") + kGuardHelper));

  auto terminal = platform::open_pty(rows, cols);
  if (!terminal) return common::fail(std::move(terminal).error());
  auto reader_end = terminal->master.duplicate();
  if (!reader_end) return common::fail(std::move(reader_end).error().context("dup(pty master)"));
  auto writer_end = terminal->master.duplicate();
  if (!writer_end) return common::fail(std::move(writer_end).error().context("dup(pty master)"));

  platform::GuardedSpawn request;
  request.helper = *helper;
  request.program = program;
  request.argv0 = start_as == StartAs::LoginShell ? login_argv0(program) : program;
  request.cwd = cwd;
  request.terminal = &terminal->slave;
  request.environment = platform::environment_with({"TERM=xterm-256color", "COLORTERM=truecolor"});
  auto started = platform::start_guarded(request);
  if (!started) {
    auto failure = std::move(started).error();
    if (failure.stage == platform::GuardStartError::Stage::Program)
      return common::fail(std::move(failure.error).context("CreateProcessW(" + program + ")"));
    return common::fail(std::move(failure.error));
  }
  // The tree holds the slave side now; ours would keep the output open forever.
  terminal->slave.reset();
  platform::ProcessTreeGuard tree = std::move(started->guard);
  const std::uint32_t pid = started->pid;

  auto [exit_sender, exit_receiver] = make_exit_cell();
  auto waiter = std::make_shared<WaiterState>(WaiterState{std::move(started->watch), std::move(exit_sender)});
  auto waiter_started = platform::spawn_thread(waiter_thread_name(pid), [waiter, pid] {
    // A supervisor that vanished without reporting leaves the code at 0.
    const ExitCode code = waiter->watch.wait_exit().value_or(0);
    common::log::debug(kTarget, "conpty child exited", {{"pid", pid}, {"code", code}});
    waiter->sender.send(code);
    waiter->sender = ExitSender();
    waiter->watch.reap();
  });
  if (!waiter_started) return common::fail(std::move(waiter_started).error().context("spawn conpty-waiter thread"));

  PtyProcess pty;
  pty.output = OutputReader(std::move(*reader_end), reader_thread_name(pid));
  pty.writer = PtyWriter(std::make_shared<OwnedFd>(std::move(*writer_end)));
  pty.master = std::move(terminal->master);
  pty.exit = std::move(exit_receiver);
  pty.tree = std::move(tree);
  pty.pid = pid;
  return pty;
}

}  // namespace tovik::pty
