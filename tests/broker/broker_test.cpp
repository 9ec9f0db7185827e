// The session table with real shells on real terminals: creation and its
// refusals, the limit, lookup, listing, a shell's own exit and `end`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/broker_fixture.hpp"

namespace tovik::broker {
namespace {

using namespace testing;
using proto::ErrorCode;
using test_support::eventually;
using test_support::TempFolder;

constexpr std::uint64_t kEpoch = 7;

template <class T>
std::optional<BrokerError> error_of(BrokerResult<T> result) {
  if (result) return std::nullopt;
  return std::move(result).error();
}

// Runs the operation named `name` on session `id`; its error, if any.
std::optional<BrokerError> operation(Broker& broker, std::string_view name, const Uuid& id, std::uint64_t g) {
  const Uuid device = Uuid::new_v4();
  if (name == "attach") return error_of(broker.attach(attach_request(id, g, 0, true, true), device));
  if (name == "detach") return error_of(broker.detach({id, g, 0, proto::DetachReason::User}, device));
  if (name == "input") return error_of(broker.input(id, g, device, common::as_bytes("x")));
  if (name == "resize") return error_of(broker.resize({id, g, 30, 90}));
  if (name == "takeover") return error_of(broker.takeover({id, g}, device));
  if (name == "interrupt") return error_of(broker.interrupt({id, g}));
  if (name == "end") return error_of(broker.end(id, g));
  ADD_FAILURE() << "no operation " << name;
  return std::nullopt;
}

class BrokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Broker> make_broker(std::size_t max_sessions = 4) {
    return Broker::create(rt.executor(), kEpoch, max_sessions);
  }
  // A shell that runs `body` as its script.
  proto::ShellInfo script_shell(const std::string& id, const std::string& body) {
    return posix_shell(id, tmp.file(id, "#!/bin/sh\n" + body + "\n"));
  }
  proto::SessionCreateResult create_ok(Broker& broker, const proto::ShellInfo& shell, std::uint16_t rows = 24,
                                       std::uint16_t cols = 80) {
    auto created = broker.create({shell}, create_request(shell.id, tmp.str(), rows, cols));
    if (!created) ADD_FAILURE() << created.error().display();
    return created ? *created : proto::SessionCreateResult{};
  }
  proto::SessionSummary summary_of(Broker& broker, const Uuid& id) {
    for (auto& s : broker.list())
      if (s.session_id == id) return s;
    ADD_FAILURE() << "not listed: " << id.to_string();
    return {};
  }
  bool exited(Broker& broker, const Uuid& id) { return summary_of(broker, id).state == proto::SessionState::Exited; }

  // The next event, or nothing within `limit`.
  std::optional<BrokerEvent> next_event(EventReceiver& events, std::chrono::milliseconds limit = 10s) {
    auto got = rt.run(events.recv(), limit);
    if (!got) return std::nullopt;
    if (auto* event = std::get_if<BrokerEvent>(&*got)) return *event;
    ADD_FAILURE() << "event channel lagged or closed";
    return std::nullopt;
  }
  // The next event, which must be a SessionChanged.
  proto::SessionSummary next_change(EventReceiver& events) {
    auto event = next_event(events);
    if (!event || !std::holds_alternative<SessionChanged>(*event)) {
      ADD_FAILURE() << "expected a SessionChanged";
      return {};
    }
    return std::get<SessionChanged>(*event).summary;
  }

