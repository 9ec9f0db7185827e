#pragma once
// Standard input for attached mode, read by a thread of its own with plain
// blocking reads: an Asio descriptor would make the terminal non-blocking,
// and with it standard output, which shares the terminal. One chunk at a
// time: the next read waits until the last chunk was taken, so input held
// back during a reconnection stays bounded.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/encoding.hpp"
#include "common/error.hpp"

namespace tovik::cli {

class StdinReader {
 public:
  // Called on the reader thread with each chunk; empty at the end of input.
  using Deliver = std::function<void(common::Bytes)>;

  // Starts the thread "tovik-stdin". It is never joined: it may sit in a
  // read when the command is done, and ends with the process.
  static common::Res<std::shared_ptr<StdinReader>> start(Deliver deliver);
  // The last chunk was taken: the thread may read the next one.
  void taken();

 private:
  void wait_taken();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;  // a chunk was delivered and not taken yet
};

}  // namespace tovik::cli
