#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::ScopedEnv;
using test_support::ScopedUmask;
using test_support::TempFolder;

TEST(UserFolders, ResolvedFromEnvironmentThenPasswordEntry) {
  using S = std::optional<std::string>;
  const S none;
  struct Case {
    S home, xdg, passwd;
    std::optional<std::pair<std::string, std::string>> want;  // profile, config
  };
  const Case cases[] = {
      {"/h", none, none, {{"/h", "/h/.config"}}},
      {"/h", "", "/p", {{"/h", "/h/.config"}}},
      {"/h", "/x/cfg", none, {{"/h", "/x/cfg"}}},
      // Relative values are ignored.
      {"/h", "cfg", none, {{"/h", "/h/.config"}}},
      {none, none, "/p", {{"/p", "/p/.config"}}},
      {"", "/x", "/p", {{"/p", "/x"}}},
      {"home", none, "/p", {{"/p", "/p/.config"}}},
      // No home at all: nothing, even with a configuration folder named.
      {none, "/x", none, std::nullopt},
      {"", none, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = resolve_user_folders({c.home, c.xdg, c.passwd});
    const std::string label = c.home.value_or("<unset>") + " | " + c.xdg.value_or("<unset>");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << label;
    if (!got) continue;
    EXPECT_EQ(got->profile, fs::path(c.want->first)) << label;
    EXPECT_EQ(got->config, fs::path(c.want->second)) << label;
  }
}

TEST(UserFolders, ReadFromTheProcessEnvironment) {
  TempFolder temp;
  ScopedEnv home("HOME", (temp / "home").string());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    const auto folders = user_folders();
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->profile, temp / "home");
    EXPECT_EQ(app_folder(*folders), temp / "home" / ".config" / "TovikShell");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", (temp / "cfg").string());
  const auto folders = user_folders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(app_folder(*folders), temp / "cfg" / "TovikShell");
}

TEST(PrivateFolders, CreatedOwnerOnlyWhateverTheUmask) {
  TempFolder temp;
  ScopedUmask open_umask(0);
  fs::create_directory(temp / "shared");
  fs::permissions(temp / "shared", fs::perms(0755));

  ASSERT_TRUE(create_private_folders(temp / "shared" / "a" / "b/"));
  EXPECT_EQ(mode_of(temp / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(temp / "shared" / "a" / "b"), 0700u);
  // Folders that already existed keep their mode; a second call is fine.
  EXPECT_EQ(mode_of(temp / "shared"), 0755u);
  ASSERT_TRUE(create_private_folders(temp / "shared" / "a" / "b"));

  test_support::write_file(temp / "file", "x");
  const auto blocked = create_private_folders(temp / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().full(), "Not a directory (os error 20)");
}

TEST(PrivateFiles, CreatedEmptyOwnerOnlyAndExistingOnesLeftAlone) {
  TempFolder temp;
  ScopedUmask open_umask(0);
  ASSERT_TRUE(create_private_file(temp / "new.db"));
  EXPECT_EQ(mode_of(temp / "new.db"), 0600u);
  EXPECT_EQ(fs::file_size(temp / "new.db"), 0u);

  test_support::write_file(temp / "old.db", "content");
  fs::permissions(temp / "old.db", fs::perms(0640));
  ASSERT_TRUE(create_private_file(temp / "old.db"));
  EXPECT_EQ(test_support::read_file(temp / "old.db"), "content");
  EXPECT_EQ(mode_of(temp / "old.db"), 0640u);

  const auto missing_parent = create_private_file(temp / "nope" / "x.db");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().full(), "No such file or directory (os error 2)");
}

TEST(PathToUtf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"/home/plain", "/home/plain"},
      {"/home/\xC3\xA9t\xC3\xA9", "/home/\xC3\xA9t\xC3\xA9"},
      {"/home/\xF0\x9F\x98\x80", "/home/\xF0\x9F\x98\x80"},
      {"/a\xFF", "/a" + r},
      // A truncated sequence is one replacement, whether at the end or not.
      {"/a\xE2\x82", "/a" + r},
      {"/a\xE2\x82x", "/a" + r + "x"},
      // Overlong forms, surrogates and values past U+10FFFF: one per byte.
      {"\xC0\xAF", r + r},
      {"\xE0\x80\xAF", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80x", r + "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_to_utf8(fs::path(in)), want) << in;
}

}  // namespace
}  // namespace tovik::platform
