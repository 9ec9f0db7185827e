#pragma once
// Owners of SQLite handles and the few statement shapes the store needs.
// Statements are prepared per call: volumes are tiny and no cache is kept.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/encoding.hpp"
#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tovik::store::sql {

struct CloseDb {
  void operator()(sqlite3* db) const;
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const;
};

// The connection's last error text.
common::Error last_error(sqlite3* db);
// Runs SQL without parameters: pragmas, the schema batch.
common::Res<void> exec(sqlite3* db, const char* sql);

enum class ColumnType { Integer, Real, Text, Blob, Null };
std::string_view type_name(ColumnType type);

class Statement {
 public:
  static common::Res<Statement> prepare(sqlite3* db, std::string_view sql);

  // Parameters count from 1. Text and blobs are copied. A binding fault is
  // kept and reported by the next step().
  void bind(int index, std::string_view text);
  void bind(int index, std::span<const std::uint8_t> blob);
  void bind(int index, std::int64_t value);
  void bind(int index, std::nullopt_t);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) bind(index, *value);
    else bind(index, std::nullopt);
  }

  // True while a row is ready, false once the statement is done.
  common::Res<bool> step();
  // Steps to the end, for statements without rows.
  common::Res<void> run();

  // Columns count from 0 and are read as they are stored, without conversion.
  ColumnType column_type(int index) const;
  std::string column_name(int index) const;
  std::string column_text(int index) const;
  common::Bytes column_blob(int index) const;
  std::int64_t column_int64(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // The first fault wins; later ones are usually its consequences.
  void keep_bind_fault(int rc);
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, FinalizeStmt> stmt_;
  int bind_fault_ = 0;
};

// BEGIN ... COMMIT; rolled back when released uncommitted.
class Transaction {
 public:
  static common::Res<Transaction> begin_immediate(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  common::Res<void> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Prepares `sql` and binds `args` to ?1, ?2, ... in order.
template <class... Args>
common::Res<Statement> prepare_bound(sqlite3* db, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return stmt;
  int index = 0;
  (stmt->bind(++index, args), ...);
  return stmt;
}

// Prepares, binds and runs a statement without rows.
template <class... Args>
common::Res<void> execute(sqlite3* db, std::string_view sql, const Args&... args) {
  auto stmt = prepare_bound(db, sql, args...);
  if (!stmt) return common::fail(std::move(stmt).error());
  return stmt->run();
}

}  // namespace tovik::store::sql
