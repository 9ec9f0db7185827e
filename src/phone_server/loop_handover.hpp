#pragma once
// The runtime's workers do not hand its event loop to each other on every
// event (main.cpp), so a handler that blocks its thread (a store write, a
// process start) would hold up every other connection's events. Before such
// work a task asks for a hand-over: a thread outside the runtime posts to
// it, which is what wakes an idle worker to take the loop meanwhile.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"

namespace tovik::phone_server {

class LoopHandover {
 public:
  // Starts the thread that posts to `runtime` on request.
  static common::Res<std::shared_ptr<LoopHandover>> start(boost::asio::any_io_executor runtime);
  ~LoopHandover();
  LoopHandover(const LoopHandover&) = delete;
  LoopHandover& operator=(const LoopHandover&) = delete;

  // Never blocks; requests made before the thread gets to them count once.
  void request();

 private:
  struct State;
  explicit LoopHandover(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tovik::phone_server
