#include "support/companion.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/folders.hpp"
#include "proto/messages.hpp"
#include "store/store.hpp"
#include "transport/identity.hpp"

extern char** environ;

namespace tovik::test_support {

namespace fs = std::filesystem;

PipeText::~PipeText() { join(); }

void PipeText::start(int fd) {
  reader_ = std::thread([this, fd] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        break;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  });
}

void PipeText::join() {
  if (reader_.joinable()) reader_.join();
}

std::optional<std::string> PipeText::expect(std::string_view needle, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::size_t found = std::string::npos;
  const bool seen = changed_.wait_for(lock, limit, [&] {
    found = text_.find(needle, consumed_);
    return found != std::string::npos || ended_;
  });
  if (!seen || found == std::string::npos) return std::nullopt;
  const std::size_t end = found + needle.size();
  std::string part = text_.substr(consumed_, end - consumed_);
  consumed_ = end;
  return part;
}

std::string PipeText::all() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool PipeText::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

fs::path Companion::binary() { return TOVIK_COMPANION_BINARY; }

fs::path Companion::app_folder() const { return home_ / ".config" / platform::kAppFolderName; }

namespace {

// The store as the companion will find it: identity, config, and maybe a raw config row.
common::Res<std::array<std::uint8_t, 32>> prepare_store(const fs::path& folder, const store::CompanionConfig& config,
                                                        const std::optional<std::string>& raw_config) {
  auto opened = store::Store::open_at({folder / store::kDatabaseFileName, folder});
  if (!opened) return common::fail(std::move(opened).error());
  auto identity = (*opened)->load_or_create_identity();
  if (!identity) return common::fail(std::move(identity).error());
  if (auto saved = (*opened)->save_config(config); !saved) return common::fail(std::move(saved).error());
  auto server_identity = transport::ServerIdentity::from_der(identity->cert_der, identity->pkcs8_der);
  if (!server_identity) return common::fail(std::move(server_identity).error());
  opened->reset();

  if (raw_config) {
    sqlite3* db = nullptr;
    const std::string path = (folder / store::kDatabaseFileName).string();
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    sqlite3_stmt* stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "UPDATE config SET json = ?1 WHERE k = 1", -1, &stmt, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(stmt, 1, raw_config->data(), static_cast<int>(raw_config->size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (!ok) return common::fail(common::Error("could not write the raw config row"));
  }
  return server_identity->spki_sha256;
}

}  // namespace

std::unique_ptr<Companion> Companion::start(CompanionOptions options) {
  std::unique_ptr<Companion> c(new Companion());
  if (options.home.empty()) {
    c->owned_home_ = std::make_unique<TempFolder>();
    c->home_ = c->owned_home_->path();
  } else {
    c->home_ = options.home;
  }
  c->roots_ = options.approved_roots;
  if (c->roots_.empty()) c->roots_.push_back(c->home_ / "work");
  for (const auto& root : c->roots_) fs::create_directories(root);
  c->port_ = options.port ? options.port : free_port();

  store::CompanionConfig config;
  config.listen_addrs = {"127.0.0.1"};
  config.port = c->port_;
  for (const auto& root : c->roots_) config.approved_roots.push_back(root.string());
  auto pin = prepare_store(c->app_folder(), config, options.raw_config);
  if (!pin) {
    ADD_FAILURE() << "prepare the companion's store: " << pin.error().full();
    return nullptr;
  }
  c->pin_ = *pin;
  if (options.before_start) options.before_start(c->app_folder());

  std::vector<std::string> env;
  const auto inherited = [](std::string_view entry) {
    for (std::string_view drop :
         {"HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "TOVIK_", "NO_COLOR="})
      if (entry.starts_with(drop)) return false;
    return true;
  };
  for (char** e = environ; *e; ++e)
    if (inherited(*e)) env.emplace_back(*e);
  env.push_back("HOME=" + c->home_.string());
  env.push_back("NO_COLOR=1");
  // Each companion finds only its own control socket.
  fs::create_directories(c->runtime_folder());
  fs::permissions(c->runtime_folder(), fs::perms::owner_all);
  env.push_back("XDG_RUNTIME_DIR=" + c->runtime_folder().string());
  env.push_back("TOVIK_UI=console");
  // An extra entry replaces any inherited or default one of the same name.
  for (auto& extra : options.env) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  c->env_ = env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_closed) posix_spawn_file_actions_addclose(&actions, 0);
  else posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, c->home_.c_str());
  std::string program = (options.binary.empty() ? binary() : options.binary).string();
  char* argv[] = {program.data(), nullptr};
  const int spawned = ::posix_spawn(&c->pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  c->stdin_fd_ = in[1];
  c->out_.start(out[0]);
  c->err_.start(err[0]);
  if (spawned != 0) {
    c->pid_ = -1;
    ADD_FAILURE() << "could not start " << program << ": " << std::strerror(spawned);
    return nullptr;
  }
  return c;
}

Companion::~Companion() {
  close_stdin();
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  out_.join();
  err_.join();
}

client::ClientOptions Companion::client_options() const {
  client::ClientOptions options;
  options.host = "127.0.0.1";
  options.port = port_;
  options.pin = pin_;
  return options;
}

void Companion::send_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0 && stdin_fd_ >= 0) {
    const ssize_t n = ::write(stdin_fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Companion::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> Companion::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Companion::kill(int signal) {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, signal);
}

common::Res<client::Phone> Companion::connect(transport::test::IoThreads& io) {
  auto phone = io.run(client::Phone::connect(io.executor(), client_options()));
  if (!phone) return common::fail(common::Error("connect timed out"));
  if (!*phone) return common::fail(std::move(*phone).error().context("connect"));
  return std::move(**phone);
}

common::Res<common::Uuid> Companion::pair(transport::test::IoThreads& io, client::Phone& phone,
                                          const client::DeviceKey& key, const std::string& name) {
  send_line("pair");
  if (!out_.expect("Pairing code: ")) return common::fail(common::Error("no pairing code printed"));
  auto line = out_.expect("\n");
  if (!line) return common::fail(common::Error("pairing code line not ended"));
  const std::string code = line->substr(0, line->size() - 1);

  auto pending = io.run(phone.request_pairing(code, name, key));
  if (!pending) return common::fail(common::Error("pair.request timed out"));
  if (!*pending) return common::fail(std::move(*pending).error().context("pair.request"));
  if (!out_.expect((*pending)->verification_phrase) || !out_.expect("[y/N] "))
    return common::fail(common::Error("no approval prompt with the phrase"));
  send_line("y");

  auto event = io.run(phone.next_event());
  if (!event || !*event) return common::fail(common::Error("no pairing outcome"));
  if ((*event)->type != "event.pair.approved")
    return common::fail(common::Error("pairing not approved: " + (*event)->type));
  auto approved = proto::from_json<proto::PairApproved>((*event)->payload);
  if (!approved) return common::fail(common::Error(approved.error().message).context("event.pair.approved"));
  return approved->enrolled_device_id;
}

common::Res<Companion::PairedPhone> Companion::paired_phone(transport::test::IoThreads& io, const std::string& name) {
  auto key = client::DeviceKey::generate();
  if (!key) return common::fail(std::move(key).error());
  auto phone = connect(io);
  if (!phone) return common::fail(std::move(phone).error());
  auto device = pair(io, *phone, *key, name);
  if (!device) return common::fail(std::move(device).error());
  auto accepted = io.run(phone->authenticate(*device, *key, pin_));
  if (!accepted) return common::fail(common::Error("authentication timed out"));
  if (!*accepted) return common::fail(std::move(*accepted).error().context("authenticate"));
  return PairedPhone{std::move(*phone), std::move(*key), *device};
}

}  // namespace tovik::test_support
