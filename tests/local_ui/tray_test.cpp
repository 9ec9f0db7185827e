// The tray handler and the UI command loop against a real store, pairing
// manager and broker with /bin/sh sessions; dialogs answered through the
// console back end from scripted input.
#include "local_ui/tray.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "support/broker_fixture.hpp"
#include "local_ui/qrcode.hpp"
#include "local_ui/ui_console.hpp"
#include "common/time.hpp"
#include "folders/folder_service.hpp"
#include "pairing/pairing_manager.hpp"
#include "platform/host.hpp"
#include "store/store.hpp"

namespace tovik::local_ui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using broker::testing::CapturedLog;
using broker::testing::Runtime;
using test_support::eventually;
using test_support::TempFolder;

constexpr std::string_view kDeviceId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    auto opened = store::Store::open_at({tmp / "companion.db", tmp.path()});
    if (!opened) std::abort();
    store = *opened;
    shared->store = store;
    shared->pairing = pairing::PairingManager::create();
    shared->broker = broker::Broker::create(rt.executor(), 1, 4);
    shared->computer_name = "build-box";
    shared->shells = {broker::testing::posix_shell("sh", "/bin/sh")};
    auto [tx, rx] = common::UnboundedQueue<phone_server::Nudge>::create(rt.executor());
    shared->ui_nudge.emplace(std::move(tx));
    nudges.emplace(std::move(rx));
    std::filesystem::create_directories(home);
    set_roots({home});
  }

  void set_roots(const std::vector<std::string>& roots) {
    auto config = store->config();
    ASSERT_TRUE(config);
    config->approved_roots = roots;
    ASSERT_TRUE(store->save_config(*config));
    shared->install_folders(std::make_shared<folders::FolderService>(roots, store));
  }
  std::vector<std::string> stored_roots() { return store->config()->approved_roots; }

  std::size_t drain_nudges() {
    std::size_t n = 0;
    while (nudges->try_recv()) ++n;
    return n;
  }

  void save_grant(std::string_view id, std::string name) {
    store::DeviceGrantRow row;
    row.device_id = *common::Uuid::parse(id);
    row.name = std::move(name);
    row.spki = common::Bytes(id.begin(), id.end());  // unique per grant, which is all the store asks
    row.status = std::string(store::kGrantActive);
    ASSERT_TRUE(store->save_grant(row));
  }

  common::Uuid start_session(std::optional<std::string> label = std::nullopt) {
    auto request = broker::testing::create_request("sh", tmp.str());
    request.label = std::move(label);
    auto created = shared->broker->create(shared->shells, request);
    if (!created) {
      ADD_FAILURE() << created.error().display();
      return {};
    }
    return created->session_id;
  }
  proto::SessionState state_of(const common::Uuid& id) {
    for (const auto& s : shared->broker->list())
      if (s.session_id == id) return s.state;
    ADD_FAILURE() << "not listed";
    return proto::SessionState::Exited;
  }

  // Runs the loop over `commands` on this thread; it returns once they are done.
  void execute(std::vector<UiCommand> commands) {
    auto [tx, rx] = UiCommandQueue::create();
    for (auto& c : commands) ASSERT_TRUE(tx.send(std::move(c)));
    { auto last = std::move(tx); }
    ui_command_loop(std::move(rx), context());
  }
  UiCommandContext context() {
    UiCommandContext c;
    c.events = [this](UserEvent ev) {
      std::lock_guard lock(events_mutex);
      posted.push_back(std::move(ev));
      return true;
    };
    c.app_folder = tmp / "app";
    c.shared = shared;
    c.out = &printed;
    return c;
  }

  Runtime rt;  // first in, last out: it waits for the tasks on it
  TempFolder tmp;
  // Approved roots must exist for the folder service to keep them.
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  const std::string home = base + "/Me";
  std::shared_ptr<store::Store> store;
  std::shared_ptr<phone_server::Shared> shared = std::make_shared<phone_server::Shared>();
  std::optional<common::UnboundedQueue<phone_server::Nudge>::Receiver> nudges;
  std::ostringstream printed;
  std::mutex events_mutex;
  std::vector<UserEvent> posted;
};

// ---- UI command loop ----

