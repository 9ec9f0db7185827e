// Start-up in a fixed order, the runtime and its listeners, the tray on the
// main thread until Quit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "phone_server/event_fanout.hpp"
#include "phone_server/requests.hpp"
#include "app/command_line.hpp"
#include "app/commands.hpp"
#include "app/logging.hpp"
#include "control/server.hpp"
#include "local_ui/prompt_router.hpp"
#include "platform/local_socket.hpp"
#include "phone_server/loop_handover.hpp"
#include "phone_server/server.hpp"
#include "phone_server/store_idempotency.hpp"
#include "local_ui/tray.hpp"
#include "local_ui/ui.hpp"
#include "local_ui/ui_commands.hpp"
#include "local_ui/ui_console.hpp"
#include "local_ui/ui_gtk.hpp"
#include "broker/broker.hpp"
#include "common/log.hpp"
#include "folders/folder_service.hpp"
#include "pairing/pairing_manager.hpp"
#include "platform/folders.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "shells/detect.hpp"
#include "store/store.hpp"
#include "transport/server.hpp"

namespace tovik::app {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
constexpr std::string_view kTarget = "tovik_companion";
constexpr std::uint16_t kDefaultPort = 47077;

template <class T>
common::Res<T> wrap(common::Res<T> r, std::string_view context) {
  return common::with_context(std::move(r), context);
}

// Binds every configured address; the port-in-use dialog and exit code 1 when none could be.
asio::awaitable<void> start_listeners(std::vector<std::string> addrs, std::uint16_t port, std::shared_ptr<phone_server::Shared> shared,
                                      transport::TlsServer tls, local_ui::UiBackend* ui,
                                      common::UnboundedQueue<phone_server::PairingPrompt>::Receiver prompts,
                                      common::UnboundedQueue<phone_server::Nudge>::Receiver nudges,
                                      std::shared_ptr<local_ui::PromptRouter> router) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t bound = 0;
  for (const auto& addr : addrs) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(executor);
    auto results = resolver.resolve(addr, std::to_string(port), asio::ip::tcp::resolver::numeric_service, ec);
    std::string last_error = ec ? ec.message() : "could not resolve to any address";
    bool ok = false;
    for (const auto& entry : results) {
      asio::ip::tcp::acceptor acceptor(executor);
      acceptor.open(entry.endpoint().protocol(), ec);
      if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor.bind(entry.endpoint(), ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        last_error = ec.message();
        continue;
      }
      asio::co_spawn(executor, phone_server::run_listener(std::move(acceptor), tls, shared), asio::detached);
      ok = true;
      break;
    }
    if (ok) {
      ++bound;
    } else {
      log::error(kTarget, "bind failed", {{"addr", addr}, {"port", port}, {"error", last_error}});
    }
  }
  if (bound == 0) {
    local_ui::show_port_in_use(*ui, port);
    std::fflush(stdout);
    std::_Exit(1);
  }
  asio::co_spawn(executor, phone_server::broker_event_fanout(shared), asio::detached);
  asio::co_spawn(executor,
                 local_ui::forward_to_ui(std::move(prompts), std::move(nudges), ui->proxy(), std::move(router)),
                 asio::detached);
}

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// The desktop when asked for or a display is there and GTK starts on it,
// else the console; one record says which and why.
std::unique_ptr<local_ui::UiBackend> make_ui(const std::filesystem::path& app_folder, bool& desktop) {
  const local_ui::UiChoice choice = local_ui::choose_ui(env("TOVIK_UI"), env("DISPLAY"), env("WAYLAND_DISPLAY"));
  desktop = false;
  if (choice.kind == local_ui::UiKind::Desktop) {
    auto gtk = local_ui::make_gtk_backend(app_folder / "icons");
    if (gtk) {
      desktop = true;
      log::info(kTarget, "user interface", {{"backend", "gtk"}, {"reason", choice.reason}});
      return std::move(*gtk);
    }
    log::warn(kTarget, "desktop user interface unavailable; using the console",
              {{"reason", choice.reason}, {"error", gtk.error().full()}});
  } else {
    log::info(kTarget, "user interface", {{"backend", "console"}, {"reason", choice.reason}});
  }
  return local_ui::make_console_backend(std::cin, std::cout, std::cerr);
}

