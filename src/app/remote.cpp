// The commands that talk to the running companion over its control socket.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/commands.hpp"
#include "common/encoding.hpp"
#include "control/client.hpp"
#include "phone_server/state.hpp"
#include "platform/local_socket.hpp"

namespace tovik::app {

namespace {

using control::ControlClient;
using control::Reply;

constexpr std::size_t kAnswerBytes = 256;
// A pairing conversation lasts as long as its offer and question; this only bounds a silent companion.
constexpr std::chrono::minutes kPairLimit{10};

platform::Deadline after(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

bool is_yes(std::string line) {
  line = std::string(common::trim_blanks(line));
  for (auto& c : line)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return line == "y" || line == "yes";
}

void print_reply(const Reply& reply, bool json) {
  if (json && reply.ok) {
    std::cout << proto::write_json(reply.data) << "\n" << std::flush;
    return;
  }
  std::string text = terminal_text(reply.text);
  if (!text.empty() && text.back() != '\n') text += '\n';
  (reply.ok ? std::cout : std::cerr) << text << std::flush;
}

int not_running(const control::ControlPaths& paths) {
  std::cerr << "TOVIK Shell Companion is not running (no answer on " << terminal_text(paths.socket.string())
            << ").\n";
  return kExitNotRunning;
}

// Quit answers before the process has gone; wait until nobody listens.
int await_exit(const control::ControlPaths& paths) {
  for (int i = 0; i < 600; ++i) {
    auto fd = platform::connect_local(paths.socket);
    if (!fd || !*fd) {
      std::cout << "TOVIK Shell Companion has stopped.\n";
      return kExitOk;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cerr << "TOVIK Shell Companion is still running.\n";
  return kExitFailed;
}

// After the question: the user's line, or the companion closing it first.
enum class Waited { Answered, Companion, Interrupted };
Waited await_answer(ControlClient& client, platform::InterruptWatch* interrupts) {
  for (;;) {
    if (client.reply_buffered()) return Waited::Companion;
    std::vector<int> fds{0, client.fd()};
    if (interrupts) fds.push_back(interrupts->fd());
    auto ready = platform::wait_readable(fds, after(kPairLimit));
    if (!ready || !*ready) return Waited::Companion;
    if (**ready == 1) return Waited::Companion;
    if (**ready == 2) return Waited::Interrupted;
    const auto line = platform::read_stdin_line(kAnswerBytes);
    (void)client.send(control::Request{"answer", is_yes(line.value_or("")) ? "yes" : "no"});
    return Waited::Answered;
  }
}

int withdrawn(platform::InterruptWatch* interrupts) {
  if (interrupts) (void)interrupts->take();  // handled: not to be delivered once unblocked
  std::cerr << "\nPairing offer withdrawn.\n";
  return kExitFailed;
}

int pair(ControlClient& client, platform::InterruptWatch* interrupts) {
  for (;;) {
    if (!client.reply_buffered()) {
      std::vector<int> fds{client.fd()};
      if (interrupts) fds.push_back(interrupts->fd());
      auto ready = platform::wait_readable(fds, after(kPairLimit));
      if (ready && *ready && **ready == 1) return withdrawn(interrupts);
    }
    auto reply = client.next(after(control::kLineTimeout));
    if (!reply || !*reply) {
      std::cerr << "\nThe companion ended the pairing.\n";
      return kExitFailed;
    }
    const Reply& r = **reply;
    if (r.kind == control::reply_kind::kResult) {
      print_reply(r, false);
      return r.ok ? kExitOk : kExitFailed;
    }
    std::cout << terminal_text(r.text);
    if (r.kind != control::reply_kind::kPrompt) {
      std::cout << std::flush;
      continue;
    }
    std::cout << "\n[y/N] " << std::flush;
    if (await_answer(client, interrupts) == Waited::Interrupted) return withdrawn(interrupts);
    std::cout << "\n";
  }
}

std::optional<std::string> argument_of(const CommandLine& cl) {
  if (cl.operands.empty()) return std::nullopt;
  if (cl.verb != Verb::RootsAdd && cl.verb != Verb::RootsRemove) return cl.operands[0];
  // The companion's working folder is not this one.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(cl.operands[0], ec);
  if (ec) return cl.operands[0];
  auto normal = absolute.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto end = text.find('\n', at);
    out += common::printable(text.substr(at, end == std::string_view::npos ? end : end - at), 1 << 20);
    if (end == std::string_view::npos) return out;
    out += '\n';
    at = end + 1;
  }
}

std::optional<RunningCopy> find_running(const control::ControlPaths& paths) {
  auto client = ControlClient::connect(paths);
  if (!client || !*client) return std::nullopt;
  if (!(*client)->send(control::Request{"hello", std::nullopt})) return RunningCopy{};
  auto reply = (*client)->next(after(control::kLineTimeout));
  if (!reply || !*reply || !(*reply)->data.isObject()) return RunningCopy{};
  const auto& data = (*reply)->data;
  RunningCopy copy;
  if (data["pid"].isIntegral()) copy.pid = data["pid"].asInt64();
  if (data["port"].isIntegral()) copy.port = static_cast<std::uint16_t>(data["port"].asUInt());
  return copy;
}

int run_remote(const CommandLine& cl) {
  const auto paths = control::control_paths();
  if (!paths) {
    std::cerr << "TOVIK Shell Companion is not running (no folder for its control socket).\n";
    return kExitNotRunning;
  }
  // Before connecting: Ctrl+C during pairing must withdraw the offer, not kill us mid-question.
  std::optional<platform::InterruptWatch> interrupts;
  if (cl.verb == Verb::Pair)
    if (auto watch = platform::InterruptWatch::start()) interrupts.emplace(std::move(*watch));
  auto client = ControlClient::connect(*paths);
  if (!client) {
    std::cerr << "Cannot reach TOVIK Shell Companion: " << terminal_text(client.error().full()) << "\n";
    return kExitNotRunning;
  }
  if (!*client) return not_running(*paths);
  if (auto sent = (*client)->send(control::Request{std::string(*control_request(cl.verb)), argument_of(cl)}); !sent)
    return not_running(*paths);
  if (cl.verb == Verb::Pair) return pair(**client, interrupts ? &*interrupts : nullptr);

  auto reply = (*client)->next(after(control::kCommandTimeout + control::kLineTimeout));
  if (!reply || !*reply) {
    std::cerr << "The companion closed the connection without an answer.\n";
    return kExitFailed;
  }
  print_reply(**reply, cl.json);
  if (!(*reply)->ok) return kExitFailed;
  return cl.verb == Verb::Quit ? await_exit(*paths) : kExitOk;
}

}  // namespace tovik::app
