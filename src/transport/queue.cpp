#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "transport/conn.hpp"

namespace tovik::transport {

namespace log = common::log;

class OutQueue::Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the waiting coroutine on its own executor; never inline.
  virtual void complete(bool granted) = 0;
  // Resumes it before returning when the caller's thread may run its
  // executor now (a runtime thread, the strand free), else like complete().
  virtual void complete_here(bool granted) = 0;
};

namespace {

template <class Handler>
class HandlerWaiter final : public OutQueue::Waiter {
 public:
  HandlerWaiter(Handler handler, const asio::any_io_executor& fallback)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler_, fallback)),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(bool granted) override {
    auto work = std::move(work_);
    asio::post(work, [handler = std::move(handler_), granted]() mutable { std::move(handler)(granted); });
  }

  void complete_here(bool granted) override {
    auto work = std::move(work_);
    asio::dispatch(work, [handler = std::move(handler_), granted]() mutable { std::move(handler)(granted); });
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;
};

template <class Handler>
std::unique_ptr<OutQueue::Waiter> make_waiter(Handler&& handler, const asio::any_io_executor& fallback) {
  return std::make_unique<HandlerWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler), fallback);
}

common::Error closed_error() { return common::Error(std::string(kConnectionClosed)); }

bool holds_slot(const OutMsg& msg) { return !std::holds_alternative<OutMsg::Close>(msg.item); }

}  // namespace

std::shared_ptr<OutQueue> OutQueue::create(asio::any_io_executor executor) {
  return std::shared_ptr<OutQueue>(new OutQueue(std::move(executor)));
}

OutQueue::OutQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}

OutQueue::~OutQueue() = default;

asio::awaitable<bool> OutQueue::acquire_slot(Line& line) {
  auto initiate = [this, &line](auto handler) {
    std::unique_lock lock(mu_);
    if (slots_closed_ || line.free > 0) {
      const bool granted = !slots_closed_;
      if (granted) --line.free;
      lock.unlock();
      make_waiter(std::move(handler), executor_)->complete(granted);
      return;
    }
    line.waiters.push_back(make_waiter(std::move(handler), executor_));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate, asio::use_awaitable);
}

std::unique_ptr<OutQueue::Waiter> OutQueue::release_slot_locked(Line& line) {
  // A waiting producer inherits the slot directly, so a free slot never
  // coexists with waiters and nobody can jump the line.
  if (!line.waiters.empty()) {
    auto next = std::move(line.waiters.front());
    line.waiters.pop_front();
    return next;
  }
  ++line.free;
  return nullptr;
}

OutQueue::Line& OutQueue::line_of(const OutMsg& msg) {
  return std::holds_alternative<OutMsg::Control>(msg.item) ? control_ : binary_;
}

common::Res<void> OutQueue::append_with_slot(OutMsg msg) {
  std::unique_ptr<Waiter> wake;
  std::unique_ptr<Waiter> heir;
  bool appended = false;
  {
    std::lock_guard lock(mu_);
    if (alive()) {
      items_.push_back(std::move(msg));
      wake = std::move(writer_waiter_);
      appended = true;
    } else {
      heir = release_slot_locked(line_of(msg));
    }
  }
  if (heir) heir->complete(true);
  if (wake) wake->complete(true);
  if (!appended) return common::fail(closed_error());
  return {};
}

asio::awaitable<common::Res<void>> OutQueue::push_control(std::string text) {
  auto self = shared_from_this();
  {
    std::unique_lock lock(mu_);
    if (slots_closed_) co_return common::fail(closed_error());
    if (control_.free > 0) {
      --control_.free;
      items_.push_back(OutMsg{OutMsg::Control{std::move(text), {}}});
      auto wake = std::move(writer_waiter_);
      lock.unlock();
      if (wake) wake->complete(true);
      co_return common::Res<void>{};
    }
  }
  if (!co_await acquire_slot(control_)) co_return common::fail(closed_error());
  co_return append_with_slot(OutMsg{OutMsg::Control{std::move(text), {}}});
}

common::Res<bool> OutQueue::try_push_control(std::string text, std::string key) {
  std::unique_ptr<Waiter> wake;
  {
    std::lock_guard lock(mu_);
    if (slots_closed_) return common::fail(closed_error());
    if (!key.empty()) {
      for (auto& item : items_) {
        auto* queued = std::get_if<OutMsg::Control>(&item.item);
        if (queued == nullptr || queued->key != key) continue;
        queued->text = std::move(text);
        return true;
      }
    }
    if (control_.free == 0) return false;
    --control_.free;
    items_.push_back(OutMsg{OutMsg::Control{std::move(text), std::move(key)}});
    wake = std::move(writer_waiter_);
  }
  if (wake) wake->complete(true);
  return true;
}

void OutQueue::abort() {
  shutdown();
  if (abort_hook_) abort_hook_();
}

bool OutQueue::drop_oldest_binary_locked() {
  // The oldest droppable frame gives its slot to the new one; the order of
  // everything else stays as it was.
  auto oldest = std::find_if(items_.begin(), items_.end(), [](const OutMsg& m) {
    const auto* binary = std::get_if<OutMsg::Binary>(&m.item);
    return binary != nullptr && !binary->in_turn;
  });
  if (oldest == items_.end()) return false;
  items_.erase(oldest);
  return true;
}

