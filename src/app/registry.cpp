#include "app/registry.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace tovik::app {

void ConnRegistry::add(const common::Uuid& device_id, const common::Uuid& connection_id, transport::WsSender sender) {
  std::lock_guard lock(mutex_);
  devices_[device_id].push_back(ConnHandle{connection_id, std::move(sender)});
}

void ConnRegistry::remove(const common::Uuid& connection_id) {
  std::lock_guard lock(mutex_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    auto& handles = it->second;
    const auto before = handles.size();
    std::erase_if(handles, [&](const ConnHandle& h) { return h.connection_id == connection_id; });
    if (handles.size() == before) continue;
    if (handles.empty()) devices_.erase(it);
    return;
  }
}

std::vector<std::pair<common::Uuid, transport::WsSender>> ConnRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<common::Uuid, transport::WsSender>> out;
  for (const auto& [device, handles] : devices_)
    for (const auto& h : handles) out.emplace_back(device, h.sender);
  return out;
}

std::vector<transport::WsSender> ConnRegistry::senders_of(const common::Uuid& device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<transport::WsSender> out;
  if (auto it = devices_.find(device_id); it != devices_.end())
    for (const auto& h : it->second) out.push_back(h.sender);
  return out;
}

boost::asio::awaitable<void> ConnRegistry::broadcast_text(std::string text) const {
  std::size_t dead = 0;
  for (const auto& [device, sender] : snapshot())
    if (!co_await sender.push_control(text)) ++dead;
  if (dead != 0) common::log::debug(kStateTarget, "broadcast skipped dead connections", {{"count", dead}});
}

boost::asio::awaitable<void> ConnRegistry::send_to_device(common::Uuid device_id, std::string text) const {
  for (const auto& sender : senders_of(device_id)) (void)co_await sender.push_control(text);
}

void ConnRegistry::close_device(const common::Uuid& device_id) const {
  for (const auto& sender : senders_of(device_id)) sender.close();
}

}  // namespace tovik::app
