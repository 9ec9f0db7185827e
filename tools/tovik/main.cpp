// tovik: the desktop client of TOVIK Shell Companion.
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "tovik/attach.hpp"
#include "tovik/commands.hpp"
#include "tovik/pcs.hpp"

#ifndef TOVIK_VERSION
#define TOVIK_VERSION "0.0.0"
#endif

using namespace tovik::cli;

namespace {

int report(const Failure& f) {
  std::cerr << "tovik: " << f.message << "\n";
  if (!f.detail.empty()) std::cerr << f.detail << "\n";
  return static_cast<int>(f.code);
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output belongs to the command; failures are reported as values.
  if (auto quiet = tovik::common::log::Filter::parse("off")) tovik::common::log::set_filter(*quiet);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto inv = parse_args(args);
  if (!inv) {
    std::cerr << "tovik: " << inv.error().full() << "\n";
    return static_cast<int>(Exit::Usage);
  }
  if (inv->help) {
    std::cout << usage(inv->command);
    return 0;
  }
  if (inv->version) {
    std::cout << "tovik " << TOVIK_VERSION << "\n";
    return 0;
  }
  auto store = PcStore::open_default();
  if (!store) return report(failure(Exit::Usage, store.error().full()));

  // Tasks still running when the command is done (a reconnection the user
  // gave up on, the standard input reader) are left as they are: the
  // io_context is never destroyed, the process ends instead. Held by a
  // static so leak checkers see it as in use to the end.
  static auto* const io = new boost::asio::io_context(1);
  auto ex = io->get_executor();
  const Invocation& command = *inv;
  std::optional<Out<int>> outcome;
  auto run = [&]() -> boost::asio::awaitable<Out<int>> {
    Out<void> simple;
    switch (*command.command) {
      case CommandKind::Attach: co_return co_await run_attach(ex, command, *store);
      case CommandKind::Pair: simple = co_await run_pair(ex, command, *store); break;
      case CommandKind::List: simple = co_await run_list(ex, command, *store); break;
      case CommandKind::New: simple = co_await run_new(ex, command, *store); break;
      case CommandKind::End: simple = co_await run_end(ex, command, *store); break;
      case CommandKind::Folders: simple = co_await run_folders(ex, command, *store); break;
      case CommandKind::Mkdir: simple = co_await run_mkdir(ex, command, *store); break;
      case CommandKind::Shells: simple = co_await run_shells(ex, command, *store); break;
      case CommandKind::Pcs: simple = run_pcs(command, *store); break;
      case CommandKind::Forget: simple = run_forget(command, *store); break;
    }
    if (!simple) co_return tovik::common::fail(std::move(simple).error());
    co_return 0;
  };
  boost::asio::co_spawn(
      *io,
      [&]() -> boost::asio::awaitable<void> {
        auto result = co_await run();
        outcome.emplace(std::move(result));
        io->stop();
      },
      [&](std::exception_ptr error) {
        if (error) {
          outcome.emplace(tovik::common::fail(failure(Exit::Usage, "internal error")));
          io->stop();
        }
      });
  io->run();
  if (!outcome) return report(failure(Exit::Usage, "internal error: the command did not finish"));
  if (!*outcome) return report(outcome->error());
  return **outcome;
}