TEST_F(TrayTest, PauseIsPersistedAndTogglesBack) {
  CapturedLog log;
  for (bool paused : {true, false}) {
    execute({cmd::SetPaused{paused}});
    EXPECT_EQ(shared->is_paused(), paused);
    EXPECT_EQ(store->config()->paused, paused);
    EXPECT_EQ(drain_nudges(), 1u);
  }
  EXPECT_EQ(log.matching("tovik_companion: pause"),
            (std::vector<std::string>{"tovik_companion: pause toggled from tray paused=true\n",
                                      "tovik_companion: pause toggled from tray paused=false\n"}));
}

TEST_F(TrayTest, AddRootAppendsUnlessPresentComparingExactly) {
  struct Case {
    std::string path;
    std::string stored;  // the text kept; empty when nothing is added
  };
  const std::vector<Case> cases{
      {home, ""},
      {base + "/ME", base + "/ME"},  // another folder here, not the same in another case
      {base + "/Mé", base + "/Mé"},
      {base + "/new", base + "/new"},
      {base + "/bad\xff", base + "/bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::create_directories(c.path);
    set_roots({home});
    drain_nudges();
    CapturedLog log;
    execute({cmd::AddRoot{c.path}});
    const bool added = !c.stored.empty();
    std::vector<std::string> want{home};
    if (added) want.push_back(c.stored);
    EXPECT_EQ(stored_roots(), want);
    // The folder service in use keeps the roots that exist.
    std::erase_if(want, [](const auto& root) { return !std::filesystem::is_directory(root); });
    EXPECT_EQ(shared->approved_roots(), want);
    EXPECT_EQ(log.matching("tovik_companion: root already present").size(), added ? 0u : 1u);
    EXPECT_EQ(log.matching("tovik_companion: adding approved root").size(), 1u);
    EXPECT_EQ(drain_nudges(), added ? 1u : 0u);
  }
}

TEST_F(TrayTest, RemoveRootTakesExactMatchesAndNeverTheLastFolder) {
  struct Case {
    std::vector<std::string> roots;
    std::string folder;
    std::vector<std::string> want;
    bool saved;
  };
  const std::vector<Case> cases{
      {{"/a"}, "/a", {"/a"}, false},
      {{}, "/a", {}, false},
      {{"/a", "/b", "/a"}, "/a", {"/b"}, true},
      {{"/a", "/b"}, "/A", {"/a", "/b"}, true},
      {{"/a", "/b"}, "/c", {"/a", "/b"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    set_roots(c.roots);
    drain_nudges();
    CapturedLog log;
    execute({cmd::RemoveRoot{c.folder}});
    EXPECT_EQ(stored_roots(), c.want);
    EXPECT_EQ(drain_nudges(), c.saved ? 1u : 0u);
    EXPECT_EQ(log.matching("tovik_companion: removing approved root path=" + c.folder).size(), 1u);
  }
}

TEST_F(TrayTest, PairDecisionReachesThePendingRequest) {
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve);
    const auto offer = shared->pairing->open_offer(shared->pc_id(), "build-box", "127.0.0.1", 47077);
    auto request = shared->pairing->validate_request(offer.token, "10.0.0.9", "Pixel", {1, 2, 3});
    ASSERT_TRUE(request);
    CapturedLog log;
    execute({cmd::PairDecision{request->pending_id, approve}, cmd::PairDecision{common::Uuid::new_v4(), true}});
    auto decision = rt.run(shared->pairing->wait_decision(request->pending_id));
    ASSERT_TRUE(decision && *decision);
    EXPECT_EQ(std::holds_alternative<proto::PairApproved>(**decision), approve);
    EXPECT_EQ(log.matching("tovik_companion: pairing decision from local user pending_id=" +
                           request->pending_id.to_string() + " approve=" + (approve ? "true" : "false")).size(),
              1u);
  }
}

TEST_F(TrayTest, PairWritesTheImageAndPrintsTheCodeOfTheOffer) {
  auto config = store->config();
  config->port = 47999;
  ASSERT_TRUE(store->save_config(*config));
  CapturedLog log;
  execute({cmd::Pair{}});

  EXPECT_GT(std::filesystem::file_size(pairing_image_path(tmp / "app")), 0u);
  const std::string out = printed.str();
  const std::string head = "\nScan to pair (or enter the code manually):\n";
  ASSERT_TRUE(out.starts_with(head)) << out;
  const auto at = out.find("\nPairing code: ");
  ASSERT_NE(at, std::string::npos);
  const std::string code = out.substr(at + 15, 8);
  const auto link_at = out.find("\nOn a computer: tovik pair 'tovik://pair?host=");
  ASSERT_NE(link_at, std::string::npos) << out;
  const auto link_end = out.find("'\n", link_at);
  ASSERT_NE(link_end, std::string::npos);
  EXPECT_EQ(out.substr(at, link_at - at),
            "\nPairing code: " + code + "\nOn the phone: host " + platform::primary_ipv4() + ":47999");
  EXPECT_NE(out.substr(link_at, link_end - link_at).find("&port=47999&token="), std::string::npos);
  EXPECT_EQ(out.substr(link_end), "'\nThe offer expires in 120 seconds.\n\n");
  // The QR block: half-block lines between the heading and the code.
  EXPECT_NE(out.substr(head.size(), at - head.size()).find("\u2588"), std::string::npos);
  // The printed code is the open offer's: it admits a request.
  EXPECT_TRUE(shared->pairing->validate_request(code, "10.0.0.9", "Pixel", {1}));
  EXPECT_EQ(log.matching("tovik_companion: pairing offer opened expires_at=").size(), 1u);
}

TEST_F(TrayTest, PairStillPrintsWhenTheImageCannotBeWritten) {
  test_support::write_file(tmp / "app", "a file where the folder should be");
  CapturedLog log;
  execute({cmd::Pair{}});
  EXPECT_EQ(log.matching("tovik_companion: could not render QR PNG error=").size(), 1u);
  EXPECT_NE(printed.str().find("\nPairing code: "), std::string::npos);
}

TEST_F(TrayTest, RevokeMarksTheGrantTellsTheDeviceAndDisconnectsIt) {
  save_grant(kDeviceId, "Pixel");
  const auto device = *common::Uuid::parse(kDeviceId);
  auto queue = transport::OutQueue::create(rt.executor());
  auto bystander = transport::OutQueue::create(rt.executor());
  shared->registry.add(device, common::Uuid::new_v4(), transport::WsSender(queue));
  shared->registry.add(common::Uuid::new_v4(), common::Uuid::new_v4(), transport::WsSender(bystander));
  drain_nudges();
  CapturedLog log;
  execute({cmd::Revoke{device, "Pixel"}});

  EXPECT_EQ(store->grants()->at(0).status, store::kGrantRevoked);
  EXPECT_EQ(drain_nudges(), 1u);
  EXPECT_EQ(log.matching("tovik_companion: revoking device from tray"),
            std::vector<std::string>{"tovik_companion: revoking device from tray device_id=" + std::string(kDeviceId) +
                                     " name=Pixel\n"});
  auto first = rt.run(queue->take());
  ASSERT_TRUE(first && *first);
  auto* control = std::get_if<transport::OutMsg::Control>(&(*first)->item);
  ASSERT_TRUE(control);
  auto env = proto::Envelope::decode(control->text);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->type, "event.access.revoked");
  EXPECT_EQ(proto::to_json(proto::EmptyEvent{}), env->payload);
  auto second = rt.run(queue->take());
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::holds_alternative<transport::OutMsg::Close>((*second)->item));
  EXPECT_EQ(bystander->len(), 0u);
}

