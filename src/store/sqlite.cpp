#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

namespace tovik::store::sql {

void CloseDb::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void FinalizeStmt::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

common::Error last_error(sqlite3* db) {
  if (db == nullptr) return common::Error(sqlite3_errstr(SQLITE_NOMEM));
  return common::Error(sqlite3_errmsg(db));
}

common::Res<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return common::fail(last_error(db));
  return {};
}

common::Res<Transaction> Transaction::begin_immediate(sqlite3* db) {
  if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return common::fail(std::move(begun).error());
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_) (void)exec(db_, "ROLLBACK");
}

common::Res<void> Transaction::commit() {
  auto committed = exec(db_, "COMMIT");
  if (committed) db_ = nullptr;
  return committed;
}

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "?";
}

common::Res<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return common::fail(common::Error("statement too long"));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return common::fail(last_error(db));
  }
  return Statement(db, stmt);
}

// An empty text or blob must not be bound from a null pointer: SQLite would
// store NULL instead of an empty value.
void Statement::bind(int index, std::string_view text) {
  static const char kEmpty[] = "";
  keep_bind_fault(sqlite3_bind_text64(stmt_.get(), index, text.empty() ? kEmpty : text.data(), text.size(),
                                      SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int index, std::span<const std::uint8_t> blob) {
  keep_bind_fault(blob.empty() ? sqlite3_bind_zeroblob(stmt_.get(), index, 0)
                               : sqlite3_bind_blob64(stmt_.get(), index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

void Statement::bind(int index, std::int64_t value) {
  keep_bind_fault(sqlite3_bind_int64(stmt_.get(), index, value));
}

void Statement::bind(int index, std::nullopt_t) {
  keep_bind_fault(sqlite3_bind_null(stmt_.get(), index));
}

void Statement::keep_bind_fault(int rc) {
  if (bind_fault_ == SQLITE_OK) bind_fault_ = rc;
}

common::Res<bool> Statement::step() {
  if (bind_fault_ != SQLITE_OK) return common::fail(common::Error(sqlite3_errstr(bind_fault_)));
  switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return common::fail(last_error(db_));
  }
}

common::Res<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return common::fail(std::move(row).error());
    if (!*row) return {};
  }
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_.get(), index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_.get(), index);
  return name ? name : "";
}

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_.get(), index);
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

common::Bytes Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), index));
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  if (data == nullptr) return {};
  return common::Bytes(data, data + size);
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

}  // namespace tovik::store::sql
