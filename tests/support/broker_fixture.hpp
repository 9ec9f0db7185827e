#pragma once
// A small runtime for broker tests: two worker threads, bounded runs of
// coroutines on it, and captured log records.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/proc_view.hpp"
#include "support/temp_folder.hpp"
#include "broker/broker.hpp"
#include "common/log.hpp"
#include "common/encoding.hpp"
#include "common/time.hpp"
#include "shells/detect.hpp"

namespace tovik::broker::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The operators below merge a task's own variant result into theirs; a box keeps it whole.
template <class T>
struct Boxed {
  T value;
};
template <class T>
asio::awaitable<Boxed<T>> boxed(asio::awaitable<T> task) {
  T value = co_await std::move(task);
  co_return Boxed<T>{std::move(value)};
}

// `task`, or nothing when `limit` passes first (the task is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto done = co_await (boxed(std::move(task)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 0) co_return std::optional<T>(std::move(std::get<0>(done).value));
  co_return std::nullopt;
}

// Declare it before anything that runs on it: at the end of the test it
// waits (bounded) for the remaining tasks, such as drain tasks, to finish.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    guard_.reset();
    if (!test_support::eventually([this] { return io_.stopped(); }, 10s)) io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `task`; its result arrives through the future.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  // Runs `task` and waits for it; nothing when `limit` passes first.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit = 5s) {
    return spawn(within(std::move(task), limit)).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline std::string text_of(const pty::Chunk& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline pty::Chunk chunk_of(std::string_view text) { return pty::Chunk(text.begin(), text.end()); }

inline std::string text_of(const std::vector<NumberedChunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += text_of(c.bytes);
  return out;
}

// Every item until the stream ends.
inline asio::awaitable<std::vector<NumberedChunk>> collect(LiveReceiver& live) {
  std::vector<NumberedChunk> out;
  while (auto item = co_await live.recv()) out.push_back(std::move(*item));
  co_return out;
}

// Items until their text holds `needle` or the stream ends; the text seen.
inline asio::awaitable<std::string> read_until(LiveReceiver& live, std::string needle) {
  std::string seen;
  while (seen.find(needle) == std::string::npos) {
    auto item = co_await live.recv();
    if (!item) break;
    seen += text_of(item->bytes);
  }
  co_return seen;
}

inline proto::ShellInfo posix_shell(const std::string& id, const std::string& exe, bool available = true) {
  return shells::shell_info(id, id, exe, "test", available, proto::ShellKind::Posix);
}

inline proto::SessionCreateReq create_request(const std::string& shell_id, const std::string& path,
                                              std::uint16_t rows = 24, std::uint16_t cols = 80) {
  proto::SessionCreateReq r;
  r.project_path = path;
  r.shell_id = shell_id;
  r.rows = rows;
  r.cols = cols;
  return r;
}

inline proto::SessionAttachReq attach_request(const Uuid& id, std::uint64_t generation, std::uint64_t last_ack,
                                              bool state_valid, bool want_lease, std::uint16_t rows = 24,
                                              std::uint16_t cols = 80) {
  proto::SessionAttachReq r;
  r.session_id = id;
  r.generation = generation;
  r.last_ack_seq = last_ack;
  r.client_state_valid = state_valid;
  r.want_input_lease = want_lease;
  r.rows = rows;
  r.cols = cols;
  return r;
}

// Records that reach the default logger, as "target: message fields".
class CapturedLog {
 public:
  explicit CapturedLog(spdlog::level::level_enum level = spdlog::level::info)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)), old_level_(spdlog::default_logger()->level()) {
    sink_->set_pattern("%v");
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(level);
    common::log::set_filter(*common::log::Filter::parse("trace"));  // the logger's level decides
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() {
    common::log::set_filter(common::log::Filter::info());
    spdlog::default_logger()->set_level(old_level_);
    spdlog::default_logger()->sinks().pop_back();
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }
  // Lines that start with `prefix`.
  std::vector<std::string> matching(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace tovik::broker::testing