TEST_F(TrayTest, RevokeOfAnUnknownDeviceChangesNothing) {
  save_grant(kDeviceId, "Pixel");
  drain_nudges();
  CapturedLog log;
  execute({cmd::Revoke{common::Uuid::new_v4(), "Ghost"}});
  EXPECT_EQ(store->grants()->at(0).status, store::kGrantActive);
  EXPECT_EQ(log.matching("tovik_companion: revoke failed").size(), 0u);
}

TEST_F(TrayTest, EndSessionEndsItAndNudgesEvenWhenItFails) {
  const auto id = start_session("build");
  drain_nudges();
  CapturedLog log;
  execute({cmd::EndSession{id, "build"}, cmd::EndSession{common::Uuid::new_v4(), "gone"}});
  EXPECT_EQ(state_of(id), proto::SessionState::Exited);
  EXPECT_EQ(drain_nudges(), 2u);
  EXPECT_EQ(log.matching("tovik_companion: ending session from tray session_id=" + id.to_string() + " label=build\n")
                .size(),
            1u);
  EXPECT_EQ(log.matching("tovik_companion: end session failed error=\"SESSION_NOT_FOUND: ").size(), 1u);
}

TEST_F(TrayTest, QuitEndsEveryRunningSessionThenAsksTheLoopToExit) {
  const auto a = start_session();
  const auto b = start_session("second");
  CapturedLog log;
  execute({cmd::Quit{}});
  EXPECT_EQ(state_of(a), proto::SessionState::Exited);
  EXPECT_EQ(state_of(b), proto::SessionState::Exited);
  std::lock_guard lock(events_mutex);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Exit>(posted[0]));
  EXPECT_EQ(log.matching("tovik_companion: quit confirmed; ending all sessions").size(), 1u);
}

