#include "tovik/attach.hpp"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/terminal.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "tovik/commands.hpp"
#include "tovik/mailbox.hpp"
#include "tovik/notices.hpp"
#include "tovik/screen.hpp"
#include "tovik/stdin_reader.hpp"

namespace tovik::cli {

// ---- ModeWatch ----

void ModeWatch::feed(std::string_view output) {
  struct Mode {
    std::string_view on, off;
    bool ModeWatch::*flag;
  };
  static constexpr Mode kModes[] = {
      {"\x1b[?1049h", "\x1b[?1049l", &ModeWatch::alt_screen_},
      {"\x1b[?2004h", "\x1b[?2004l", &ModeWatch::bracketed_paste_},
      {"\x1b[?1h", "\x1b[?1l", &ModeWatch::app_cursor_keys_},
      {"\x1b[?25l", "\x1b[?25h", &ModeWatch::cursor_hidden_},
  };
  // Visits only the escapes, in order, so the last switch of a mode wins;
  // plain text costs one memchr.
  const char* const end = output.data() + output.size();
  for (const char* at = output.data();
       (at = static_cast<const char*>(std::memchr(at, '\x1b', static_cast<std::size_t>(end - at)))) != nullptr;
       ++at) {
    const std::string_view rest(at, static_cast<std::size_t>(end - at));
    if (rest.size() < 2 || rest[1] != '[') continue;
    for (const auto& mode : kModes) {
      if (rest.starts_with(mode.on)) this->*mode.flag = true;
      else if (rest.starts_with(mode.off)) this->*mode.flag = false;
    }
  }
}

void ModeWatch::set(bool alt_screen, bool bracketed_paste, bool app_cursor_keys, bool cursor_visible) {
  alt_screen_ = alt_screen;
  bracketed_paste_ = bracketed_paste;
  app_cursor_keys_ = app_cursor_keys;
  cursor_hidden_ = !cursor_visible;
}

std::string ModeWatch::reset() const {
  std::string out = "\x1b[0m";
  if (alt_screen_) out += "\x1b[?1049l";
  if (bracketed_paste_) out += "\x1b[?2004l";
  if (app_cursor_keys_) out += "\x1b[?1l";
  if (cursor_hidden_) out += "\x1b[?25h";
  return out;
}

namespace {

using namespace std::chrono_literals;

// ---- what the attached loop reacts to ----

struct Keys {
  common::Bytes bytes;  // empty at the end of input
};
struct Signalled {
  int signal = 0;
};
struct FromLink {
  std::uint64_t attempt = 0;
  Inbound in;
};
struct Established {
  std::uint64_t attempt = 0;
  std::shared_ptr<Link> link;
  proto::SessionAttachResult result;
};
struct EstablishFailed {
  std::uint64_t attempt = 0;
  Failure failure;
};
struct Resynced {
  std::uint64_t attempt = 0;
  Out<proto::SessionAttachResult> result;
};
// What became of a session the PC reports as ended.
struct Ending {
  std::optional<int> status;  // none: the PC recorded none in time
  bool known = true;          // false: the PC no longer has it (its companion restarted)
};
struct Learned {
  std::uint64_t attempt = 0;
  Out<Ending> ending;  // fails when the connection went first
};
struct Finish {};  // detaching or the session's last output is done
struct IdleCheck {};  // piped input ended a while ago: has output gone quiet?

using Event =
    std::variant<Keys, Signalled, FromLink, Established, EstablishFailed, Resynced, Learned, Finish, IdleCheck>;
using Events = std::shared_ptr<Mailbox<Event>>;

// Shared by the tasks of one attachment; nothing here outlives a cancelled task badly.
struct Target {
  PcStore store;
  PcRecord pc;
  proto::SessionSummary session;
};

proto::SessionAttachReq attach_request(const Target& target, std::uint64_t last_ack, bool state_valid) {
  const auto size = platform::terminal_size().value_or(platform::TerminalSize{24, 80});
  return proto::SessionAttachReq{target.session.session_id, target.session.generation, last_ack, state_valid, true,
                                 size.rows, size.cols};
}

Link::Sink sink_for(Events events, std::uint64_t attempt) {
  return [events = std::move(events), attempt](Inbound in) { events->push(FromLink{attempt, std::move(in)}); };
}

asio::awaitable<Out<proto::SessionAttachResult>> attach_on(Link& link, const proto::SessionAttachReq& request) {
  auto response = co_await link.request(proto::request_type::kSessionAttach, request);
  if (!response) co_return common::fail(lost(response.error()));
  co_return result_as<proto::SessionAttachResult>(*response);
}

// A session the PC ended gets its exit status a moment later, once its
// processes are gone: asks for it a bounded number of times.
asio::awaitable<Out<Ending>> learn_ending(asio::any_io_executor executor, std::shared_ptr<Link> link,
                                          common::Uuid id) {
  constexpr int kAsks = 50;  // 100 ms apart
  for (int asked = 1;; ++asked) {
    auto sessions = co_await list_sessions(*link);
    if (!sessions) co_return common::fail(std::move(sessions).error());
    const auto it = std::find_if(sessions->begin(), sessions->end(), [&](const auto& s) { return s.session_id == id; });
    if (it == sessions->end()) co_return Ending{std::nullopt, false};
    if (it->state == proto::SessionState::Exited && it->exit_status) co_return Ending{it->exit_status, true};
    if (asked >= kAsks) co_return Ending{std::nullopt, true};
    asio::steady_timer timer(executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The PC's answer to an attach of a session that ended while this client was away.
bool ended_meanwhile(const Failure& failure) {
  return failure.pc_error == proto::ErrorCode::SessionEnded || failure.pc_error == proto::ErrorCode::SessionNotFound;
}

// One reconnection attempt, after `delay`; reports Established, EstablishFailed, or Learned.
asio::awaitable<void> establish(asio::any_io_executor executor, Events events, std::shared_ptr<const Target> target,
                                std::uint64_t attempt, std::chrono::milliseconds delay, std::uint64_t last_ack) {
  if (delay.count() > 0) {
    asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto connected = co_await connect_to(executor, target->store, target->pc, sink_for(events, attempt));
  if (!connected) {
    events->push(EstablishFailed{attempt, std::move(connected).error()});
    co_return;
  }
  const auto request = attach_request(*target, last_ack, true);
  auto attached = co_await attach_on(*connected->link, request);
  if (!attached && ended_meanwhile(attached.error())) {
    auto ending = co_await learn_ending(executor, connected->link, target->session.session_id);
    connected->link->close();
    events->push(Learned{attempt, std::move(ending)});
    co_return;
  }
  if (!attached) {
    connected->link->close();
    events->push(EstablishFailed{attempt, std::move(attached).error()});
    co_return;
  }
  events->push(Established{attempt, std::move(connected->link), std::move(*attached)});
}

void write_out(std::string_view text) { (void)platform::write_stdout(common::as_bytes(text)); }
void write_err(std::string_view text) { (void)platform::write_stderr(common::as_bytes(text)); }
void emit(const Notices::Writes& writes) {
  if (!writes.terminal.empty()) write_out(writes.terminal);
  if (!writes.error.empty()) write_err(writes.error);
}

constexpr std::string_view kWatching = "watching only: another device holds the input; attach with --takeover to type";

// How standard input feeds the session.
struct Input {
  std::shared_ptr<StdinReader> reader;
  bool piped = false;  // not a terminal: sent as it is, and its end does not detach at once
  std::chrono::milliseconds idle{0};
};

class Attached {
 public:
  Attached(asio::any_io_executor executor, Events events, std::shared_ptr<const Target> target, Input input,
           Notices& notices)
      : executor_(std::move(executor)),
        events_(std::move(events)),
        target_(std::move(target)),
        input_(std::move(input)),
        notices_(notices) {}

  // Takes over the first connection and its attach result; runs until detached, exited or failed.
  asio::awaitable<Out<int>> run(std::shared_ptr<Link> link, proto::SessionAttachResult first);
  bool exited() const { return exit_status_.has_value(); }
  // Ended from elsewhere (the PC's menu, another device) rather than by its own exit.
  bool ended_by_pc() const { return ended_by_pc_; }

 private:
  void on_keys(common::Bytes keys);
  void on_piped(common::Bytes input);
  void send_input(std::span<const std::uint8_t> data);
  void on_input_end();
  void arm_idle(std::chrono::milliseconds delay);
  void on_idle();
  void tell(std::string_view text);
  void settle_title(bool again = false);
  void on_link(FromLink& from);
  void on_frame(const common::Bytes& frame);
  void on_event(const proto::Envelope& event);
  void apply(const proto::SessionAttachResult& result);
  void reconnect(const common::Error& why);
  void on_learned(Learned& learned);
  Failure companion_gone(std::string_view how) const;
  void begin_finish(std::chrono::milliseconds linger);
  void resize();
  void flush_output();

  asio::any_io_executor executor_;
  Events events_;
  std::shared_ptr<const Target> target_;
  Input input_;
  Notices& notices_;
  DetachKeys keys_;
  ModeWatch modes_;
  // Output of frames that arrived together, written to the terminal at once.
  std::string pending_output_;
  static constexpr std::size_t kOutputBatch = 64 * 1024;
  std::string lost_;  // what the title says while reconnecting
  std::optional<common::Bytes> held_;  // piped input that waits for a reconnection
  std::chrono::steady_clock::time_point quiet_since_;

  std::shared_ptr<Link> link_;
  std::uint64_t attempt_ = 1;
  bool attached_ = false;  // the current link has answered its attach
  std::vector<common::Bytes> early_frames_;
  bool resyncing_ = false;
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::uint64_t replayed_from_ = kNever;  // last_seq_ when a resync last asked for a replay
  std::uint64_t last_seq_ = 0;
  bool lease_ = false;
  bool told_watching_ = false;
  int failures_in_row_ = 0;

  bool finishing_ = false;
  std::optional<Failure> failed_;
  std::optional<int> exit_status_;
  bool learning_ = false;  // asking the PC for the status of a session it ended
  bool ended_by_pc_ = false;
  int exit_code_ = 0;
  bool done_ = false;
};

void Attached::apply(const proto::SessionAttachResult& result) {
  attached_ = true;
  resyncing_ = false;
  if (const auto* snapshot = std::get_if<proto::SnapshotResume>(&result.resume)) {
    write_out(draw_snapshot(snapshot->snapshot));
    const auto& m = snapshot->snapshot.modes;
    modes_.set(m.alt_screen, m.bracketed_paste, m.app_cursor_keys, snapshot->snapshot.cursor.visible);
    last_seq_ = snapshot->from_seq == 0 ? 0 : snapshot->from_seq - 1;
  } else {
    const auto& replay = std::get<proto::ReplayResume>(result.resume);
    last_seq_ = replay.from_seq == 0 ? 0 : replay.from_seq - 1;
  }
  const bool had_lease = lease_;
  lease_ = result.input_lease_granted;
  // Phones are known to the PC by id alone, which means nothing here.
  if (!lease_ && (had_lease || !told_watching_)) tell(kWatching);
  if (!lease_) told_watching_ = true;
  settle_title();
  auto early = std::move(early_frames_);
  early_frames_.clear();
  for (const auto& frame : early) on_frame(frame);
  if (held_) {
    auto input = std::move(*held_);
    held_.reset();
    on_piped(std::move(input));
  }
}

void Attached::tell(std::string_view text) {
  emit(notices_.note(text));
  settle_title();
}

// The title shows what is wrong now, else it is the session's.
void Attached::settle_title(bool again) {
  std::optional<std::string_view> state;
  if (!link_) state = lost_;
  else if (!lease_) state = kWatching;
  emit(notices_.status(state, again));
}

void Attached::flush_output() {
  if (pending_output_.empty()) return;
  write_out(pending_output_);
  pending_output_.clear();
}

void Attached::on_frame(const common::Bytes& frame) {
  const auto output = proto::frame::decode_output(frame);
  if (!output || output->session_id != target_->session.session_id) return;
  if (output->seq <= last_seq_) return;  // seen already (a replay overlapping live output)
  if (output->seq == last_seq_ + 1) {
    const std::string_view text(reinterpret_cast<const char*>(output->bytes.data()), output->bytes.size());
    modes_.feed(text);
    pending_output_.append(text);
    if (pending_output_.size() >= kOutputBatch) flush_output();
    last_seq_ = output->seq;
    quiet_since_ = std::chrono::steady_clock::now();
    return;
  }
  flush_output();
  // Chunks went missing: the PC drops the oldest queued frames when a
  // connection cannot take them fast enough, which also happens to a replay
  // longer than its queue. Attach again on this connection for a replay; if
  // that made no progress, the same drop will repeat, so take a snapshot.
  if (resyncing_ || !link_) return;
  resyncing_ = true;
  const bool replay = last_seq_ != replayed_from_;
  replayed_from_ = replay ? last_seq_ : kNever;
  if (!replay) tell("output was dropped on the way; redrawing the screen");
  asio::co_spawn(
      executor_,
      [link = link_, events = events_, attempt = attempt_,
       request = attach_request(*target_, last_seq_, replay)]() -> asio::awaitable<void> {
        auto result = co_await attach_on(*link, request);
        events->push(Resynced{attempt, std::move(result)});
      },
      asio::detached);
}

void Attached::on_event(const proto::Envelope& event) {
  const auto& id = target_->session.session_id;
  if (event.type == proto::event_type::kSessionState) {
    auto state = proto::from_json<proto::SessionStateEvent>(event.payload);
    if (!state || state->session_id != id || state->state != proto::SessionState::Exited) return;
    if (state->exit_status) {
      exit_status_ = *state->exit_status;
      // The last output may still be on its way behind the event.
      begin_finish(300ms);
      return;
    }
    // Ended from elsewhere: the status follows once its processes are gone.
    if (learning_ || !link_) return;
    learning_ = true;
    asio::co_spawn(
        executor_,
        [executor = executor_, link = link_, events = events_, attempt = attempt_, id]() -> asio::awaitable<void> {
          auto ending = co_await learn_ending(executor, link, id);
          events->push(Learned{attempt, std::move(ending)});
        },
        asio::detached);
  } else if (event.type == proto::event_type::kLeaseRevoked) {
    auto revoked = proto::from_json<proto::LeaseRevokedEvent>(event.payload);
    if (!revoked || revoked->session_id != id) return;
    lease_ = false;
    told_watching_ = true;
    tell("another device took over the input; watching only");
  } else if (event.type == proto::event_type::kAccessRevoked) {
    failed_ = failure(Exit::Denied, "this device's access was revoked on the PC");
    done_ = true;
  }
}

void Attached::on_keys(common::Bytes bytes) {
  if (bytes.empty()) {
    on_input_end();
    return;
  }
  if (input_.piped) {
    on_piped(std::move(bytes));
    return;
  }
  input_.reader->taken();
  auto outcome = keys_.feed(bytes);
  if (outcome.help) write_err("\r\n" + std::string(kDetachHelp));
  if (!outcome.forward.empty()) {
    if (!link_ || !attached_ || !lease_) {
      // Keys typed while disconnected would arrive out of context later.
      // The session may have retitled the window since the title said so.
      settle_title(true);
    } else {
      send_input(common::as_bytes(outcome.forward));
    }
  }
  if (outcome.detach) begin_finish(0ms);
}

// Input from a pipe or file is a script for the session: none of it is
// dropped, so it waits for a reconnection, and without the lease it is refused.
void Attached::on_piped(common::Bytes input) {
  if (finishing_ || done_) return;
  if (!link_ || !attached_) {
    held_ = std::move(input);  // the reader waits meanwhile
    return;
  }
  if (!lease_) {
    failed_ = failure(Exit::Usage, "another device holds the input of session " +
                                       target_->session.session_id.to_string() +
                                       "; piped input was not sent (attach with --takeover to take the input)");
    done_ = true;
    return;
  }
  send_input(input);
  input_.reader->taken();
}

void Attached::send_input(std::span<const std::uint8_t> data) {
  for (std::size_t at = 0; at < data.size(); at += proto::frame::kMaxInputPayload) {
    const auto part = data.subspan(at, std::min(data.size() - at, proto::frame::kMaxInputPayload));
    link_->send_binary(proto::frame::encode_input(target_->session.session_id, target_->session.generation, part));
  }
}

// The end of a terminal's input detaches. The end of piped input leaves the
// session's answer to come: attach waits for the session to exit or for its
// output to stay quiet.
void Attached::on_input_end() {
  if (!input_.piped) {
    begin_finish(0ms);
    return;
  }
  quiet_since_ = std::chrono::steady_clock::now();
  arm_idle(input_.idle);
}

void Attached::arm_idle(std::chrono::milliseconds delay) {
  asio::co_spawn(
      executor_,
      [executor = executor_, events = events_, delay]() -> asio::awaitable<void> {
        asio::steady_timer timer(executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        events->push(IdleCheck{});
      },
      asio::detached);
}

void Attached::on_idle() {
  if (finishing_ || done_ || learning_) return;  // learning ends the attachment either way
  const auto now = std::chrono::steady_clock::now();
  // Quiet while reconnecting says nothing about the session.
  if (!link_ || !attached_) quiet_since_ = now;
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - quiet_since_);
  if (quiet >= input_.idle) {
    begin_finish(0ms);
    return;
  }
  arm_idle(input_.idle - quiet);
}

void Attached::resize() {
  if (!link_ || !attached_) return;  // the next attach carries the size
  const auto size = platform::terminal_size();
  if (!size) return;
  const proto::ResizeReq request{target_->session.session_id, target_->session.generation, size->rows, size->cols};
  link_->post_request(proto::request_type::kTerminalResize, proto::to_json(request));
}

void Attached::begin_finish(std::chrono::milliseconds linger) {
  if (finishing_) return;
  finishing_ = true;
  const bool detach = !exit_status_ && link_ && attached_;
  asio::co_spawn(
      executor_,
      [executor = executor_, events = events_, link = detach ? link_ : nullptr, linger,
       request = proto::SessionDetachReq{target_->session.session_id, target_->session.generation, last_seq_,
                                         proto::DetachReason::User}]() -> asio::awaitable<void> {
        if (link) {
          // Tells the PC how far this device got; a PC that does not answer
          // is not waited for long.
          auto answered = std::make_shared<bool>(false);
          asio::co_spawn(
              executor,
              [executor, events, answered]() -> asio::awaitable<void> {
                asio::steady_timer timer(executor, 2s);
                co_await timer.async_wait(asio::use_awaitable);
                if (!*answered) events->push(Finish{});
              },
              asio::detached);
          (void)co_await link->request(proto::request_type::kSessionDetach, request);
          *answered = true;
        } else if (linger.count() > 0) {
          asio::steady_timer timer(executor, linger);
          co_await timer.async_wait(asio::use_awaitable);
        }
        events->push(Finish{});
      },
      asio::detached);
}

void Attached::reconnect(const common::Error& why) {
  attached_ = false;
  resyncing_ = false;
  early_frames_.clear();
  if (link_) link_->close();
  link_.reset();
  if (finishing_) {
    events_->push(Finish{});
    return;
  }
  if (failures_in_row_ == 0) {
    lost_ = "connection lost (" + why.message() + "); reconnecting... (Enter ~. detaches)";
    tell(lost_);
  }
  // 0, 0.25, 0.5, 1, 2, 2, ... seconds between attempts.
  const auto delay = failures_in_row_ == 0 ? 0ms : std::chrono::milliseconds(std::min(2000, 125 << std::min(failures_in_row_, 5)));
  ++failures_in_row_;
  ++attempt_;
  asio::co_spawn(executor_, establish(executor_, events_, target_, attempt_, delay, last_seq_), asio::detached);
}

Failure Attached::companion_gone(std::string_view how) const {
  return failure(Exit::Unreachable, "the companion on PC '" + shown(target_->pc.name) + "' " + std::string(how) +
                                        "; session " + target_->session.session_id.to_string() + " ended with it");
}

void Attached::on_learned(Learned& learned) {
  if (learned.attempt != attempt_) return;
  done_ = true;
  if (!learned.ending) {
    const Failure& why = learned.ending.error();
    failed_ = why.code == Exit::Unreachable ? companion_gone("quit") : why;
  } else if (!learned.ending->known) {
    failed_ = companion_gone("was restarted");
  } else if (!learned.ending->status) {
    failed_ = failure(Exit::Refused,
                      "session " + target_->session.session_id.to_string() + " was ended; the PC recorded no exit status");
  } else {
    exit_status_ = learned.ending->status;
    ended_by_pc_ = learning_;
  }
}

void Attached::on_link(FromLink& from) {
  if (from.attempt != attempt_) return;
  if (auto* gone = std::get_if<LinkLost>(&from.in)) {
    if (learning_) return;  // the question to the PC fails with it
    reconnect(gone->error);
  } else if (auto* frame = std::get_if<common::Bytes>(&from.in)) {
    if (attached_) on_frame(*frame);
    else early_frames_.push_back(std::move(*frame));
  } else {
    on_event(std::get<proto::Envelope>(from.in));
  }
}

asio::awaitable<Out<int>> Attached::run(std::shared_ptr<Link> link, proto::SessionAttachResult first) {
  link_ = std::move(link);
  emit(notices_.open());
  apply(first);

  asio::signal_set signals(executor_, SIGWINCH, SIGTERM, SIGHUP);
  signals.add(SIGINT);  // only when standard input is not a terminal in raw mode
  std::function<void()> wait_signal = [&] {
    signals.async_wait([&, events = events_](const boost::system::error_code& ec, int number) {
      if (ec) return;
      events->push(Signalled{number});
      wait_signal();
    });
  };
  wait_signal();

  while (!done_) {
    if (events_->empty()) flush_output();
    Event event = co_await events_->pop();
    // Anything but output may write to the terminal or end the loop.
    const auto* from_link = std::get_if<FromLink>(&event);
    if (!from_link || !std::holds_alternative<common::Bytes>(from_link->in)) flush_output();
    if (auto* keys = std::get_if<Keys>(&event)) {
      on_keys(std::move(keys->bytes));
    } else if (auto* sig = std::get_if<Signalled>(&event)) {
      if (sig->signal == SIGWINCH) {
        resize();
      } else {
        exit_code_ = 128 + sig->signal;
        begin_finish(0ms);
      }
    } else if (auto* from = std::get_if<FromLink>(&event)) {
      on_link(*from);
    } else if (auto* up = std::get_if<Established>(&event)) {
      if (up->attempt != attempt_ || finishing_) {
        up->link->close();
        if (finishing_ && up->attempt == attempt_) events_->push(Finish{});
        continue;
      }
      link_ = std::move(up->link);
      failures_in_row_ = 0;
      apply(up->result);
      tell("reconnected");
    } else if (auto* down = std::get_if<EstablishFailed>(&event)) {
      if (down->attempt != attempt_) continue;
      if (down->failure.code != Exit::Unreachable) {
        failed_ = std::move(down->failure);
        break;
      }
      // Sessions never outlive their companion.
      if (down->failure.nothing_listens) {
        failed_ = companion_gone("is not running");
        break;
      }
      reconnect(common::Error(down->failure.message));
    } else if (auto* again = std::get_if<Resynced>(&event)) {
      if (again->attempt != attempt_) continue;
      if (!again->result) {
        if (again->result.error().code != Exit::Unreachable) {
          failed_ = std::move(again->result).error();
          break;
        }
        continue;  // the link loss arrives as its own event
      }
      apply(*again->result);
    } else if (auto* learned = std::get_if<Learned>(&event)) {
      on_learned(*learned);
    } else if (std::holds_alternative<IdleCheck>(event)) {
      on_idle();
    } else if (std::holds_alternative<Finish>(event)) {
      break;
    }
  }
  signals.cancel();
  if (link_) link_->close();
  flush_output();
  write_out(modes_.reset() + notices_.close().terminal);
  if (failed_) co_return common::fail(std::move(*failed_));
  if (exit_status_) co_return *exit_status_;
  co_return exit_code_;
}

}  // namespace

asio::awaitable<Out<int>> run_attach(asio::any_io_executor executor, const Invocation& inv, const PcStore& store) {
  auto pc = store.select(inv.pc);
  if (!pc) co_return common::fail(failure(Exit::Usage, pc.error().full()));
  auto events = std::make_shared<Mailbox<Event>>(executor);
  auto connected = co_await connect_to(executor, store, *pc, sink_for(events, 1));
  if (!connected) co_return common::fail(std::move(connected).error());
  auto link = connected->link;
  struct CloseOnExit {
    std::shared_ptr<Link> link;
    ~CloseOnExit() { link->close(); }
  } closer{link};

  auto listed = co_await link->request(proto::request_type::kSessionList, proto::JsonValue(Json::objectValue));
  if (!listed) co_return common::fail(lost(listed.error()));
  auto sessions = result_as<proto::SessionListResult>(*listed);
  if (!sessions) co_return common::fail(std::move(sessions).error());
  auto session = find_session(sessions->sessions, inv.session);
  if (!session) co_return common::fail(std::move(session).error());
  if (session->state == proto::SessionState::Exited)
    co_return common::fail(failure(Exit::Refused, "session " + session->session_id.to_string() + " has exited"));
  auto target = std::make_shared<const Target>(Target{store, *pc, *session});

  if (inv.takeover) {
    const proto::SessionRef ref{session->session_id, session->generation};
    auto taken = co_await link->request(proto::request_type::kSessionTakeover, ref);
    if (!taken) co_return common::fail(lost(taken.error()));
    if (auto ok = result_as<proto::TakeoverResult>(*taken); !ok) co_return common::fail(std::move(ok).error());
  }
  // A fresh terminal holds nothing of the session: a snapshot draws its screen.
  auto first = co_await attach_on(*link, attach_request(*target, 0, false));
  if (!first) co_return common::fail(std::move(first).error());

  Input input;
  input.piped = !platform::stdin_is_terminal();
  input.idle = inv.idle;
  std::optional<platform::RawMode> raw;
  if (!input.piped) {
    auto entered = platform::RawMode::enter();
    if (!entered) co_return common::fail(failure(Exit::Usage, entered.error().full()));
    raw = std::move(*entered);
  }
  auto reader = StdinReader::start(executor, [events, executor](common::Bytes keys) {
    asio::post(executor, [events, keys] { events->push(Keys{keys}); });
  });
  if (!reader) co_return common::fail(failure(Exit::Usage, reader.error().full()));
  input.reader = *reader;

  Notices notices(platform::stdout_is_terminal(), raw.has_value());
  Attached attached(executor, events, target, std::move(input), notices);
  auto outcome = co_await attached.run(link, std::move(*first));
  if (raw) raw->restore();
  if (outcome) {
    const std::string id = session->session_id.to_string();
    emit(notices.note(attached.ended_by_pc() ? fmt::format("session {} was ended (exit status {})", id, *outcome)
                      : attached.exited()    ? fmt::format("session {} exited with status {}", id, *outcome)
                                             : fmt::format("detached from session {}", id)));
  }
  write_err(notices.after_restore());
  co_return outcome;
}

}  // namespace tovik::cli
