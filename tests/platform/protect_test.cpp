#include "platform/protect.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using common::Bytes;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

const Bytes kSecret = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86};

TEST(Protect, RoundTripsUnderAKeyFileCreatedOnFirstUse) {
  TempFolder temp;
  test_support::ScopedUmask open_umask(0);
  const fs::path folder = temp / "app";  // missing: created with the key
  auto blob = protect_data(kSecret, folder);
  ASSERT_TRUE(blob) << blob.error().full();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "identity.key"), 0600u);
  EXPECT_EQ(fs::file_size(folder / "identity.key"), 32u);
  // Only the key file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // Version byte, nonce, ciphertext, tag; nothing of the secret in the clear.
  ASSERT_EQ(blob->size(), 1 + 12 + kSecret.size() + 16);
  EXPECT_EQ((*blob)[0], 1);
  EXPECT_EQ(std::search(blob->begin(), blob->end(), kSecret.begin() + 4, kSecret.end()), blob->end());

  auto back = unprotect_data(*blob, folder);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, kSecret);

  // The same key serves later calls; each blob has its own nonce.
  const std::string key = read_file(folder / "identity.key");
  auto again = protect_data(kSecret, folder);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(read_file(folder / "identity.key"), key);

  auto empty = protect_data({}, folder);
  ASSERT_TRUE(empty);
  auto empty_back = unprotect_data(*empty, folder);
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(empty_back->empty());
}

TEST(Protect, DamagedBlobsAndForeignKeysAreRefused) {
  TempFolder temp;
  auto blob = protect_data(kSecret, temp.path());
  ASSERT_TRUE(blob);
  const std::string mismatch =
      "unprotect failed: protected data does not match the key (sealed by another user or key, or damaged)";

  struct Case {
    const char* what;
    Bytes blob;
    std::string want;
  };
  auto flipped = [&](std::size_t at) {
    Bytes b = *blob;
    b[at] ^= 0x01;
    return b;
  };
  const Case cases[] = {
      {"version", flipped(0), "unprotect failed: unknown protected data version 0"},
      {"nonce", flipped(5), mismatch},
      {"ciphertext", flipped(13), mismatch},
      {"tag", flipped(blob->size() - 1), mismatch},
      {"truncated", Bytes(blob->begin(), blob->begin() + 28), "unprotect failed: protected data is truncated"},
      {"empty", Bytes{}, "unprotect failed: protected data is truncated"},
  };
  for (const auto& c : cases) {
    auto r = unprotect_data(c.blob, temp.path());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().full(), c.want) << c.what;
  }

  TempFolder other;
  ASSERT_TRUE(protect_data(kSecret, other.path()));  // a key of its own
  auto foreign = unprotect_data(*blob, other.path());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().full(), mismatch);
}

TEST(Protect, UnprotectWithoutKeyFileFailsAndCreatesNone) {
  TempFolder temp;
  auto blob = protect_data(kSecret, temp / "a");
  ASSERT_TRUE(blob);
  fs::create_directory(temp / "b");
  auto r = unprotect_data(*blob, temp / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "unprotect failed: cannot open identity key file " + (temp / "b" / "identity.key").string() +
                                  ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(temp / "b" / "identity.key"));
}

TEST(Protect, UnfitKeyFilesAreRefusedAndKeptAsTheyAre) {
  struct Case {
    const char* what;
    std::string content;
    fs::perms mode;
    std::string want_tail;  // after "identity key file {path} "
  };
  const std::string good(32, 'k');
  const Case cases[] = {
      {"short", std::string(31, 'k'), fs::perms(0600), "holds 31 bytes; expected 32"},
      {"long", std::string(33, 'k'), fs::perms(0600), "holds 33 bytes; expected 32"},
      {"empty", "", fs::perms(0600), "holds 0 bytes; expected 32"},
      {"group-readable", good, fs::perms(0640), "is open to group or others (mode 0640); it must be 0600"},
      {"group-writable", good, fs::perms(0620), "is open to group or others (mode 0620); it must be 0600"},
      {"world-readable", good, fs::perms(0604), "is open to group or others (mode 0604); it must be 0600"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const fs::path key = temp / "identity.key";
    write_file(key, c.content);
    fs::permissions(key, c.mode);
    const std::string want = "identity key file " + key.string() + " " + c.want_tail;

    auto sealed = protect_data(kSecret, temp.path());
    ASSERT_FALSE(sealed) << c.what;
    EXPECT_EQ(sealed.error().full(), "protect failed: " + want) << c.what;
    auto opened = unprotect_data(Bytes(40, 1), temp.path());
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().full(), "unprotect failed: " + want) << c.what;

    EXPECT_EQ(read_file(key), c.content) << c.what;
    EXPECT_EQ(fs::status(key).permissions(), c.mode) << c.what;
  }

  TempFolder temp;
  fs::create_directory(temp / "identity.key");
  auto not_file = protect_data(kSecret, temp.path());
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error().full(),
            "protect failed: identity key file " + (temp / "identity.key").string() + " is not a regular file");
}

}  // namespace
}  // namespace tovik::platform
