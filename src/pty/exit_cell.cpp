#include "pty/exit_cell.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "pty/waker.hpp"

namespace tovik::pty {
namespace detail {

struct ExitState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ExitCode> value;
  std::uint64_t version = 0;  // counts writes; receivers remember the last one they took
  bool writer_gone = false;
  std::size_t receivers = 0;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, WakerPtr> wakers;

  // Removes the waker of receiver `id`, for the caller to retire once
  // the lock is released.
  WakerPtr take_waker(std::uint64_t id) {
    auto it = wakers.find(id);
    if (it == wakers.end()) return nullptr;
    WakerPtr taken = std::move(it->second);
    wakers.erase(it);
    return taken;
  }

  std::vector<WakerPtr> all_wakers() const {
    std::vector<WakerPtr> out;
    for (const auto& [id, w] : wakers) out.push_back(w);
    return out;
  }
};

}  // namespace detail

namespace {

void wake_all(const std::vector<WakerPtr>& wakers) {
  for (const auto& w : wakers)
    if (w) (*w)();
}

}  // namespace

ExitSender& ExitSender::operator=(ExitSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ExitSender::~ExitSender() { close(); }

void ExitSender::close() {
  if (!state_) return;
  std::vector<WakerPtr> wakers;
  {
    std::lock_guard lock(state_->mutex);
    state_->writer_gone = true;
    wakers = state_->all_wakers();
  }
  state_->changed.notify_all();
  wake_all(wakers);
  state_.reset();
}

std::size_t ExitSender::receiver_count() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

bool ExitSender::send(ExitCode code) {
  if (!state_) return false;
  std::vector<WakerPtr> wakers;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->value = code;
    ++state_->version;
    wakers = state_->all_wakers();
  }
  state_->changed.notify_all();
  wake_all(wakers);
  return true;
}

ExitReceiver::ExitReceiver(std::shared_ptr<detail::ExitState> state) : state_(std::move(state)) { attach(); }

ExitReceiver::ExitReceiver(const ExitReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }

ExitReceiver& ExitReceiver::operator=(const ExitReceiver& other) {
  if (this != &other) {
    detach();
    state_ = other.state_;
    seen_ = other.seen_;
    attach();
  }
  return *this;
}

ExitReceiver::ExitReceiver(ExitReceiver&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)), seen_(other.seen_) {}

ExitReceiver& ExitReceiver::operator=(ExitReceiver&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
    seen_ = other.seen_;
  }
  return *this;
}

ExitReceiver::~ExitReceiver() { detach(); }

void ExitReceiver::attach() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  id_ = state_->next_id++;
}

void ExitReceiver::detach() {
  if (!state_) return;
  WakerPtr replaced;
  {
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    replaced = state_->take_waker(id_);
  }
  if (replaced) replaced->retire();
  state_.reset();
}

std::optional<ExitCode> ExitReceiver::value() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool ExitReceiver::has_changed() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->version != seen_;
}

bool ExitReceiver::writer_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->writer_gone;
}

ExitWait ExitReceiver::changed() {
  if (!state_) return ExitWait::Closed;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->version != seen_ || state_->writer_gone; });
  if (state_->version == seen_) return ExitWait::Closed;
  seen_ = state_->version;
  return ExitWait::Changed;
}

ExitWait ExitReceiver::changed_for(std::chrono::milliseconds timeout) {
  if (!state_) return ExitWait::Closed;
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->version != seen_ || state_->writer_gone; }))
    return ExitWait::TimedOut;
  if (state_->version == seen_) return ExitWait::Closed;
  seen_ = state_->version;
  return ExitWait::Changed;
}

void ExitReceiver::set_waker(std::function<void()> waker) {
  if (!state_) return;
  WakerPtr installed;
  WakerPtr replaced;
  bool pending = false;
  {
    std::lock_guard lock(state_->mutex);
    replaced = state_->take_waker(id_);
    if (waker) {
      installed = std::make_shared<Waker>(std::move(waker));
      state_->wakers[id_] = installed;
    }
    pending = state_->version != seen_ || state_->writer_gone;
  }
  if (replaced) replaced->retire();
  if (pending && installed) (*installed)();
}

std::pair<ExitSender, ExitReceiver> make_exit_cell() {
  auto state = std::make_shared<detail::ExitState>();
  return {ExitSender(state), ExitReceiver(state)};
}

}  // namespace tovik::pty
