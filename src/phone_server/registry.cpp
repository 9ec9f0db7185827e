#include "phone_server/registry.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace tovik::phone_server {

void ConnRegistry::add(const common::Uuid& device_id, const common::Uuid& connection_id, transport::WsSender sender) {
  std::lock_guard lock(mutex_);
  remove_locked(connection_id);
  devices_[device_id].push_back(ConnHandle{connection_id, std::move(sender), true});
}

void ConnRegistry::add_handshake(const common::Uuid& device_id, const common::Uuid& connection_id,
                                 transport::WsSender sender) {
  std::lock_guard lock(mutex_);
  remove_locked(connection_id);  // a second hello may name another device
  devices_[device_id].push_back(ConnHandle{connection_id, std::move(sender), false});
}

void ConnRegistry::remove(const common::Uuid& connection_id) {
  std::lock_guard lock(mutex_);
  remove_locked(connection_id);
}

void ConnRegistry::remove_locked(const common::Uuid& connection_id) {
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
    for (const auto& h : handles)
      if (h.authenticated) out.emplace_back(device, h.sender);
  return out;
}

std::vector<transport::WsSender> ConnRegistry::senders_of(const common::Uuid& device_id, bool logging_in_too) const {
  std::lock_guard lock(mutex_);
  std::vector<transport::WsSender> out;
  if (auto it = devices_.find(device_id); it != devices_.end())
    for (const auto& h : it->second)
      if (h.authenticated || logging_in_too) out.push_back(h.sender);
  return out;
}

namespace {

// False when the connection is closed or was dropped for not reading.
bool offer(const common::Uuid& device_id, const transport::WsSender& sender, const std::string& text,
           const std::string& key = {}) {
  auto queued = sender.try_push_control(text, key);
  if (!queued) return false;
  if (*queued) return true;
  common::log::warn(kStateTarget, "connection stopped reading its events; dropping it",
                    {{"device_id", device_id.to_string()}});
  sender.abort();
  return false;
}

}  // namespace

void ConnRegistry::broadcast_text(const std::string& text, const std::string& key) const {
  std::size_t skipped = 0;
  for (const auto& [device, sender] : snapshot())
    if (!offer(device, sender, text, key)) ++skipped;
  if (skipped != 0) common::log::debug(kStateTarget, "broadcast skipped dead connections", {{"count", skipped}});
}

void ConnRegistry::send_to_device(const common::Uuid& device_id, const std::string& text) const {
  for (const auto& sender : senders_of(device_id, false)) (void)offer(device_id, sender, text);
}

void ConnRegistry::close_device(const common::Uuid& device_id) const {
  for (const auto& sender : senders_of(device_id, true)) sender.close();
}

}  // namespace tovik::phone_server
