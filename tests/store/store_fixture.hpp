#pragma once
// A store in a temporary user profile (HOME and XDG_CONFIG_HOME point into a
// temporary folder), a clock the test sets, and a second connection of its
// own to look at or tamper with the same database file.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "store/store.hpp"

namespace tovik::store {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ADD_FAILURE() << file;
    sqlite3_busy_timeout(db_, 5000);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close_v2(db_); }

  // Runs one statement with text parameters ?1, ?2, ...; the first column of
  // each row comes back as text ("NULL" for NULL).
  std::vector<std::string> query(const std::string& sql, const std::vector<std::string>& params = {}) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    for (std::size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), static_cast<int>(params[i].size()),
                        SQLITE_TRANSIENT);
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      rows.push_back(text ? std::string(reinterpret_cast<const char*>(text)) : "NULL");
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
  }
  void exec(const std::string& sql, const std::vector<std::string>& params = {}) { query(sql, params); }
  std::size_t count(const std::string& table) { return std::stoul(query("SELECT count(*) FROM " + table).at(0)); }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path app_folder() const { return temp / "config" / "TovikShell"; }
  std::filesystem::path db_file() const { return app_folder() / "companion.db"; }
  std::filesystem::path home() const { return temp / "home"; }

  // The user's store with the test's clock.
  std::shared_ptr<Store> open() {
    auto store = Store::open_at({db_file(), app_folder()}, [this] { return now; });
    EXPECT_TRUE(store) << store.error().full();
    return store ? *store : nullptr;
  }
  RawDb raw() { return RawDb(db_file()); }

  test_support::TempFolder temp;
  test_support::ScopedEnv home_env{"HOME", home().string()};
  test_support::ScopedEnv xdg_env{"XDG_CONFIG_HOME", (temp / "config").string()};
  std::int64_t now = 1'700'000'000'000;
};

}  // namespace tovik::store
