#pragma once
// `tovik attach`: this terminal works in a session until the user detaches
// or the session exits, reconnecting by itself after network losses.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tovik/args.hpp"
#include "tovik/connect.hpp"

namespace tovik::cli {

// The exit code on success: 0 after detaching, the session's exit status
// once it exited.
asio::awaitable<Out<int>> run_attach(asio::any_io_executor executor, const Invocation& inv, const PcStore& store);

// Which terminal modes a stream of output leaves switched on, so that
// detaching can switch them off again. Sequences split across chunks are
// missed; that costs at most a mode left on.
class ModeWatch {
 public:
  void feed(std::string_view output);
  void set(bool alt_screen, bool bracketed_paste, bool app_cursor_keys, bool cursor_visible);
  // The sequences that put the local terminal back into its usual state.
  std::string reset() const;

 private:
  bool alt_screen_ = false;
  bool bracketed_paste_ = false;
  bool app_cursor_keys_ = false;
  bool cursor_hidden_ = false;
};

}  // namespace tovik::cli
