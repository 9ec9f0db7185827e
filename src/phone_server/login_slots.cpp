#include "phone_server/login_slots.hpp"

#include "phone_server/state.hpp"
#include "common/log.hpp"

namespace tovik::phone_server {

LogLimiter::Admitted LogLimiter::admit(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Windows long over tell nothing more; dropping them bounds the map by
  // the keys seen within about one window.
  if (windows_.size() > 1024)
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= 2 * window_; });
  auto [it, fresh] = windows_.try_emplace(key, Window{now, 0});
  Window& w = it->second;
  Admitted admitted;
  if (!fresh && now - w.start >= window_) {
    admitted.held_back_before = w.seen > burst_ ? w.seen - burst_ : 0;
    w = Window{now, 0};
  }
  ++w.seen;
  admitted.log = w.seen <= burst_;
  admitted.first_held_back = w.seen == burst_ + 1;
  return admitted;
}

std::shared_ptr<LoginSlots> LoginSlots::create(std::size_t per_address, std::size_t total) {
  return std::shared_ptr<LoginSlots>(new LoginSlots(per_address, total));
}

LoginSlots::Ticket& LoginSlots::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    address_ = std::move(other.address_);
  }
  return *this;
}

void LoginSlots::Ticket::release() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->give_back(address_);
}

std::optional<LoginSlots::Ticket> LoginSlots::take(const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    auto& mine = by_address_[address];
    if (mine < per_address_ && used_ < total_) {
      ++mine;
      ++used_;
      return Ticket(shared_from_this(), address);
    }
    if (mine == 0) by_address_.erase(address);
  }
  if (const auto admitted = refusals_.admit(address); admitted.log)
    common::log::warn(kServerTarget, "too many connections that have not authenticated; closing new ones",
                      {{"peer", address},
                       {"per_address_limit", per_address_},
                       {"total_limit", total_},
                       {"refused_unlogged", admitted.held_back_before}});
  return std::nullopt;
}

void LoginSlots::give_back(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  if (--it->second == 0) by_address_.erase(it);
  --used_;
}

std::size_t LoginSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace tovik::phone_server
