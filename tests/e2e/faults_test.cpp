// The real binary when its process or its disk fails: killed in the middle of
// writes, killed with sessions running, started on a folder it cannot write.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/phone.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "store/store.hpp"
#include "support/companion.hpp"
#include "support/proc_view.hpp"

namespace tovik::test_support {
namespace {

namespace fs = std::filesystem;
using transport::test::IoThreads;

// One value of the first row of `sql`, read with SQLite directly; "" when
// the database does not open or the query fails.
std::string query_text(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      if (const auto* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Makes a folder or file unwritable even for root (the immutable flag);
// false where the file system refuses.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// The folder and everything in it, made unwritable (root) or read-only (others).
bool make_read_only(const fs::path& folder, bool on) {
  std::vector<fs::path> paths{folder};
  for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path());
  bool ok = true;
  for (const auto& p : paths) {
    if (::geteuid() == 0) {
      ok = set_immutable(p, on) && ok;
    } else {
      std::error_code ec;
      fs::permissions(p, fs::perms::owner_write, on ? fs::perm_options::remove : fs::perm_options::add, ec);
      ok = !ec && ok;
    }
  }
  return ok;
}

int number_after(const std::string& text, const std::string& prefix) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(prefix + "([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

class Faults : public ::testing::Test {
 protected:
  proto::Response request(client::Phone& phone, const std::string& type, proto::JsonValue payload = {}) {
    return must(io.run(phone.request(type, std::move(payload))));
  }
  IoThreads io;
};

TEST_F(Faults, KilledDuringWritesTheStoreOpensWithGrantsAndIdentity) {
  auto first = Companion::start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->out().expect("listening for companions"));
  auto paired = must(first->paired_phone(io));
  const fs::path db = first->app_folder() / store::kDatabaseFileName;

  // Idempotent requests each write a record; a few connections keep the
  // writes coming (each connection may send 60 a minute).
  std::vector<client::Phone> writers;
  for (int c = 0; c < 4; ++c) {
    writers.push_back(must(first->connect(io)));
    must(io.run(writers.back().authenticate(paired.device_id, paired.key, first->pin())));
  }
  for (auto& writer : writers)
    for (int i = 0; i < 55; ++i) {
      const auto text = proto::Envelope{common::Uuid::new_v4().to_string(), "session.detach", 1,
                                        proto::to_json(proto::SessionDetachReq{common::Uuid::new_v4(), 1, 0,
                                                                                proto::DetachReason::User})}
                            .encode();
      must(io.run(writer.send_text(text)));
    }
  // Killed once the writes are under way.
  must(io.run(writers.back().next_response()));
  first->kill(SIGKILL);
  ASSERT_EQ(first->wait_exit(), std::optional<int>(-SIGKILL));

  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_text(db, "SELECT status FROM grants WHERE device_id = '" + paired.device_id.to_string() + "'"),
            "active");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM identity"), "1");
  const std::string records = query_text(db, "SELECT count(*) FROM idempotency");
  std::printf("measure: killed with %s idempotency records committed of 220 sent\n", records.c_str());

  // The next start keeps the identity (same pin) and admits the same device.
  CompanionOptions options;
  options.home = first->home();
  auto second = Companion::start(options);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->out().expect("listening for companions")) << second->err().all();
  EXPECT_EQ(second->pin(), first->pin());
  auto phone = must(second->connect(io));
  must(io.run(phone.authenticate(paired.device_id, paired.key, second->pin())));
  EXPECT_FALSE(request(phone, "health.get").error);
}

TEST_F(Faults, KilledCompanionTakesItsSessionsProcessTreesWithIt) {
  auto companion = Companion::start();
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions"));
  auto paired = must(companion->paired_phone(io));
  auto& phone = paired.phone;

  std::vector<int> pids;
  for (int s = 0; s < 2; ++s) {
    auto created = must(client::result_of<proto::SessionCreateResult>(
        request(phone, "session.create",
                proto::to_json(proto::SessionCreateReq{companion->roots()[0].string(), "kill", "bash", 24, 80}))));
    must(client::result_of<proto::SessionAttachResult>(request(
        phone, "session.attach",
        proto::to_json(proto::SessionAttachReq{created.session_id, created.generation, 0, true, true, 24, 80}))));
    // A child that ignores hang-ups, one in a session of its own, and an
    // orphan whose parent is already gone.
    must(io.run(phone.send_binary(proto::frame::encode_input(
        created.session_id, created.generation,
        common::as_bytes("trap '' HUP; sleep 300 & k=$!; setsid sleep 301 & s=$!; (setsid sleep 302 & echo orphan-$!); "
                         "echo kid-$k own-$s shell-$$ done-$((6*7))\n")))));
    std::string text;
    while (text.find("done-42") == std::string::npos) {
      auto frame = io.run(phone.next_binary());
      ASSERT_TRUE(frame && *frame);
      const auto out = std::get<proto::frame::Output>(*proto::frame::decode(**frame));
      text.append(out.bytes.begin(), out.bytes.end());
    }
    for (const char* prefix : {"kid-", "own-", "orphan-", "shell-"}) {
      const int pid = number_after(text, prefix);
      ASSERT_GT(pid, 0) << prefix << " in " << text;
      pids.push_back(pid);
    }
  }

  companion->kill(SIGKILL);
  ASSERT_EQ(companion->wait_exit(), std::optional<int>(-SIGKILL));
  EXPECT_TRUE(eventually(
      [&] {
        return std::all_of(pids.begin(), pids.end(), [](int pid) {
          auto st = proc_stat(pid);
          return !st || st->state == 'Z';
        });
      },
      10s))
      << "a session's process outlived the companion";
}

TEST_F(Faults, AnUnwritableApplicationFolderIsAFatalStartNotACrash) {
  fs::path folder;
  CompanionOptions options;
  options.before_start = [&](const fs::path& app_folder) {
    folder = app_folder;
    ASSERT_TRUE(make_read_only(app_folder, true));
  };
  auto companion = Companion::start(options);
  ASSERT_TRUE(companion);
  const auto code = companion->wait_exit(20s);
  make_read_only(folder, false);  // lets the temporary HOME go
  EXPECT_EQ(code, std::optional<int>(1)) << companion->out().all() << companion->err().all();
  EXPECT_TRUE(companion->err().expect("tovik-companion failed to start: ")) << companion->err().all();
}

}  // namespace
}  // namespace tovik::test_support
