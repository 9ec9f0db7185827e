#include "store/grants.hpp"

#include "common/log.hpp"
#include "proto/json.hpp"
#include "store/store.hpp"

namespace tovik::store {
namespace {

using common::Error;
using sql::ColumnType;

constexpr std::string_view kSelectGrant =
    "SELECT device_id, name, spki, status, created_at, revoked_at FROM grants";

// The textual UUID forms in use: hyphenated or plain digits, optionally
// braced or as a URN.
std::optional<common::Uuid> parse_uuid_text(std::string_view text) {
  if (text.size() > 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  else if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  return common::Uuid::parse(text);
}

// Columns as listed in kSelectGrant. Values are taken as stored: a NULL name
// or a text created_at makes the row unreadable rather than guessed at.
common::Res<DeviceGrantRow> row_to_grant(const sql::Statement& row) {
  auto expect = [&](int index, ColumnType want, bool nullable = false) -> common::Res<void> {
    const ColumnType got = row.column_type(index);
    if (got == want || (nullable && got == ColumnType::Null)) return {};
    return common::fail(Error("column " + std::to_string(index) + " (" + row.column_name(index) + ") holds " +
                              std::string(sql::type_name(got)) + ", expected " + std::string(sql::type_name(want))));
  };
  for (auto check : {expect(0, ColumnType::Text), expect(1, ColumnType::Text), expect(2, ColumnType::Blob),
                     expect(3, ColumnType::Text), expect(4, ColumnType::Integer),
                     expect(5, ColumnType::Integer, true)})
    if (!check) return common::fail(std::move(check).error());

  const std::string id_text = row.column_text(0);
  const auto id = parse_uuid_text(id_text);
  if (!id) {
    std::string quoted;
    proto::append_json_string(quoted, id_text);
    return common::fail(Error("column 0 (device_id) is not a UUID: " + quoted));
  }
  DeviceGrantRow grant;
  grant.device_id = *id;
  grant.name = row.column_text(1);
  grant.spki = row.column_blob(2);
  grant.status = row.column_text(3);
  grant.created_at = row.column_int64(4);
  if (row.column_type(5) != ColumnType::Null) grant.revoked_at = row.column_int64(5);
  return grant;
}

// Deletes records whose retention has passed; a record exactly at its limit stays.
common::Res<void> prune_idempotency(sqlite3* db, std::int64_t now) {
  auto pruned = sql::execute(db, "DELETE FROM idempotency WHERE created_at < ?1", now - kIdempotencyRetentionMs);
  if (!pruned) return common::fail(std::move(pruned).error().context("failed to prune idempotency records"));
  return {};
}

}  // namespace

common::Res<std::vector<DeviceGrantRow>> Store::grants() {
  auto c = conn();
  auto stmt = sql::Statement::prepare(c.db, std::string(kSelectGrant) + " ORDER BY created_at, device_id");
  if (!stmt) return common::fail(std::move(stmt).error().context("failed to prepare grants query"));
  std::vector<DeviceGrantRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::fail(std::move(row).error().context("failed to query grants"));
    if (!*row) return out;
    auto grant = row_to_grant(*stmt);
    if (!grant) return common::fail(std::move(grant).error().context("failed to decode grants"));
    out.push_back(std::move(*grant));
  }
}

common::Res<void> Store::save_grant(const DeviceGrantRow& grant) {
  auto c = conn();
  auto saved = sql::execute(c.db,
                            "INSERT OR REPLACE INTO grants (device_id, name, spki, status, created_at, revoked_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                            grant.device_id.to_string(), grant.name, std::span<const std::uint8_t>(grant.spki),
                            grant.status, grant.created_at, grant.revoked_at);
  if (!saved) return common::fail(std::move(saved).error().context("failed to save device grant"));
  return {};
}

common::Res<void> Store::revoke_grant(const common::Uuid& device_id) {
  const std::string id = device_id.to_string();
  {
    auto c = conn();
    // The status guard keeps the first revocation time.
    auto revoked = sql::execute(c.db, "UPDATE grants SET status = ?2, revoked_at = ?3 WHERE device_id = ?1 AND status != ?2",
                                id, kGrantRevoked, clock_());
    if (!revoked) return common::fail(std::move(revoked).error().context("failed to revoke device grant"));
  }
  common::log::debug(kLogTarget, "device grant revoked", {{"device_id", id}});
  return {};
}

common::Res<std::optional<DeviceGrantRow>> Store::grant_by_spki(std::span<const std::uint8_t> spki) {
  auto c = conn();
  auto stmt = sql::prepare_bound(c.db, std::string(kSelectGrant) + " WHERE spki = ?1", spki);
  if (!stmt) return common::fail(std::move(stmt).error().context("failed to look up grant by SPKI"));
  auto row = stmt->step();
  if (!row) return common::fail(std::move(row).error().context("failed to look up grant by SPKI"));
  if (!*row) return std::optional<DeviceGrantRow>();
  auto grant = row_to_grant(*stmt);
  if (!grant) return common::fail(std::move(grant).error().context("failed to look up grant by SPKI"));
  return std::optional<DeviceGrantRow>(std::move(*grant));
}

common::Res<std::optional<std::string>> Store::idempotent_get(std::string_view request_id) {
  auto c = conn();
  if (auto pruned = prune_idempotency(c.db, clock_()); !pruned) return common::fail(std::move(pruned).error());
  auto stmt = sql::prepare_bound(c.db, "SELECT response_json FROM idempotency WHERE request_id = ?1", request_id);
  if (!stmt) return common::fail(std::move(stmt).error().context("failed to read idempotency record"));
  auto row = stmt->step();
  if (!row) return common::fail(std::move(row).error().context("failed to read idempotency record"));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

common::Res<void> Store::idempotent_put(std::string_view request_id, std::string_view response_text) {
  auto c = conn();
  const std::int64_t now = clock_();
  if (auto pruned = prune_idempotency(c.db, now); !pruned) return pruned;
  auto written = sql::execute(c.db,
                              "INSERT OR REPLACE INTO idempotency (request_id, response_json, created_at) "
                              "VALUES (?1, ?2, ?3)",
                              request_id, response_text, now);
  if (!written) return common::fail(std::move(written).error().context("failed to write idempotency record"));
  return {};
}

}  // namespace tovik::store
