#pragma once
// Standard input for attached mode. Keys typed into a terminal are read on
// the event loop, which waits for the terminal to become readable and then
// takes what is there, so no hand-over between threads delays a keystroke;
// it waits on the terminal opened anew, so standard input and output stay
// blocking. Other input (a pipe, a file) is read by a thread of its own with
// plain blocking reads: an Asio descriptor reading it would make it
// non-blocking, and with it standard output when they share a file. One
// chunk at a time either way: the next read waits until the last chunk was
// taken, so input held back during a reconnection stays bounded.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "common/channels.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"

namespace tovik::cli {

class StdinReader {
 public:
  // Called with each chunk (on the loop or on the reader thread); empty at the end of input.
  using Deliver = std::function<void(common::Bytes)>;

  // Reads on `executor`'s loop when standard input is a terminal, else
  // starts the thread "tovik-stdin". Neither is waited for: a read may be
  // pending when the command is done, and ends with the process.
  static common::Res<std::shared_ptr<StdinReader>> start(boost::asio::any_io_executor executor, Deliver deliver);
  // The last chunk was taken: the next one may be read. On the loop's thread.
  void taken();

 private:
  static common::Res<std::shared_ptr<StdinReader>> start_thread(Deliver deliver);
  static bool start_on_loop(const boost::asio::any_io_executor& executor, const std::shared_ptr<StdinReader>& reader,
                            const Deliver& deliver);
  void wait_taken();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;  // a chunk was delivered and not taken yet
  std::optional<common::AsyncSignal> taken_on_loop_;  // set when reading on the loop
};

}  // namespace tovik::cli
