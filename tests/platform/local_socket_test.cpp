// Local sockets of the control channel: private folders, stale sockets,
// bounded lines, the one-copy lock.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"
#include "platform/local_socket.hpp"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;
using test_support::TempFolder;

Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(LocalSocket, PrivateFolderIsMadeOrTightenedAndAnythingElseRefused) {
  TempFolder tmp;
  ASSERT_TRUE(ensure_private_folder(tmp / "a" / "b"));
  EXPECT_EQ(test_support::mode_of(tmp / "a" / "b"), 0700u);
  ::chmod((tmp / "a" / "b").c_str(), 0755);
  ASSERT_TRUE(ensure_private_folder(tmp / "a" / "b"));
  EXPECT_EQ(test_support::mode_of(tmp / "a" / "b"), 0700u);
  tmp.file("f", "x", 0600);
  EXPECT_FALSE(ensure_private_folder(tmp / "f"));
  std::filesystem::create_directory_symlink(tmp / "a", tmp / "link");
  EXPECT_FALSE(ensure_private_folder(tmp / "link"));
}

TEST(LocalSocket, ListenerReplacesAStaleSocketAndOnlyItsOwnerConnects) {
  TempFolder tmp;
  const auto path = tmp / "control.sock";
  auto none = connect_local(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  {
    auto first = LocalListener::bind(path);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(test_support::mode_of(path), 0600u);
    auto client = connect_local(path);
    ASSERT_TRUE(client && *client);
    auto accepted = first->accept(1s);
    ASSERT_TRUE(accepted && *accepted);
    auto peer = peer_credentials((*accepted)->get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, current_user_id());
    EXPECT_EQ(peer->pid, current_process_id());
    auto idle = first->accept(10ms);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed with its listener
  // A socket file nobody listens on (a crashed run) counts as nobody there and is replaced.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  auto nobody = connect_local(path);
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
  auto replaced = LocalListener::bind(path);
  ASSERT_TRUE(replaced) << replaced.error().full();
  auto reached = connect_local(path);
  EXPECT_TRUE(reached && *reached);
  tmp.file("plain", "x", 0600);
  EXPECT_FALSE(LocalListener::bind(tmp / "plain"));  // never removes what is not a socket
  EXPECT_FALSE(LocalListener::bind(tmp / std::string(120, 'x')));
}

TEST(LocalSocket, LinesAreBoundedInSizeAndTime) {
  TempFolder tmp;
  auto listener = LocalListener::bind(tmp / "s");
  ASSERT_TRUE(listener);
  auto client_fd = connect_local(tmp / "s");
  ASSERT_TRUE(client_fd && *client_fd);
  auto server_fd = listener->accept(1s);
  ASSERT_TRUE(server_fd && *server_fd);
  LineStream client(std::move(**client_fd));
  LineStream server(std::move(**server_fd));

  ASSERT_TRUE(client.write_all("one\ntwo\n", in(1s)));
  EXPECT_EQ(*server.read_line(16, in(1s)), std::optional<std::string>("one"));
  EXPECT_TRUE(server.line_buffered());
  EXPECT_EQ(*server.read_line(16, in(1s)), std::optional<std::string>("two"));

  const auto started = std::chrono::steady_clock::now();
  auto silent = server.read_line(16, in(100ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().full(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // Refused before the line ends: the reader never holds more than the limit and a chunk.
  ASSERT_TRUE(client.write_all(std::string(100, 'x'), in(1s)));
  auto long_line = server.read_line(16, in(1s));
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().full(), "line too long");

  // A last line cut off by the end of the stream is not a line.
  LineStream again(std::move(**connect_local(tmp / "s")));
  LineStream peer(std::move(**listener->accept(1s)));
  ASSERT_TRUE(again.write_all("half", in(1s)));
  { LineStream gone = std::move(again); }
  auto end = peer.read_line(16, in(1s));
  ASSERT_TRUE(end) << end.error().full();
  EXPECT_FALSE(*end);
}

TEST(LocalSocket, OneHolderOfTheLockAndOthersLearnItsPid) {
  TempFolder tmp;
  std::optional<std::int64_t> holder;
  auto first = InstanceLock::try_acquire(tmp / "lock", &holder);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(test_support::read_file(tmp / "lock"), std::to_string(::getpid()) + "\n");
  auto second = InstanceLock::try_acquire(tmp / "lock", &holder);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(holder, std::optional<std::int64_t>(::getpid()));
  first->reset();
  auto third = InstanceLock::try_acquire(tmp / "lock", nullptr);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(LocalSocket, AWakeupWakesAWaitAndClears) {
  auto wakeup = Wakeup::create();
  ASSERT_TRUE(wakeup);
  const int fds[] = {wakeup->fd()};
  EXPECT_EQ(*wait_readable(fds, in(10ms)), std::nullopt);
  std::thread([&] { wakeup->notify(); }).join();
  EXPECT_EQ(*wait_readable(fds, in(1s)), std::optional<std::size_t>(0));
  wakeup->clear();
  EXPECT_EQ(*wait_readable(fds, in(10ms)), std::nullopt);
}

}  // namespace
}  // namespace tovik::platform
