#include "phone_server/state.hpp"

#include <mutex>

#include "broker/broker.hpp"
#include "common/log.hpp"
#include "crypto/sha256.hpp"
#include "folders/folder_service.hpp"
#include "platform/host.hpp"
#include "store/store.hpp"

namespace tovik::phone_server {

namespace log = common::log;

common::Uuid Shared::pc_id() const { return crypto::pc_id_from_pin(pc_pin); }

common::Res<void> Shared::set_paused(bool value) {
  paused.store(value);
  auto saved = store->update_config([value](store::CompanionConfig& c) { c.paused = value; });
  if (!saved) return common::fail(std::move(saved).error());
  nudge_ui();
  return {};
}

std::shared_ptr<const folders::FolderService> Shared::folders() const {
  std::shared_lock lock(folders_lock_);
  return folders_;
}

void Shared::install_folders(std::shared_ptr<const folders::FolderService> service) {
  std::unique_lock lock(folders_lock_);
  folders_ = std::move(service);
}

std::vector<std::string> Shared::approved_roots() const {
  auto service = folders();
  return service ? service->roots() : std::vector<std::string>{};
}

common::Res<void> Shared::set_approved_roots(const std::vector<std::string>& roots) {
  auto saved = store->update_config([&roots](store::CompanionConfig& c) { c.approved_roots = roots; });
  if (!saved) return common::fail(std::move(saved).error());
  install_folders(std::make_shared<folders::FolderService>(roots, store));
  nudge_ui();
  return {};
}

void Shared::nudge_ui() const {
  if (ui_nudge) ui_nudge->send(Nudge{});  // a closed channel is no one's problem
}

proto::CapabilitiesResult capabilities(const Shared& shared) {
  proto::CapabilitiesResult caps;
  caps.os = {platform::os_name(), shared.os_version, platform::os_arch()};
  caps.shells = shared.shells;
  caps.limits.max_sessions = shared.max_sessions;
  return caps;
}

proto::HealthResult health(const Shared& shared) {
  proto::HealthResult h;
  h.version = std::string(kVersion);
  const auto elapsed = std::chrono::steady_clock::now() - shared.started;
  h.uptime_sec = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  for (const auto& s : shared.broker->list())
    if (s.state == proto::SessionState::Running) ++h.sessions_running;
  h.remote_access_paused = shared.is_paused();
  return h;
}

common::Result<void, proto::ProtoError> revoke_device(Shared& shared, const common::Uuid& device_id) {
  if (auto revoked = shared.store->revoke_grant(device_id); !revoked)
    return common::fail(proto::ProtoError{proto::ErrorCode::Internal, "revoke failed: " + revoked.error().full()});
  shared.broker->release_device_leases(device_id);
  shared.nudge_ui();
  log::info("tovik_companion::router", "device revoked", {{"device_id", device_id.to_string()}});
  return {};
}

}  // namespace tovik::phone_server
