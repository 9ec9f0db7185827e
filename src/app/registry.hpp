#pragma once
// The live authenticated connections per device, so events can reach every
// device or one device, and a revoked device can be disconnected.

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "transport/conn.hpp"

namespace tovik::app {

inline constexpr std::string_view kStateTarget = "tovik_companion::state";

struct ConnHandle {
  common::Uuid connection_id;
  transport::WsSender sender;
};

// The mutex is held only while the map is read or changed; texts are queued
// after it is released.
class ConnRegistry {
 public:
  void add(const common::Uuid& device_id, const common::Uuid& connection_id, transport::WsSender sender);
  void remove(const common::Uuid& connection_id);
  std::vector<std::pair<common::Uuid, transport::WsSender>> snapshot() const;

  // Queues the text on every connection without waiting; with a key it
  // replaces an unsent text of the same key. A connection whose queue is
  // full of control messages has stopped reading: it is dropped rather than
  // allowed to hold up everyone's events.
  void broadcast_text(const std::string& text, const std::string& key = {}) const;
  // The same for the connections of one device; closed ones are skipped.
  void send_to_device(const common::Uuid& device_id, const std::string& text) const;
  // Asks each of the device's connections to close; they stay registered
  // until their handlers end and call remove.
  void close_device(const common::Uuid& device_id) const;

 private:
  std::vector<transport::WsSender> senders_of(const common::Uuid& device_id) const;

  mutable std::mutex mutex_;
  std::unordered_map<common::Uuid, std::vector<ConnHandle>> devices_;
};

}  // namespace tovik::app