bool OutQueue::try_binary_locked(common::Bytes& bytes, std::unique_ptr<Waiter>& wake) {
  if (binary_.free > 0) {
    --binary_.free;
  } else if (!drop_oldest_binary_locked()) {
    return false;
  }
  items_.push_back(OutMsg{OutMsg::Binary{std::move(bytes)}});
  wake = std::move(writer_waiter_);
  return true;
}

common::Res<bool> OutQueue::try_send_binary(common::Bytes bytes) {
  // Output reaches an idle writer on this thread instead of waking another
  // runtime thread for it: an echo comes back sooner, and streaming output
  // costs a hand-over less per frame.
  std::unique_ptr<Waiter> wake;
  {
    std::lock_guard lock(mu_);
    if (!alive() || slots_closed_) return common::fail(closed_error());
    if (!try_binary_locked(bytes, wake)) return false;
  }
  if (wake) wake->complete_here(true);
  return true;
}

asio::awaitable<common::Res<void>> OutQueue::send_binary(common::Bytes bytes) {
  auto self = shared_from_this();
  {
    std::unique_ptr<Waiter> wake;
    std::unique_lock lock(mu_);
    if (!alive() || slots_closed_) co_return common::fail(closed_error());
    if (try_binary_locked(bytes, wake)) {
      lock.unlock();
      if (wake) wake->complete(true);
      co_return common::Res<void>{};
    }
  }
  // Every slot holds a frame in turn: nothing to sacrifice, so wait like one.
  if (!co_await acquire_slot(binary_)) co_return common::fail(closed_error());
  co_return append_with_slot(OutMsg{OutMsg::Binary{std::move(bytes)}});
}

asio::awaitable<common::Res<void>> OutQueue::send_binary_in_turn(common::Bytes bytes) {
  auto self = shared_from_this();
  if (!co_await acquire_slot(binary_)) co_return common::fail(closed_error());
  co_return append_with_slot(OutMsg{OutMsg::Binary{std::move(bytes), true}});
}

void OutQueue::push_close() {
  std::unique_ptr<Waiter> wake;
  {
    std::lock_guard lock(mu_);
    // The writer stops at the first Close, so one is enough.
    if (!alive() || close_queued_) return;
    close_queued_ = true;
    items_.push_back(OutMsg{OutMsg::Close{}});
    wake = std::move(writer_waiter_);
  }
  if (wake) wake->complete(true);
}

void OutQueue::shutdown() {
  std::deque<std::unique_ptr<Waiter>> producers;
  std::unique_ptr<Waiter> writer;
  std::deque<OutMsg> discarded;
  {
    std::lock_guard lock(mu_);
    alive_.store(false, std::memory_order_release);
    slots_closed_ = true;
    producers.swap(control_.waiters);
    for (auto& w : binary_.waiters) producers.push_back(std::move(w));
    binary_.waiters.clear();
    writer = std::move(writer_waiter_);
    discarded.swap(items_);
  }
  for (auto& p : producers) p->complete(false);
  if (writer) writer->complete(true);
}

asio::awaitable<void> OutQueue::wait_for_item() {
  auto initiate = [this](auto handler) {
    std::unique_lock lock(mu_);
    if (!items_.empty() || !alive()) {
      lock.unlock();
      make_waiter(std::move(handler), executor_)->complete(true);
      return;
    }
    writer_waiter_ = make_waiter(std::move(handler), executor_);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate, asio::use_awaitable);
}

asio::awaitable<std::optional<OutMsg>> OutQueue::take() {
  auto self = shared_from_this();
  for (;;) {
    std::optional<OutMsg> head;
    std::unique_ptr<Waiter> heir;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        head = std::move(items_.front());
        items_.pop_front();
        if (holds_slot(*head)) heir = release_slot_locked(line_of(*head));
      } else if (!alive()) {
        co_return std::nullopt;
      }
    }
    if (heir) heir->complete(true);
    if (head) co_return head;
    co_await wait_for_item();
  }
}

std::size_t OutQueue::len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

asio::awaitable<common::Res<void>> WsSender::push_control(std::string text) const {
  auto queue = queue_;  // the handle may go away while this waits
  co_return co_await queue->push_control(std::move(text));
}

asio::awaitable<common::Res<void>> WsSender::send_binary(common::Bytes bytes) const {
  auto queue = queue_;
  co_return co_await queue->send_binary(std::move(bytes));
}

asio::awaitable<common::Res<void>> WsSender::send_binary_in_turn(common::Bytes bytes) const {
  auto queue = queue_;
  co_return co_await queue->send_binary_in_turn(std::move(bytes));
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const auto port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::pair<std::string, std::string> extract_id_type(std::string_view text) {
  auto response = proto::Response::for_undecodable(text, proto::ProtoError{});
  constexpr std::string_view kSuffix = ".response";
  std::string type = std::move(response.type);
  type.resize(type.size() - kSuffix.size());
  return {std::move(response.id), std::move(type)};
}

asio::awaitable<void> report_bad_message(OutQueue& queue, std::string_view peer, std::string_view text,
                                         const proto::ProtoError& error) {
  const auto response = proto::Response::for_undecodable(text, error);
  log::debug(kConnTarget, "rejecting bad control message",
             {{"peer", peer}, {"id", response.id}, {"error", error.display()}});
  auto pushed = co_await queue.push_control(response.encode());
  if (!pushed)
    log::debug(kConnTarget, "failed to report bad control message", {{"peer", peer}, {"error", pushed.error().full()}});
}

}  // namespace tovik::transport
