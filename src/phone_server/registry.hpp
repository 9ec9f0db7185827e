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

namespace tovik::phone_server {

inline constexpr std::string_view kStateTarget = "tovik_companion::state";

struct ConnHandle {
  common::Uuid connection_id;
  transport::WsSender sender;
  bool authenticated = true;  // false while it still proves it holds the device's key
};

// The mutex is held only while the map is read or changed; texts are queued
// after it is released.
class ConnRegistry {
 public:
  // An authenticated connection; takes the place of the connection's
  // handshake entry, if any.
  void add(const common::Uuid& device_id, const common::Uuid& connection_id, transport::WsSender sender);
  // A connection that has asked to prove it holds the device's key: sent no
  // events, but closed by close_device like the others, so that revoking
  // the device also ends a login under way.
  void add_handshake(const common::Uuid& device_id, const common::Uuid& connection_id, transport::WsSender sender);
  void remove(const common::Uuid& connection_id);
  // The authenticated connections.
  std::vector<std::pair<common::Uuid, transport::WsSender>> snapshot() const;

  // Queues the text on every connection without waiting; with a key it
  // replaces an unsent text of the same key. A connection whose queue is
  // full of control messages has stopped reading: it is dropped rather than
  // allowed to hold up everyone's events.
  void broadcast_text(const std::string& text, const std::string& key = {}) const;
  // The same for the connections of one device; closed ones are skipped.
  void send_to_device(const common::Uuid& device_id, const std::string& text) const;
  // Asks each of the device's connections to close, those still in their
  // login included; they stay registered until their handlers end and
  // call remove.
  void close_device(const common::Uuid& device_id) const;

 private:
  std::vector<transport::WsSender> senders_of(const common::Uuid& device_id, bool logging_in_too) const;
  void remove_locked(const common::Uuid& connection_id);

  mutable std::mutex mutex_;
  std::unordered_map<common::Uuid, std::vector<ConnHandle>> devices_;
};

}  // namespace tovik::phone_server