// ---- tray handler ----

TEST_F(TrayTest, BuildMenuReadsGrantsSessionsRootsAndPause) {
  save_grant(kDeviceId, "Pixel");
  const auto id = start_session("build");
  shared->paused = true;
  MenuSnapshot want;
  want.grants = *store->grants();
  want.sessions = shared->broker->list();
  want.approved_roots = std::vector<std::string>{home};
  want.paused = true;
  const Menu menu = TrayApp::build_menu(*shared);
  EXPECT_EQ(menu, menu_for(want));
  EXPECT_TRUE(menu_has_id(menu, "end:" + id.to_string()));
  EXPECT_TRUE(menu_has_id(menu, "revoke:" + std::string(kDeviceId)));
}

class TrayHandlerTest : public TrayTest {
 protected:
  // The handler's commands for one event, with dialogs answered from `input`.
  std::vector<UiCommand> handle(const UserEvent& ev, const std::string& input, std::string* out_text = nullptr) {
    std::istringstream in(input);
    std::ostringstream out, err;
    auto [tx, rx] = UiCommandQueue::create();
    {
      auto ui = make_console_backend(in, out, err);
      TrayApp app(*ui, std::move(tx), shared);
      app.user_event(ev);
    }
    std::vector<UiCommand> sent;
    while (auto c = rx.recv_for(0ms)) sent.push_back(std::move(c->command));
    if (out_text) *out_text = out.str();
    return sent;
  }
};