  Runtime rt;
  TempFolder tmp;
};

TEST_F(BrokerTest, CreateRefusalsLeaveNothingBehind) {
  auto broker = make_broker();
  auto events = broker->subscribe();
  const auto file = tmp.file("plain.txt", "x", 0644);
  const auto loop = (tmp / "loop").string();
  std::filesystem::create_symlink(loop, loop);
  const auto missing = (tmp / "missing").string();
  const auto sh = posix_shell("sh", "/bin/sh");
  const auto off = posix_shell("off", "/bin/sh", false);
  const auto gone = posix_shell("gone", missing + "/sh");

  struct Case {
    std::string name;
    std::size_t max_sessions;
    std::string shell_id;
    std::string path;
    ErrorCode code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"limit zero", 0, "sh", tmp.str(), ErrorCode::SessionLimitReached, "session limit reached (0 running, max 0)"},
      {"unknown shell", 4, "pwsh", tmp.str(), ErrorCode::ShellMissing, "shell 'pwsh' not found"},
      {"unavailable shell", 4, "off", tmp.str(), ErrorCode::ShellMissing, "shell 'off' is not available"},
      {"missing folder", 4, "sh", missing, ErrorCode::PathNotFound, "path '" + missing + "' does not exist"},
      {"through a file", 4, "sh", file + "/sub", ErrorCode::PathNotFound, "path '" + file + "/sub' does not exist"},
      {"a file", 4, "sh", file, ErrorCode::PathNotFound, "'" + file + "' is not a directory"},
      {"link loop", 4, "sh", loop, ErrorCode::Internal,
       "cannot resolve '" + loop + "': Too many levels of symbolic links (os error 40)"},
      // Read up to the NUL, this would name the folder before it.
      {"a NUL in the path", 4, "sh", tmp.str() + std::string("\0/x", 3), ErrorCode::Internal,
       "cannot resolve '" + tmp.str() + std::string("\0/x", 3) + "': Invalid argument (os error 22)"},
      {"shell cannot start", 4, "gone", tmp.str(), ErrorCode::Internal,
       "failed to spawn shell: executable not found: " + missing + "/sh"},
  };
  if (::geteuid() != 0) {  // root passes every permission check
    const auto locked = tmp.folder("locked");
    ::chmod(locked.c_str(), 0);
    cases.push_back({"no permission", 4, "sh", locked + "/inner", ErrorCode::AccessDenied,
                     "access denied to '" + locked + "/inner'"});
  }
  const auto children = test_support::children_of(::getpid()).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limited = Broker::create(rt.executor(), kEpoch, c.max_sessions);
    auto& target = c.max_sessions == 4 ? *broker : *limited;
    auto created = target.create({sh, off, gone}, create_request(c.shell_id, c.path));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, c.code);
    EXPECT_EQ(created.error().message, c.message);
  }
  EXPECT_TRUE(broker->list().empty());
  EXPECT_LE(test_support::children_of(::getpid()).size(), children);
  EXPECT_EQ(events.try_recv(), std::nullopt);
}

TEST_F(BrokerTest, CreateStartsTheShellInTheCanonicalFolderAndAnnouncesIt) {
  auto broker = make_broker();
  auto events = broker->subscribe();
  CapturedLog log;
  const auto work = tmp.folder("work");
  std::filesystem::create_directory_symlink(work, tmp / "via-link");
  const auto shell = script_shell("pwd-sh", "pwd; stty size; exec sleep 60");
  auto request = create_request(shell.id, (tmp / "via-link" / "..").string() + "/via-link", 0, 0);
  request.label = "build";

  const auto before = common::now_ms();
  auto created = broker->create({shell}, request);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->generation, kEpoch);
  EXPECT_EQ(created->canonical_path, work);
  EXPECT_EQ(created->shell.exe_path, shell.exe_path);
  EXPECT_GE(created->started_at, before);

  const auto announced = next_change(events);
  EXPECT_EQ(announced.session_id, created->session_id);
  EXPECT_EQ(announced.state, proto::SessionState::Running);
  EXPECT_EQ(announced.label, "build");
  EXPECT_EQ(announced.project_path, work);
  EXPECT_EQ(announced.generation, kEpoch);
  EXPECT_FALSE(announced.exit_status);
  EXPECT_EQ(log.matching("broker: session created"),
            std::vector<std::string>{"broker: session created session=" + created->session_id.to_string() +
                                     " shell=pwd-sh cwd=" + work + "\n"});

  // Rows and columns of 0 start a 1x1 terminal and a 2x2 screen model.
  auto core = broker->session_core(created->session_id);
  ASSERT_TRUE(eventually([&] {
    auto c = core->lock();
    return text_of(c->ring.chunks_after(0)).find("1 1\r\n") != std::string::npos;
  }));
  const auto text = text_of(core->lock()->ring.chunks_after(0));
  EXPECT_TRUE(text.starts_with(work + "\r\n")) << text;
  const auto snap = core->lock()->tracker.snapshot();
  EXPECT_EQ(snap.rows, 2);
  EXPECT_EQ(snap.cols, 2);
}

