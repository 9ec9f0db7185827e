#include "store/store.hpp"

#include <sqlite3.h>

#include "platform/folders.hpp"
#include "proto/json.hpp"

namespace tovik::store {
namespace {

using common::Error;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS identity ("
    " k INTEGER PRIMARY KEY CHECK (k = 1),"
    " pkcs8_dpapi BLOB NOT NULL,"
    " cert_der BLOB NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS grants ("
    " device_id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " spki BLOB NOT NULL UNIQUE,"
    " status TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " revoked_at INTEGER"
    ");"
    "CREATE TABLE IF NOT EXISTS idempotency ("
    " request_id TEXT PRIMARY KEY,"
    " response_json TEXT NOT NULL,"
    " created_at INTEGER NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS config ("
    " k INTEGER PRIMARY KEY CHECK (k = 1),"
    " json TEXT NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS meta ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL"
    ");";

constexpr std::string_view kEpochKey = "broker_epoch";

// An optional "+" and decimal digits, nothing else, within 64 bits.
common::Result<std::uint64_t, std::string> parse_epoch(std::string_view text) {
  if (text.empty()) return common::fail(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return common::fail(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return common::fail(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return common::fail(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Store::Store(sql::Db db, std::filesystem::path key_folder, Clock clock)
    : db_(std::move(db)), key_folder_(std::move(key_folder)), clock_(std::move(clock)) {}

Store::Conn Store::conn() { return Conn{std::unique_lock(mutex_), db_.get()}; }

common::Res<std::shared_ptr<Store>> Store::open() {
  const auto folders = platform::user_folders();
  if (!folders) return common::fail(Error("cannot locate the per-user config directory"));
  const auto app = platform::app_folder(*folders);
  return open_at({app / kDatabaseFileName, app});
}

common::Res<std::shared_ptr<Store>> Store::open_at(const StoreLocation& where, Clock clock) {
  const auto& path = where.database;
  if (path.has_parent_path()) {
    if (auto made = platform::create_private_folders(path.parent_path()); !made)
      return common::fail(std::move(made).error().context("failed to create database directory " +
                                                           path.parent_path().string()));
  }

  const std::string open_context = "failed to open database " + path.string();
  if (path.native().find('\0') != std::string::npos)
    return common::fail(Error("path contains a NUL character").context(open_context));
  // Created owner-only before SQLite sees it; its -wal and -shm files copy the mode.
  if (auto made = platform::create_private_file(path); !made)
    return common::fail(std::move(made).error().context(open_context));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  sql::Db db(raw);  // owned even when opening failed
  if (rc != SQLITE_OK) return common::fail(sql::last_error(db.get()).context(open_context));

  // The mode SQLite reports back is not checked.
  if (auto wal = sql::exec(db.get(), "PRAGMA journal_mode = WAL"); !wal)
    return common::fail(std::move(wal).error().context("failed to enable WAL journal mode"));
  return init(std::move(db), where.key_folder, std::move(clock));
}

common::Res<std::shared_ptr<Store>> Store::init(sql::Db db, std::filesystem::path key_folder, Clock clock) {
  if (auto busy = sql::exec(db.get(), "PRAGMA busy_timeout = 5000"); !busy)
    return common::fail(std::move(busy).error().context("failed to set busy timeout"));
  if (auto schema = sql::exec(db.get(), kSchema); !schema)
    return common::fail(std::move(schema).error().context("failed to create database schema"));
  return std::shared_ptr<Store>(new Store(std::move(db), std::move(key_folder), std::move(clock)));
}

common::Res<std::uint64_t> Store::broker_epoch() {
  auto c = conn();
  auto stmt = sql::prepare_bound(c.db, "SELECT value FROM meta WHERE key = ?1", kEpochKey);
  if (!stmt) return common::fail(std::move(stmt).error().context("failed to read broker epoch"));
  auto row = stmt->step();
  if (!row) return common::fail(std::move(row).error().context("failed to read broker epoch"));
  if (!*row) return std::uint64_t{0};
  const std::string text = stmt->column_text(0);
  auto epoch = parse_epoch(text);
  if (!epoch) {
    std::string quoted;
    proto::append_json_string(quoted, text);
    return common::fail(Error(std::move(epoch).error()).context("corrupt broker epoch in meta table: " + quoted));
  }
  return *epoch;
}

common::Res<std::uint64_t> Store::bump_broker_epoch() {
  {
    auto c = conn();
    // A stored text that does not start with a number casts to 0 and so becomes 1.
    auto bumped = sql::execute(c.db,
                               "INSERT INTO meta (key, value) VALUES (?1, '1') "
                               "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)",
                               kEpochKey);
    if (!bumped) return common::fail(std::move(bumped).error().context("failed to bump broker epoch"));
  }
  return broker_epoch();
}

}  // namespace tovik::store
