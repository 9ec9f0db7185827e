#pragma once
// The one application-wide object held by the connection service, the router
// and the tray: long-lived services, host facts gathered at start-up, the
// pause flag and the channels to the user interface.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "phone_server/login_slots.hpp"
#include "phone_server/loop_handover.hpp"
#include "phone_server/memory_return.hpp"
#include "phone_server/registry.hpp"
#include "phone_server/router.hpp"
#include "common/channels.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"
#include "proto/envelope.hpp"
#include "proto/messages.hpp"

namespace tovik::broker {
class Broker;
}
namespace tovik::folders {
class FolderService;
}
namespace tovik::pairing {
class PairingManager;
}
namespace tovik::store {
class Store;
}

namespace tovik::phone_server {

inline constexpr std::string_view kVersion = "0.1.8";
inline constexpr std::string_view kServerTarget = "tovik_companion::server";

// Asks the tray to show the approval dialog for one pairing request.
struct PairingPrompt {
  common::Uuid pending_id;
  std::string device_name;
  std::string phrase;
  std::int64_t expires_at = 0;  // wall-clock ms; the question closes then
  std::string device_key{};     // fingerprints (proto::key_fingerprint) of the key that asks
  std::string pc_key{};         // and of this PC's
  std::string offer_token{};    // the offer it answered (PairingOffer::token)
};

// A request to rebuild the tray menu.
struct Nudge {};

struct Shared {
  // Host facts, read once at start-up.
  std::vector<proto::ShellInfo> shells;
  std::string os_version;
  std::string computer_name;
  std::string account_context;
  common::Bytes pc_spki;                    // DER SubjectPublicKeyInfo of the PC identity
  std::array<std::uint8_t, 32> pc_pin{};    // its SHA-256
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint64_t max_sessions = 0;

  std::shared_ptr<store::Store> store;
  std::shared_ptr<pairing::PairingManager> pairing;
  // Synchronised inside: each call takes the broker lock for its duration.
  std::shared_ptr<broker::Broker> broker;
  ConnRegistry registry;
  // Connections that have not authenticated yet.
  std::shared_ptr<LoginSlots> login_slots = LoginSlots::create();
  // Authentication warnings per remote address: 5 a minute, then a summary.
  LogLimiter auth_warnings{5, std::chrono::minutes(1)};
  // The request router's rows and idempotency records.
  std::unique_ptr<RequestTable> requests;
  std::shared_ptr<IdempotencyRecords> records;

  std::optional<common::UnboundedQueue<PairingPrompt>::Sender> pairing_prompts;
  std::optional<common::UnboundedQueue<Nudge>::Sender> ui_nudge;
  // Null where no runtime of the companion's kind runs (tests).
  std::shared_ptr<LoopHandover> loop_handover;
  std::shared_ptr<MemoryReturn> memory_return;

  std::atomic<bool> paused{false};

  common::Uuid pc_id() const;

  bool is_paused() const { return paused.load(); }
  // The flag changes at once; the stored configuration follows. A store
  // error is returned (the flag keeps its new value).
  common::Res<void> set_paused(bool value);

  std::vector<std::string> approved_roots() const;
  // Saves the roots, then swaps in a new folder service; on a store error nothing changes.
  common::Res<void> set_approved_roots(const std::vector<std::string>& roots);
  // The folder service in use; replaced as a whole when the roots change.
  std::shared_ptr<const folders::FolderService> folders() const;
  void install_folders(std::shared_ptr<const folders::FolderService> service);

  void nudge_ui() const;
  // Called by a task before work that may block its thread; see LoopHandover.
  void before_blocking() const {
    if (loop_handover) loop_handover->request();
  }
  // After a burst of memory use has ended; see MemoryReturn.
  void return_memory_soon() const {
    if (memory_return) memory_return->soon();
  }

 private:
  mutable std::shared_mutex folders_lock_;
  std::shared_ptr<const folders::FolderService> folders_;
};

proto::CapabilitiesResult capabilities(const Shared& shared);
proto::HealthResult health(const Shared& shared);

// Revokes the grant, frees the device's input leases and nudges the tray.
common::Result<void, proto::ProtoError> revoke_device(Shared& shared, const common::Uuid& device_id);

}  // namespace tovik::phone_server