TEST_F(BrokerTest, LimitCountsOnlyRunningSessions) {
  auto broker = make_broker(2);
  const auto waits = script_shell("waits", "read line; exit 0");
  const auto sleeps = script_shell("sleeps", "exec sleep 60");
  const auto first = create_ok(*broker, waits);
  create_ok(*broker, sleeps);

  auto refused = broker->create({sleeps}, create_request("sleeps", tmp.str()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::SessionLimitReached);
  EXPECT_EQ(refused.error().message, "session limit reached (2 running, max 2)");

  // The first shell exits by itself once it reads a line.
  const Uuid device = Uuid::new_v4();
  auto attached = broker->attach(attach_request(first.session_id, kEpoch, 0, true, true), device);
  ASSERT_TRUE(attached) << attached.error().display();
  ASSERT_TRUE(broker->input(first.session_id, kEpoch, device, common::as_bytes("go\n")));
  ASSERT_TRUE(eventually([&] { return exited(*broker, first.session_id); }, 10s));

  create_ok(*broker, sleeps);
  EXPECT_EQ(broker->list().size(), 3u);
}

TEST_F(BrokerTest, UnknownIdsAndStaleGenerationsAreRefusedByEveryOperation) {
  auto broker = make_broker();
  const auto live = create_ok(*broker, script_shell("sleeps", "exec sleep 60"));
  const Uuid unknown = Uuid::new_v4();

  for (const auto* name : {"attach", "detach", "input", "resize", "takeover", "interrupt", "end"}) {
    const auto op = [&](const Uuid& id, std::uint64_t g) { return operation(*broker, name, id, g); };
    SCOPED_TRACE(name);
    for (std::uint64_t generation : {kEpoch, kEpoch - 1, std::uint64_t{0}}) {
      auto missing = op(unknown, generation);
      ASSERT_TRUE(missing);
      EXPECT_EQ(missing->code, ErrorCode::SessionNotFound);
      EXPECT_EQ(missing->message, "session " + unknown.to_string() + " not found");
    }
    auto stale = op(live.session_id, kEpoch + 1);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->code, ErrorCode::SessionEnded);
    EXPECT_EQ(stale->message, "generation 8 is stale (broker epoch 7)");
  }
  EXPECT_FALSE(exited(*broker, live.session_id));
}

TEST_F(BrokerTest, ShellExitingByItselfRecordsItsCodeWithOneEvent) {
  auto broker = make_broker();
  auto events = broker->subscribe();
  const auto created = create_ok(*broker, script_shell("three", "echo bye; exit 3"));
  EXPECT_EQ(next_change(events).state, proto::SessionState::Running);

  const auto gone = next_change(events);
  EXPECT_EQ(gone.session_id, created.session_id);
  EXPECT_EQ(gone.state, proto::SessionState::Exited);
  EXPECT_EQ(gone.exit_status, 3);
  EXPECT_GE(gone.output_cursor, 1u);
  EXPECT_FALSE(gone.attached);

  const auto listed = summary_of(*broker, created.session_id);
  EXPECT_EQ(listed.state, proto::SessionState::Exited);
  EXPECT_EQ(listed.exit_status, 3);
  EXPECT_EQ(listed.output_cursor, gone.output_cursor);
  EXPECT_EQ(broker->total_bytes(), 0u);
  // Nobody can ask for its screen any more (see the attach below): given back.
  EXPECT_EQ(broker->session_core(created.session_id)->lock()->tracker.snapshot().rows, 2);

  // Ending it now answers the same and says nothing; the next event is
  // the next session's.
  auto ended = broker->end(created.session_id, kEpoch);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->terminated);
  EXPECT_TRUE(ended->escaped_processes.empty());
  const auto next = create_ok(*broker, script_shell("sleeps", "exec sleep 60"));
  EXPECT_EQ(next_change(events).session_id, next.session_id);

  auto attach = broker->attach(attach_request(created.session_id, kEpoch, 0, true, false), Uuid::new_v4());
  ASSERT_FALSE(attach);
  EXPECT_EQ(attach.error().code, ErrorCode::SessionEnded);
  EXPECT_EQ(attach.error().message, "session " + created.session_id.to_string() + " has exited");
}

