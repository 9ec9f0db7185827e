#include "broker/broker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace tovik::broker {

namespace fs = std::filesystem;
namespace log = common::log;
using proto::ErrorCode;

namespace {

BrokerError error(ErrorCode code, std::string message) { return BrokerError{code, std::move(message)}; }

// The folder a shell starts in, as text, or the error answered for it.
BrokerResult<std::string> resolve_folder(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = platform::canonical(path, ec);
  if (ec) {
    // A file in the middle of the path means the folder does not exist either.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      return common::fail(error(ErrorCode::PathNotFound, fmt::format("path '{}' does not exist", path)));
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
      return common::fail(error(ErrorCode::AccessDenied, fmt::format("access denied to '{}'", path)));
    return common::fail(error(ErrorCode::Internal,
                              fmt::format("cannot resolve '{}': {}", path, platform::os_error(ec.value()).full())));
  }
  if (!fs::is_directory(canonical, ec) || ec)
    return common::fail(error(ErrorCode::PathNotFound, fmt::format("'{}' is not a directory", path)));
  return common::utf8_lossy(canonical.native());
}

}  // namespace

BrokerResult<Session*> lookup(SessionMap& sessions, std::uint64_t epoch, const Uuid& id, std::uint64_t generation) {
  auto it = sessions.find(id);
  if (it == sessions.end())
    return common::fail(error(ErrorCode::SessionNotFound, fmt::format("session {} not found", id.to_string())));
  if (generation != epoch)
    return common::fail(
        error(ErrorCode::SessionEnded, fmt::format("generation {} is stale (broker epoch {})", generation, epoch)));
  return &it->second;
}

std::shared_ptr<Broker> Broker::create(asio::any_io_executor executor, std::uint64_t epoch, std::size_t max_sessions) {
  return std::make_shared<Broker>(Key{}, std::move(executor), epoch, max_sessions);
}

Broker::Broker(Key, asio::any_io_executor executor, std::uint64_t epoch, std::size_t max_sessions)
    : executor_(executor),
      events_(common::Broadcast<BrokerEvent>::create(executor, kEventCapacity)),
      totals_(std::make_shared<Guarded<RingTotals>>()),
      epoch_(epoch),
      max_sessions_(max_sessions) {}

Broker::~Broker() = default;

BrokerResult<proto::SessionCreateResult> Broker::create(const std::vector<proto::ShellInfo>& shells,
                                                        const proto::SessionCreateReq& request) {
  std::lock_guard broker_lock(mutex_);

  std::size_t running = 0;
  for (auto& [id, session] : sessions_)
    if (!session.core->lock()->exited) ++running;
  if (running >= max_sessions_)
    return common::fail(error(ErrorCode::SessionLimitReached,
                              fmt::format("session limit reached ({} running, max {})", running, max_sessions_)));

  auto shell =
      std::find_if(shells.begin(), shells.end(), [&](const proto::ShellInfo& s) { return s.id == request.shell_id; });
  if (shell == shells.end())
    return common::fail(error(ErrorCode::ShellMissing, fmt::format("shell '{}' not found", request.shell_id)));
  if (!shell->available)
    return common::fail(error(ErrorCode::ShellMissing, fmt::format("shell '{}' is not available", request.shell_id)));

  auto folder = resolve_folder(request.project_path);
  if (!folder) return common::fail(std::move(folder).error());

  const auto rows = terminal_side(request.rows);
  const auto cols = terminal_side(request.cols);
  const auto start_as = shell->kind == proto::ShellKind::Posix ? pty::StartAs::LoginShell : pty::StartAs::Program;
  auto child = pty::PtyProcess::spawn(shell->exe_path, *folder, rows, cols, start_as);
  if (!child) return common::fail(error(ErrorCode::Internal, "failed to spawn shell: " + child.error().full()));

  const Uuid id = Uuid::new_v4();
  const std::int64_t started_at = common::now_ms();
  auto core = std::make_shared<CoreCell>(id, epoch_, *folder, request.label, *shell, started_at, rows, cols,
                                         ring_capacity_);

  auto input = pty::InputPump::start(child->writer, pty::input_thread_name(child->pid));
  if (!input) return common::fail(error(ErrorCode::Internal, "failed to spawn shell: " + input.error().full()));
  core->lock()->input = std::move(*input);
  pty::OutputReader output = std::move(child->output);
  pty::ExitReceiver exit_for_drain(child->exit);
  totals_->lock()->cores.emplace(id, core);
  Session session;
  session.core = core;
  session.pty = std::move(child->master);
  session.exit = Session::Exit{std::move(child->exit), std::move(child->tree), child->pid};
  session.rows = rows;
  session.cols = cols;
  sessions_.emplace(id, std::move(session));

  events_.send(SessionChanged{core->lock()->summary()});
  // Started only now, so the session's "running" event always comes before
  // the "exited" one of a shell that ends at once.
  asio::co_spawn(asio::make_strand(executor_),
                 drain_loop(core, totals_, events_, total_budget_, std::move(output), std::move(exit_for_drain)),
                 asio::detached);
  log::info(kTarget, "session created", {{"session", id.to_string()}, {"shell", shell->id}, {"cwd", *folder}});

  return proto::SessionCreateResult{id, epoch_, *shell, *folder, started_at};
}

std::vector<proto::SessionSummary> Broker::list() {
  std::lock_guard broker_lock(mutex_);
  std::vector<proto::SessionSummary> out;
  out.reserve(sessions_.size());
  for (auto& [id, session] : sessions_) out.push_back(session.core->lock()->summary());
  return out;
}

BrokerResult<proto::SessionEndResult> Broker::end(const Uuid& id, std::uint64_t generation) {
  std::shared_ptr<pty::InputPump> input;  // stopped after the broker lock is released
  std::lock_guard broker_lock(mutex_);
  auto found = lookup(sessions_, epoch_, id, generation);
  if (!found) return common::fail(std::move(found).error());
  Session& session = **found;

  std::optional<proto::SessionSummary> summary;
  std::vector<LivePtr> dropped;
  {
    auto s = totals_->lock();
    auto core = session.core->lock();
    if (!core->exited) {
      core->exited = true;
      input = std::move(core->input);
      core->ring.clear();
      core->tracker.release();
      settle_bytes(*s, *core);
      s->cores.erase(id);  // holds no output from now on
      dropped.swap(core->subscribers);
      summary = core->summary();
    }
  }
  dropped.clear();  // ends the subscribers' streams

  // A shell that exited by itself may have left processes running in its
  // tree; ending the session ends them too, so "terminated" holds.
  std::optional<Session::Exit> exit = std::exchange(session.exit, std::nullopt);
  const std::uint32_t pid = exit ? exit->pid : 0;
  exit.reset();
  // Nobody resizes or reads an ended session's terminal again.
  session.pty = platform::OwnedFd();

  if (summary) {
    log::info(kTarget, "session ended, process tree terminated", {{"session", id.to_string()}, {"pid", pid}});
    events_.send(SessionChanged{std::move(*summary)});
  }
  return proto::SessionEndResult{true, {}};
}

EventReceiver Broker::subscribe() {
  std::lock_guard broker_lock(mutex_);
  return events_.subscribe();
}

CorePtr Broker::session_core(const Uuid& id) {
  std::lock_guard broker_lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.core;
}

std::size_t Broker::total_bytes() const { return totals_->lock()->total_bytes; }

}  // namespace tovik::broker
