#pragma once
// The companion's persistent state in one SQLite database per user: the PC
// identity, the configuration, the device grants, recent answers of
// idempotent requests and the broker epoch. One connection, one mutex: each
// operation holds the lock for its whole duration, so operations never
// interleave.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "store/config.hpp"
#include "store/grants.hpp"
#include "store/sqlite.hpp"

namespace tovik::store {

inline constexpr std::string_view kLogTarget = "store";
inline constexpr std::string_view kDatabaseFileName = "companion.db";
// How long an idempotent answer is replayed.
inline constexpr std::int64_t kIdempotencyRetentionMs = 600000;

struct StoreLocation {
  std::filesystem::path database;
  // Holds the key that protects the identity's private key.
  std::filesystem::path key_folder;
};

// The PC identity in the clear, as the TLS server uses it.
struct PcIdentity {
  common::Bytes pkcs8_der;
  common::Bytes cert_der;
};

class Store {
 public:
  // Milliseconds since the Unix epoch, for the timestamps the store writes.
  using Clock = std::function<std::int64_t()>;

  // The user's store: companion.db in the application folder, which also
  // holds the identity key file.
  static common::Res<std::shared_ptr<Store>> open();
  static common::Res<std::shared_ptr<Store>> open_at(const StoreLocation& where, Clock clock = common::now_ms);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Created and stored on the first call, the private key protected for the
  // current user; later calls return the same bytes.
  common::Res<PcIdentity> load_or_create_identity();

  // The defaults while nothing was saved; reading writes nothing.
  common::Res<CompanionConfig> config();
  common::Res<void> save_config(const CompanionConfig& config);
  // Reads, changes and writes the configuration in one transaction, so a
  // change of one member never undoes another process's change of another.
  // The configuration as saved.
  common::Res<CompanionConfig> update_config(const std::function<void(CompanionConfig&)>& change);

  // 0 before the first bump.
  common::Res<std::uint64_t> broker_epoch();
  // One more than before; called once per start.
  common::Res<std::uint64_t> bump_broker_epoch();

  // Oldest first; equal times by device id text.
  common::Res<std::vector<DeviceGrantRow>> grants();
  // Replaces the grant with the same device id and any grant with the same key.
  common::Res<void> save_grant(const DeviceGrantRow& grant);
  // Marks the grant revoked once; unknown and already revoked devices are left alone.
  common::Res<void> revoke_grant(const common::Uuid& device_id);
  // Whatever its status.
  common::Res<std::optional<DeviceGrantRow>> grant_by_spki(std::span<const std::uint8_t> spki);

  // Records older than kIdempotencyRetentionMs are dropped first, by both.
  common::Res<std::optional<std::string>> idempotent_get(std::string_view request_id);
  // Stores or replaces, restarting the record's retention.
  common::Res<void> idempotent_put(std::string_view request_id, std::string_view response_text);

 private:
  struct Conn {
    std::unique_lock<std::mutex> lock;
    sqlite3* db;
  };

  Store(sql::Db db, std::filesystem::path key_folder, Clock clock);
  static common::Res<std::shared_ptr<Store>> init(sql::Db db, std::filesystem::path key_folder, Clock clock);
  Conn conn();
  static common::Res<CompanionConfig> read_config(sqlite3* db);
  static common::Res<void> write_config(sqlite3* db, const CompanionConfig& config);

  std::mutex mutex_;
  sql::Db db_;
  const std::filesystem::path key_folder_;
  const Clock clock_;
};

}  // namespace tovik::store