TEST_F(BrokerTest, EndStopsTheTreeAndLaterOutputReachesNeitherRingNorScreen) {
  auto broker = make_broker();
  CapturedLog log;
  const auto created = create_ok(*broker, script_shell("chatty", "while :; do echo tick tick tick tick; done"));
  auto core = broker->session_core(created.session_id);
  ASSERT_TRUE(eventually([&] { return core->lock()->ring.next_seq() > 20; }));
  auto events = broker->subscribe();

  auto ended = broker->end(created.session_id, kEpoch);
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_TRUE(ended->terminated);
  EXPECT_TRUE(ended->escaped_processes.empty());

  std::uint64_t next_seq = 0;
  proto::TerminalSnapshot screen;
  {
    auto c = core->lock();
    EXPECT_TRUE(c->exited);
    EXPECT_TRUE(c->ring.empty());
    next_seq = c->ring.next_seq();
    screen = c->tracker.snapshot();
  }
  // Nobody can ask for the screen of an ended session: its memory went.
  EXPECT_EQ(screen.rows, 2);
  EXPECT_EQ(screen.cols, 2);
  EXPECT_EQ(broker->total_bytes(), 0u);
  const auto changed = next_change(events);
  EXPECT_EQ(changed.state, proto::SessionState::Exited);
  EXPECT_EQ(changed.output_cursor, next_seq - 1);
  EXPECT_FALSE(changed.exit_status);

  // The drain still records the code of the killed shell, and nothing else.
  ASSERT_TRUE(eventually([&] { return core->lock()->exit_code.has_value(); }, 10s));
  {
    auto c = core->lock();
    EXPECT_EQ(c->exit_code, 128u + 9);
    EXPECT_EQ(c->ring.next_seq(), next_seq);
    EXPECT_TRUE(c->ring.empty());
    EXPECT_EQ(c->tracker.snapshot(), screen);
  }
  const auto listed = summary_of(*broker, created.session_id);
  EXPECT_EQ(listed.state, proto::SessionState::Exited);
  EXPECT_EQ(listed.output_cursor, next_seq - 1);
  EXPECT_FALSE(listed.attached);
  EXPECT_EQ(listed.exit_status, 137);
  EXPECT_EQ(log.matching("broker: session ended, process tree terminated").size(), 1u);

  // Ending again is quiet; the next event is the next session's.
  ASSERT_TRUE(broker->end(created.session_id, kEpoch));
  const auto next = create_ok(*broker, script_shell("sleeps", "exec sleep 60"));
  EXPECT_EQ(next_change(events).session_id, next.session_id);
  EXPECT_EQ(log.matching("broker: session ended, process tree terminated").size(), 1u);
}

TEST_F(BrokerTest, EndingAnExitedSessionEndsWhatItsShellLeftRunning) {
  auto broker = make_broker();
  const auto marker = test_support::marker(1);
  const auto created = create_ok(*broker, script_shell("leaves", "trap '' HUP; sleep " + marker + " & exit 0"));
  ASSERT_TRUE(eventually([&] { return exited(*broker, created.session_id); }, 10s));
  auto left = [&] { return !test_support::pids_running({"sleep", marker}).empty(); };
  EXPECT_TRUE(eventually(left, 10s));
  ASSERT_TRUE(broker->end(created.session_id, kEpoch));
  EXPECT_TRUE(eventually([&] { return !left(); }, 10s));
}

}  // namespace
}  // namespace tovik::broker