TEST_F(TrayHandlerTest, ClicksAndPromptsBecomeCommandsAfterTheirQuestions) {
  save_grant(kDeviceId, "Pixel");
  const auto device = *common::Uuid::parse(kDeviceId);
  const auto session = start_session("build");
  const auto other = common::Uuid::new_v4();
  const auto pending = common::Uuid::new_v4();
  const std::string quit_q = "TOVIK Shell Companion\n" + std::string(ui_text::kQuitText) + "\n[y/N] ";
  const std::string revoke_q = "Revoke device\n" + ui_text::revoke_text("Pixel") + "\n[y/N] ";
  const std::string end_q = "End session\n" + ui_text::end_text("build") + "\n[y/N] ";
  const std::string pick_q = std::string(ui_text::kAddRootTitle) + "\nFolder path: ";
  const phone_server::PairingPrompt prompt{pending, "Pixel 8", "3F2A-09C1-77DE-B005", common::now_ms() + 120'000};
  const phone_server::PairingPrompt expired{pending, "Pixel 8", "3F2A-09C1-77DE-B005", common::now_ms() - 1};
  const std::string pair_q = "Pair a phone?\n“Pixel 8” wants to pair with this PC.\n\nVerification phrase:\n"
                             "3F2A-09C1-77DE-B005\n\nOnly approve if the phone shows the same phrase.\n[y/N] ";
  using Cmds = std::vector<UiCommand>;
  struct Case {
    std::string name;
    UserEvent event;
    std::string input;
    std::string asked;
    Cmds want;
  };
  const std::vector<Case> cases{
      {"pair", event::Menu{"pair"}, "", "", Cmds{cmd::Pair{}}},
      {"pause", event::Menu{"pause"}, "", "", Cmds{cmd::SetPaused{true}}},
      {"quit yes", event::Menu{"quit"}, "y\n", quit_q, Cmds{cmd::Quit{}}},
      {"quit no", event::Menu{"quit"}, "n\n", quit_q, Cmds{}},
      {"add root", event::Menu{"addroot"}, tmp.str() + "/./\n", pick_q,
       Cmds{cmd::AddRoot{std::filesystem::canonical(tmp.path())}}},
      {"add root that does not exist", event::Menu{"addroot"}, tmp.str() + "/none\n", pick_q, Cmds{}},
      {"add root cancelled", event::Menu{"addroot"}, "\n", pick_q, Cmds{}},
      {"revoke", event::Menu{"revoke:" + std::string(kDeviceId)}, "yes\n", revoke_q, Cmds{cmd::Revoke{device, "Pixel"}}},
      {"revoke refused", event::Menu{"revoke:" + std::string(kDeviceId)}, "\n", revoke_q, Cmds{}},
      {"revoke unknown device", event::Menu{"revoke:" + other.to_string()}, "y\n",
       "Revoke device\n" + ui_text::revoke_text(other.to_string()) + "\n[y/N] ", Cmds{cmd::Revoke{other, other.to_string()}}},
      {"end", event::Menu{"end:" + session.to_string()}, "Y\n", end_q, Cmds{cmd::EndSession{session, "build"}}},
      {"end unknown session", event::Menu{"end:" + other.to_string()}, "y\n",
       "End session\n" + ui_text::end_text(other.to_string()) + "\n[y/N] ", Cmds{cmd::EndSession{other, other.to_string()}}},
      {"delroot", event::Menu{"delroot:/srv/My Work"}, "", "", Cmds{cmd::RemoveRoot{"/srv/My Work"}}},
      {"revoke without uuid", event::Menu{"revoke:Pixel"}, "y\n", "", Cmds{}},
      {"end without uuid", event::Menu{"end:"}, "y\n", "", Cmds{}},
      {"unknown id", event::Menu{"settings"}, "y\n", "", Cmds{}},
      {"prompt approved", prompt, "yes\n", pair_q, Cmds{cmd::PairDecision{pending, true}}},
      {"prompt refused", prompt, "no\n", pair_q, Cmds{cmd::PairDecision{pending, false}}},
      {"prompt at end of input", prompt, "", pair_q + "\n", Cmds{cmd::PairDecision{pending, false}}},
      // Its offer has lapsed: closed unanswered, and no decision is sent.
      {"prompt already expired", expired, "yes\n", pair_q + "\nNo answer in time; this question is closed.\n", Cmds{}},
      {"refresh before the icon", event::RefreshMenu{}, "", "", Cmds{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    EXPECT_EQ(handle(c.event, c.input, &asked), c.want);
    // Nothing but the question; a refresh before the icon exists shows no menu.
    EXPECT_TRUE(asked.starts_with(c.asked)) << asked;
    if (c.input.empty() || c.asked.empty()) {
      EXPECT_EQ(asked, c.asked);
    }
  }
}

TEST_F(TrayHandlerTest, PauseSendsTheOppositeOfTheCurrentFlag) {
  shared->paused = true;
  EXPECT_EQ(handle(event::Menu{"pause"}, ""), std::vector<UiCommand>{cmd::SetPaused{false}});
}

// The whole path: console input, the tray on the loop thread, commands on
// their own thread, and Quit ending the loop.
TEST_F(TrayTest, ConsoleClicksRunUntilQuitEndsSessionsAndTheLoop) {
  const auto a = start_session();
  const auto b = start_session();
  std::istringstream in("pause\nquit\ny\n");
  std::ostringstream out, err;
  auto ui = make_console_backend(in, out, err);
  auto [tx, rx] = UiCommandQueue::create();
  auto ctx = context();
  ctx.events = ui->proxy();
  auto commands = std::async(std::launch::async, [&rx = rx, ctx] { ui_command_loop(std::move(rx), ctx); });
  CapturedLog log;
  auto loop = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
    return run_tray(*ui, std::move(tx), shared);
  });
  if (loop.wait_for(10s) != std::future_status::ready) {
    (void)ui->proxy()(event::Exit{});
    FAIL() << "the loop did not end";
  }
  EXPECT_TRUE(loop.get());
  // The tray's sender went with the loop, so the command thread ends too.
  ASSERT_EQ(commands.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shared->is_paused());
  EXPECT_EQ(state_of(a), proto::SessionState::Exited);
  EXPECT_EQ(state_of(b), proto::SessionState::Exited);
  EXPECT_EQ(log.matching("tovik_companion: tray icon ready").size(), 1u);
  ui.reset();  // the reader is done with `out`
  const std::string shown = out.str();
  EXPECT_NE(shown.find("[ ] Pause remote access  [pause]\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("TOVIK Shell Companion\n" + std::string(ui_text::kQuitText) + "\n[y/N] "), std::string::npos);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tovik::local_ui
