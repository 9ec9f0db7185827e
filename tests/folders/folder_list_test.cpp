#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "folders/folder_service.hpp"

namespace tovik::folders {
namespace {

namespace fs = std::filesystem;
using proto::ErrorCode;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("tovik-folders-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> names(const proto::FoldersListResult& r) {
  std::vector<std::string> out;
  for (const auto& item : r.items) out.push_back(item.name);
  return out;
}

std::string cursor_text(const std::optional<std::string>& cursor) {
  if (!cursor) return "<none>";
  auto bytes = common::base64_decode(*cursor);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad>";
}

class FolderList : public ::testing::Test {
 protected:
  fs::path dir(const fs::path& rel) {
    fs::create_directories(tmp.path() / rel);
    return tmp.path() / rel;
  }
  FolderService service(std::vector<std::string> roots) { return FolderService(roots, nullptr); }
  TempDir tmp;
};

TEST_F(FolderList, PagesOf200WithCursors) {
  const fs::path root = dir("root");
  for (int i = 0; i < 450; ++i) dir(fmt::format("root/d{:03}", i));
  auto svc = service({root});

  auto first = svc.list(root.string(), std::nullopt, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items.size(), 200u);
  EXPECT_EQ(first->items.front().name, "d000");
  EXPECT_EQ(cursor_text(first->next_cursor), "200");
  auto second = svc.list(root.string(), first->next_cursor, false);
  EXPECT_EQ(second->items.front().name, "d200");
  EXPECT_EQ(second->items.size(), 200u);
  EXPECT_EQ(cursor_text(second->next_cursor), "400");
  auto third = svc.list(root.string(), second->next_cursor, false);
  EXPECT_EQ(third->items.size(), 50u);
  EXPECT_FALSE(third->next_cursor);
  EXPECT_EQ(third->parent_canonical, fs::canonical(root).string());
}

TEST_F(FolderList, ExactlyOnePageAndOffsetsPastTheEnd) {
  const fs::path root = dir("root");
  for (int i = 0; i < 200; ++i) dir(fmt::format("root/d{:03}", i));
  auto svc = service({root});
  auto page = svc.list(root.string(), std::nullopt, false);
  EXPECT_EQ(page->items.size(), 200u);
  EXPECT_FALSE(page->next_cursor);
  for (std::uint64_t offset : {200u, 201u}) {
    auto past = svc.list(root.string(), encode_cursor(offset), false);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->items.empty());
    EXPECT_FALSE(past->next_cursor);
  }
}

TEST(FolderCursor, DecodesOnlyCanonicalBase64OfAnUnsignedNumber) {
  EXPECT_EQ(decode_cursor("MjAw"), 200u);
  EXPECT_EQ(decode_cursor(" \tMjAw\n"), 200u);
  EXPECT_EQ(decode_cursor(common::base64_encode(common::as_bytes("+7"))), 7u);
  EXPECT_EQ(decode_cursor(common::base64_encode(common::as_bytes("18446744073709551615"))), UINT64_MAX);
  for (std::string_view text : {"abc", "not base64!", "", "   ", "MjAw=", "MjA"}) EXPECT_FALSE(decode_cursor(text)) << text;
  for (std::string_view plain : {"", "-1", "1a", "x", " 5", "18446744073709551616", "++1", "1.0"})
    EXPECT_FALSE(decode_cursor(common::base64_encode(common::as_bytes(plain)))) << plain;
}

TEST_F(FolderList, BadCursorIsRefused) {
  const fs::path root = dir("root");
  auto r = service({root}).list(root.string(), "%%%", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_EQ(r.error().message, "invalid folders cursor");
}

TEST_F(FolderList, SortIgnoresCaseAndKeepsEnumerationOrderForTies) {
  const fs::path root = dir("root");
  for (const char* n : {"gamma", "Beta", "alpha", "b", "B", "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}) dir(fs::path("root") / n);
  auto listed = names(*service({root}).list(root.string(), std::nullopt, false));

  std::vector<std::string> enumeration;  // the order the file system gives
  for (const auto& e : fs::directory_iterator(root)) enumeration.push_back(e.path().filename());
  auto first_of = [&](std::vector<std::string> candidates) {
    for (const auto& n : enumeration)
      if (std::find(candidates.begin(), candidates.end(), n) != candidates.end()) return n;
    return std::string();
  };
  const std::string b1 = first_of({"b", "B"});
  const std::string b2 = b1 == "b" ? "B" : "b";
  const std::string e1 = first_of({"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"});
  const std::string e2 = e1 == "\xc3\x89t\xc3\xa9" ? "\xc3\xa9t\xc3\xa9" : "\xc3\x89t\xc3\xa9";
  EXPECT_EQ(listed, (std::vector<std::string>{"alpha", b1, b2, "Beta", "gamma", e1, e2}));
}

TEST_F(FolderList, HiddenFilesLinksAndReparsePoints) {
  const fs::path root = dir("root");
  dir("root/.hidden");
  dir("root/visible");
  dir("elsewhere/target");
  std::ofstream(root / "file.txt") << "x";
  fs::create_symlink(root / "file.txt", root / "link-to-file");
  fs::create_symlink(tmp.path() / "elsewhere/target", root / "link-to-dir");
  fs::create_symlink(root / "missing", root / "dangling");
  auto svc = service({root});

  EXPECT_EQ(names(*svc.list(root.string(), std::nullopt, false)), (std::vector<std::string>{"link-to-dir", "visible"}));
  auto all = svc.list(root.string(), std::nullopt, true);
  EXPECT_EQ(names(*all), (std::vector<std::string>{".hidden", "link-to-dir", "visible"}));
  EXPECT_TRUE(all->items[0].hidden);
  EXPECT_FALSE(all->items[0].reparse_point);
  EXPECT_TRUE(all->items[1].reparse_point);
  EXPECT_EQ(all->items[1].path, (root / "link-to-dir").string());  // the entry, not its target
  EXPECT_TRUE(all->items[1].accessible);

  // A hidden root is listed whatever showHidden says.
  auto roots = service({dir(".secret"), root}).list(std::nullopt, std::nullopt, false);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->parent_canonical, "");
  EXPECT_EQ(names(*roots), (std::vector<std::string>{".secret", "root"}));
  EXPECT_TRUE(roots->items[0].hidden);
}

// Root reads every folder, so the unreadable case runs as "nobody" when needed.
TEST_F(FolderList, UnreadableFolderIsListedAsInaccessible) {
  const fs::path root = dir("root");
  dir("root/locked");
  dir("root/open");
  fs::permissions(root / "locked", fs::perms::none);
  auto check = [&] {
    auto r = service({root}).list(root.string(), std::nullopt, false);
    return r && r->items.size() == 2 && !r->items[0].accessible && r->items[1].accessible;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FolderList, ContainmentComparesWholeCanonicalComponents) {
  const fs::path me = dir("Users/me");
  dir("Users/me/projects");
  dir("Users/meX");
  dir("Users/other");
  dir("Users/Me/projects");
  std::ofstream(me / "notes.txt") << "x";
  auto svc = service({me.string() + "/"});
  const std::string base = tmp.path().string();

  EXPECT_EQ(*svc.resolve_inside_roots(base + "/Users/me/projects"), base + "/Users/me/projects");
  EXPECT_EQ(*svc.resolve_inside_roots(base + "/Users/me/./projects/"), base + "/Users/me/projects");
  EXPECT_TRUE(svc.resolve_inside_roots(me.string()));  // the root itself

  const std::pair<std::string, proto::ProtoError> refused[] = {
      {base + "/Users/meX", {ErrorCode::UnsupportedPath, "'" + base + "/Users/meX' is outside the approved roots"}},
      {base + "/Users/me/../other",
       {ErrorCode::UnsupportedPath, "'" + base + "/Users/me/../other' is outside the approved roots"}},
      // Case matters on this platform.
      {base + "/Users/Me/projects",
       {ErrorCode::UnsupportedPath, "'" + base + "/Users/Me/projects' is outside the approved roots"}},
      {base + "/Users/me/nope", {ErrorCode::PathNotFound, "path '" + base + "/Users/me/nope' does not exist"}},
      {base + "/Users/me/notes.txt", {ErrorCode::PathNotFound, "'" + base + "/Users/me/notes.txt' is not a directory"}},
      // Read up to the NUL, this would name the root itself.
      {me.string() + std::string("\0/../other", 10),
       {ErrorCode::Internal, "cannot resolve '" + me.string() + std::string("\0/../other", 10) +
                                 "': Invalid argument (os error 22)"}},
  };
  for (const auto& [path, want] : refused) {
    auto r = svc.list(path, std::nullopt, false);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().code, want.code) << path;
    EXPECT_EQ(r.error().message, want.message);
  }
}

TEST_F(FolderList, RootsThatAreNotFoldersAreDropped) {
  const fs::path good = dir("good");
  std::ofstream(tmp.path() / "file") << "x";
  auto svc = service({(tmp.path() / "missing").string(), (tmp.path() / "file").string(), good.string(), good.string()});
  EXPECT_EQ(svc.roots(), (std::vector<std::string>{good.string(), good.string()}));
}

TEST(FolderPaths, StripVerbatim) {
  EXPECT_EQ(strip_verbatim(R"(\\?\C:\Users\me)"), R"(C:\Users\me)");
  EXPECT_EQ(strip_verbatim(R"(\\?\UNC\server\share)"), R"(\\server\share)");
  EXPECT_EQ(strip_verbatim("/home/me"), "/home/me");
}

}  // namespace
}  // namespace tovik::folders