// Another copy of this user's companion, found through its control socket
// (or, while it starts, its lock): the port-in-use message, its pid, exit 1.
[[noreturn]] void exit_as_second_copy(const std::filesystem::path& app_folder, std::optional<std::int64_t> pid,
                                      std::uint16_t port) {
  const std::string who = pid ? "The running copy is process " + std::to_string(*pid) + "." : "";
  log::error(kTarget, "another tovik-companion is running", {{"pid", pid.value_or(0)}, {"port", port}});
  bool desktop = false;
  auto ui = make_ui(app_folder, desktop);
  ui->error(local_ui::kAppTitle, local_ui::ui_text::port_in_use_text(port) + (who.empty() ? "" : "\n" + who));
  std::fflush(stdout);
  std::_Exit(1);
}

// One copy per user: asks the control socket first, then takes the lock that
// keeps two starting copies from both binding it. Nothing (and a warning)
// when the control folder is unusable: the port check still stands.
std::optional<platform::InstanceLock> claim_single_copy(const std::filesystem::path& app_folder,
                                                         const std::optional<control::ControlPaths>& paths) {
  if (!paths) return std::nullopt;
  if (auto running = find_running(*paths))
    exit_as_second_copy(app_folder, running->pid, running->port ? running->port : kDefaultPort);
  if (auto folder = platform::ensure_private_folder(paths->folder); !folder) {
    log::warn(kTarget, "control socket unavailable", {{"error", folder.error().full()}});
    return std::nullopt;
  }
  std::optional<std::int64_t> holder;
  auto lock = platform::InstanceLock::try_acquire(paths->lock, &holder);
  if (!lock) {
    log::warn(kTarget, "control socket unavailable", {{"error", lock.error().full()}});
    return std::nullopt;
  }
  if (!*lock) exit_as_second_copy(app_folder, holder, kDefaultPort);
  return std::move(*lock);
}

