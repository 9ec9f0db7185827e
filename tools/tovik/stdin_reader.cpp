#include "tovik/stdin_reader.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/terminal.hpp"
#include "platform/thread.hpp"

namespace tovik::cli {

namespace asio = boost::asio;

common::Res<std::shared_ptr<StdinReader>> StdinReader::start(asio::any_io_executor executor, Deliver deliver) {
  if (platform::stdin_is_terminal()) {
    auto reader = std::make_shared<StdinReader>();
    if (start_on_loop(executor, reader, deliver)) return reader;
  }
  return start_thread(std::move(deliver));
}

bool StdinReader::start_on_loop(const asio::any_io_executor& executor, const std::shared_ptr<StdinReader>& reader,
                                const Deliver& deliver) {
  auto fd = platform::stdin_watch_fd();
  if (!fd) return false;
  auto watch = std::make_shared<asio::posix::stream_descriptor>(executor, fd->release());
  reader->taken_on_loop_.emplace(executor);
  asio::co_spawn(
      executor,
      [watch, reader, deliver]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
          boost::system::error_code ec;
          co_await watch->async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
          auto n = ec ? common::Res<std::optional<std::size_t>>(std::size_t{0}) : platform::read_stdin_now(buffer);
          if (n && !*n) continue;  // woken with nothing there
          common::Bytes chunk;
          if (n && **n > 0) chunk.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**n));
          const bool end = chunk.empty();
          deliver(std::move(chunk));
          if (end) co_return;
          if (!co_await reader->taken_on_loop_->wait()) co_return;
        }
      },
      asio::detached);
  return true;
}

common::Res<std::shared_ptr<StdinReader>> StdinReader::start_thread(Deliver deliver) {
  auto reader = std::make_shared<StdinReader>();
  auto started = platform::spawn_thread("tovik-stdin", [reader, deliver = std::move(deliver)] {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      auto n = platform::read_stdin(buffer);
      common::Bytes chunk;
      if (n && *n > 0) chunk.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      const bool end = chunk.empty();
      {
        std::lock_guard lock(reader->mutex_);
        reader->waiting_ = true;
      }
      deliver(std::move(chunk));
      if (end) return;
      reader->wait_taken();
    }
  });
  if (!started) return common::fail(std::move(started).error());
  return reader;
}

void StdinReader::taken() {
  if (taken_on_loop_) {
    taken_on_loop_->notify();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    waiting_ = false;
  }
  changed_.notify_one();
}

void StdinReader::wait_taken() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !waiting_; });
}

}  // namespace tovik::cli
