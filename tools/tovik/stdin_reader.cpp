#include "tovik/stdin_reader.hpp"

#include <array>

#include "platform/terminal.hpp"
#include "platform/thread.hpp"

namespace tovik::cli {

common::Res<std::shared_ptr<StdinReader>> StdinReader::start(Deliver deliver) {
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