common::Res<void> run(const std::filesystem::path& app_folder) {
  const auto control_paths = control::control_paths();
  const auto single_copy = claim_single_copy(app_folder, control_paths);
  auto store_opened = wrap(store::Store::open(), "open companion store");
  if (!store_opened) return common::fail(std::move(store_opened).error());
  auto store = *store_opened;
  auto identity = wrap(store->load_or_create_identity(), "load PC identity");
  if (!identity) return common::fail(std::move(identity).error());
  auto server_identity = wrap(transport::ServerIdentity::from_der(identity->cert_der, identity->pkcs8_der), "build identity");
  if (!server_identity) return common::fail(std::move(server_identity).error());
  auto config = wrap(store->config(), "load config");
  if (!config) return common::fail(std::move(config).error());
  auto epoch = wrap(store->bump_broker_epoch(), "bump broker epoch");
  if (!epoch) return common::fail(std::move(epoch).error());
  std::string roots;
  for (const auto& r : config->approved_roots) roots += (roots.empty() ? "" : ",") + r;
  log::info(kTarget, "configuration loaded",
            {{"epoch", *epoch}, {"port", config->port}, {"roots", "[" + roots + "]"}, {"paused", config->paused}});

  // Sessions and connections each hold descriptors; the soft limit (often
  // 1024) would cap them long before memory does.
  if (auto limit = platform::raise_descriptor_limit(); !limit)
    log::warn(kTarget, "could not raise the open file limit", {{"error", limit.error().full()}});

  auto shells = shells::detect_shells();
  for (const auto& s : shells)
    log::info(kTarget, "shell detected", {{"id", s.id}, {"exe", s.exe_path}, {"available", s.available}, {"version", s.version}});
  if (shells.empty()) log::warn(kTarget, "no PowerShell found on this PC; session.create will fail with SHELL_MISSING");

  // Lives until the process ends: its workers are never joined.
  // Hint 1 keeps the workers from handing the event loop to each other on
  // every event (a wake-up of the other worker each time, a fifth of a
  // keystroke's round trip): what a handler starts runs on its own thread,
  // and the idle worker takes what the terminal, input and UI threads post.
  // The price: while a handler blocks (a store write, a process start) or
  // its thread is preempted, the events behind it wait for that thread;
  // tasks about to block ask an idle worker to take the loop (LoopHandover).
  auto& runtime = *new asio::io_context(1);
  auto shared = std::make_shared<phone_server::Shared>();
  shared->pairing = pairing::PairingManager::create();
  shared->broker = broker::Broker::create(runtime.get_executor(), *epoch, config->max_sessions);
  shared->install_folders(std::make_shared<folders::FolderService>(config->approved_roots, store));
  auto [prompt_tx, prompt_rx] = common::UnboundedQueue<phone_server::PairingPrompt>::create(runtime.get_executor());
  auto [nudge_tx, nudge_rx] = common::UnboundedQueue<phone_server::Nudge>::create(runtime.get_executor());
  shared->shells = std::move(shells);
  shared->os_version = platform::os_version();
  shared->computer_name = platform::computer_name();
  shared->account_context = platform::account_context();
  shared->pc_spki = server_identity->spki_der;
  std::copy(server_identity->spki_sha256.begin(), server_identity->spki_sha256.end(), shared->pc_pin.begin());
  shared->started = std::chrono::steady_clock::now();
  shared->max_sessions = config->max_sessions;
  shared->paused = config->paused;
  shared->store = store;
  shared->pairing_prompts.emplace(std::move(prompt_tx));
  shared->ui_nudge.emplace(std::move(nudge_tx));
  shared->requests = std::make_unique<phone_server::RequestTable>(phone_server::make_request_table(*shared));
  shared->records = std::make_shared<phone_server::StoreIdempotency>(store);

  auto tls = wrap(transport::TlsServer::create(*server_identity), "TLS server config");
  if (!tls) return common::fail(std::move(tls).error());

  bool desktop = false;
  auto ui = make_ui(app_folder, desktop);

  auto handover = phone_server::LoopHandover::start(runtime.get_executor());
  if (!handover) return common::fail(std::move(handover).error().context("build runtime"));
  shared->loop_handover = std::move(*handover);
  shared->memory_return = phone_server::MemoryReturn::create(runtime.get_executor(), [handover = shared->loop_handover] {
    handover->request();
  });

  // The runtime: one worker per logical processor.
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(runtime.get_executor());
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    if (auto spawned = platform::spawn_thread("tovik-rt", [&runtime, work] { runtime.run(); }); !spawned)
      return common::fail(std::move(spawned).error().context("build runtime"));
  }
  auto router = std::make_shared<local_ui::PromptRouter>();
  auto [cmd_tx, cmd_rx] = local_ui::UiCommandQueue::create();
  if (auto spawned = local_ui::spawn_ui_command_thread(
          std::move(cmd_rx), local_ui::UiCommandContext{ui->proxy(), app_folder, shared, desktop, nullptr});
      !spawned)
    return common::fail(std::move(spawned).error().context("spawn ui command thread"));

  // Without a lock another copy could be starting: leave the socket to it.
  std::shared_ptr<control::ControlServer> control_server;
  if (single_copy) {
    auto started = control::ControlServer::start(
        *control_paths, control::ControlContext{shared, cmd_tx, router, config->listen_addrs, config->port});
    if (started) control_server = std::move(*started);
    else log::warn(kTarget, "control socket unavailable", {{"error", started.error().full()}});
  }

  // After the control socket: whoever saw the listeners up can reach it.
  asio::co_spawn(runtime,
                 start_listeners(config->listen_addrs, config->port, shared, *tls, ui.get(), std::move(prompt_rx),
                                 std::move(nudge_rx), router),
                 asio::detached);

  if (auto ran = local_ui::run_tray(*ui, std::move(cmd_tx), shared); !ran)
    return common::fail(std::move(ran).error().context("run event loop"));
  log::info(kTarget, "tovik-companion stopped");
  std::fflush(stdout);
  // Runtime workers and the command thread are still running; they end with the process.
  std::_Exit(0);
}

}  // namespace
}  // namespace tovik::app

int main(int argc, char** argv) {
  using namespace tovik;
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const auto command_line = app::parse_command_line(args);
  if (!command_line) {
    std::fprintf(stderr, "tovik-companion: %s\n%s", command_line.error().full().c_str(), app::short_usage().c_str());
    return app::kExitUsage;
  }
  // Help and version open nothing: no log, no store, no port.
  if (command_line->help || command_line->version) {
    const std::string text =
        command_line->help ? app::usage() : "tovik-companion " + std::string(phone_server::kVersion) + "\n";
    std::fputs(text.c_str(), stdout);
    return app::kExitOk;
  }
  if (command_line->verb != app::Verb::Run) return app::run_command(*command_line);

  platform::ensure_standard_streams();
  const auto user = platform::user_folders();
  const std::filesystem::path app_folder = user ? platform::app_folder(*user) : std::filesystem::path(".");
  app::setup_logging(app_folder / "logs");
  common::log::info(app::kTarget, "tovik-companion starting", {{"version", std::string(phone_server::kVersion)}});
  auto ran = app::run(app_folder);
  if (!ran) {
    const std::string full = ran.error().full();
    common::log::error(app::kTarget, "fatal: " + full);
    std::fprintf(stderr, "tovik-companion failed to start: %s\n", full.c_str());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}
