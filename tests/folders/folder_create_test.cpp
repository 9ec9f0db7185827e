#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_folder.hpp"
#include "folders/folder_service.hpp"
#include "store/store.hpp"

namespace tovik::folders {
namespace {

namespace fs = std::filesystem;
using proto::ErrorCode;

TEST(FolderName, RulesInTheirOrder) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "folder name is empty"},
      {"name.", "folder name must not end with a dot or space (Windows strips it)"},
      {"name ", "folder name must not end with a dot or space (Windows strips it)"},
      {"a/b", "folder name must not contain path separators"},
      {"a\\b", "folder name must not contain path separators"},
      {"a/b.", "folder name must not end with a dot or space (Windows strips it)"},
      {"esc\x1b", "folder name contains a control character (U+001B)"},
      {"tab\there", "folder name contains a control character (U+0009)"},
      {"del\x7f", "folder name contains a control character (U+007F)"},
      {"c1\xc2\x9f", "folder name contains a control character (U+009F)"},
      {"nul", "'nul' is a reserved device name"},
      {"Com1.txt", "'Com1.txt' is a reserved device name"},
      {"LPT9.log", "'LPT9.log' is a reserved device name"},
      {"con.tar.gz", "'con.tar.gz' is a reserved device name"},
      {std::string(256, 'x'), "folder name exceeds 255 characters"},
      {std::string(254, 'x') + "\xf0\x9f\x98\x80", "folder name exceeds 255 characters"},  // 255 characters, 256 UTF-16 units
  };
  for (const auto& [name, message] : refused) {
    auto r = validate_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidName);
    EXPECT_EQ(r.error().message, message);
  }
  for (const std::string& name : std::vector<std::string>{"COM10", "NULL", "COM0", "console", "project", ".hidden", std::string(255, 'x'),
                           std::string("caf\xc3\xa9")})
    EXPECT_TRUE(validate_name(name)) << name;
}

class FolderCreate : public ::testing::Test {
 protected:
  FolderCreate() {
    store = *store::Store::open_at({tmp / "companion.db", tmp / "keys"}, [this] { return now; });
    fs::create_directories(root);
    service = std::make_unique<FolderService>(std::vector<std::string>{root.string()}, store);
  }

  test_support::TempFolder tmp;
  fs::path root = tmp / "projects";
  std::int64_t now = 1'700'000'000'000;
  std::shared_ptr<store::Store> store;
  std::unique_ptr<FolderService> service;
};

TEST_F(FolderCreate, SecondIdFindsItExistingAndRepeatsReplay) {
  auto first = service->create("req-1", root.string(), "app");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->canonical_path, (root / "app").string());
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(fs::is_directory(root / "app"));

  auto second = service->create("req-2", root.string(), "app");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::FolderExists);
  EXPECT_EQ(second.error().message, (root / "app").string());

  // Replays come from the records, not the disk.
  fs::remove(root / "app");
  auto replay = service->create("req-1", root.string(), "app");
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->created);
  EXPECT_FALSE(fs::exists(root / "app"));
  EXPECT_EQ(service->create("req-2", root.string(), "app").error().code, ErrorCode::FolderExists);
  EXPECT_EQ(*store->idempotent_get("req-1"),
            R"({"outcome":"created","canonicalPath":")" + (root / "app").string() + R"(","created":true})");
  EXPECT_EQ(*store->idempotent_get("req-2"), R"({"outcome":"exists","canonical_path":")" + (root / "app").string() + R"("})");
}

TEST_F(FolderCreate, AFileOfThatNameCountsAsExisting) {
  std::ofstream(root / "notes") << "x";
  auto r = service->create("f", root.string(), "notes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::FolderExists);
  EXPECT_EQ(r.error().message, (root / "notes").string());
}

TEST_F(FolderCreate, CorruptRecordIsOverwrittenByAFreshRun) {
  ASSERT_TRUE(store->idempotent_put("c", R"({"outcome":"maybe"})"));
  auto r = service->create("c", root.string(), "fresh");
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::is_directory(root / "fresh"));
  EXPECT_EQ(*store->idempotent_get("c"),
            R"({"outcome":"created","canonicalPath":")" + (root / "fresh").string() + R"(","created":true})");
}

TEST_F(FolderCreate, RefusalsCreateNothingAndRecordNothing) {
  fs::create_directories(tmp / "outside");
  const struct {
    std::string parent;
    std::string name;
    ErrorCode code;
  } cases[] = {
      {(tmp / "outside").string(), "x", ErrorCode::UnsupportedPath},
      {(root / "missing").string(), "x", ErrorCode::PathNotFound},
      {root.string(), "bad.", ErrorCode::InvalidName},
      {root.string(), std::string(255, 'x'), ErrorCode::InvalidName},  // too long with any parent
  };
  for (const auto& c : cases) {
    auto r = service->create("r-" + c.name.substr(0, 3), c.parent, c.name);
    ASSERT_FALSE(r) << c.parent << " " << c.name;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_FALSE(*store->idempotent_get("r-" + c.name.substr(0, 3)));
  }
  EXPECT_EQ(service->create("long", root.string(), std::string(255, 'x')).error().message,
            "resulting path would exceed 255 characters");
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(FolderCreate, OsErrorsMapToCodes) {
  const std::pair<std::errc, ErrorCode> cases[] = {
      {std::errc::filename_too_long, ErrorCode::InvalidName},
      {std::errc::invalid_argument, ErrorCode::InvalidName},
      {std::errc::no_such_file_or_directory, ErrorCode::PathNotFound},
      {std::errc::permission_denied, ErrorCode::AccessDenied},
      {std::errc::read_only_file_system, ErrorCode::Internal},
  };
  for (auto [errc, code] : cases) EXPECT_EQ(create_dir_error(std::make_error_code(errc), "/t").code, code);
  EXPECT_EQ(create_dir_error(std::make_error_code(std::errc::no_such_file_or_directory), "/p/x").message,
            "parent folder of '/p/x' no longer exists");
  EXPECT_EQ(create_dir_error(std::make_error_code(std::errc::read_only_file_system), "/p/x").message,
            "cannot create '/p/x': Read-only file system (os error 30)");
}

}  // namespace
}  // namespace tovik::folders
