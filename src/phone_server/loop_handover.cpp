#include "phone_server/loop_handover.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include "platform/thread.hpp"

namespace tovik::phone_server {

struct LoopHandover::State {
  explicit State(boost::asio::any_io_executor executor) : runtime(std::move(executor)) {}

  boost::asio::any_io_executor runtime;
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  bool stopping = false;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return requested || stopping; });
      if (stopping) return;
      requested = false;
      // Under the lock, so that no post starts once the owner has stopped us.
      boost::asio::post(runtime, [] {});
    }
  }
};

common::Res<std::shared_ptr<LoopHandover>> LoopHandover::start(boost::asio::any_io_executor runtime) {
  auto state = std::make_shared<State>(std::move(runtime));
  if (auto spawned = platform::spawn_thread("tovik-rt-wake", [state] { state->run(); }); !spawned)
    return common::fail(std::move(spawned).error().context("spawn runtime hand-over thread"));
  return std::shared_ptr<LoopHandover>(new LoopHandover(std::move(state)));
}

LoopHandover::~LoopHandover() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_one();
}

void LoopHandover::request() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->requested) return;
    state_->requested = true;
  }
  state_->changed.notify_one();
}

}  // namespace tovik::phone_server
