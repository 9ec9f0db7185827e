// `pair` from the command line: the offer is opened by the UI command, its
// question is asked in the requesting terminal, and the offer is withdrawn
// when that terminal goes away.
#include <deque>
#include <mutex>

#include "common/log.hpp"
#include "common/time.hpp"
#include "control/session.hpp"
#include "phone_server/peer_text.hpp"
#include "pairing/pairing_manager.hpp"

namespace tovik::control {

namespace log = common::log;

namespace {

// Prompts the router hands over from the runtime's thread.
struct Mailbox {
  explicit Mailbox(platform::Wakeup w) : wakeup(std::move(w)) {}
  std::mutex mutex;
  std::deque<phone_server::PairingPrompt> prompts;
  platform::Wakeup wakeup;
};

platform::Deadline steady_at(std::int64_t wall_ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(wall_ms - common::now_ms());
}

Reply result(bool ok, std::string text) { return Reply{std::string(reply_kind::kResult), ok, std::move(text), {}}; }

class PairConversation {
 public:
  PairConversation(Session& s, pairing::PairingOffer offer, std::shared_ptr<Mailbox> mailbox)
      : s_(s), offer_(std::move(offer)), mailbox_(std::move(mailbox)) {
    s_.context().prompts->claim(offer_.token, [mb = mailbox_](phone_server::PairingPrompt p) {
      std::lock_guard lock(mb->mutex);
      mb->prompts.push_back(std::move(p));
      mb->wakeup.notify();
    });
  }
  PairConversation(const PairConversation&) = delete;
  PairConversation& operator=(const PairConversation&) = delete;
  ~PairConversation() {
    s_.context().prompts->release(offer_.token);
    s_.shared().pairing->withdraw_offer(offer_.token);
    // Unanswered, the request is refused rather than left to the tray.
    if (pending_ && !decided_) (void)s_.run(local_ui::cmd::PairDecision{pending_->pending_id, false});
  }

  void run() {
    for (;;) {
      const auto deadline = pending_ ? steady_at(pending_->expires_at) : steady_at(offer_.expires_at);
      if (s_.stream().line_buffered()) {
        if (!on_client_line()) return;
        continue;
      }
      const int fds[] = {s_.stream().fd(), mailbox_->wakeup.fd()};
      auto ready = platform::wait_readable(fds, deadline);
      if (!ready) return;
      if (!*ready) return expired();
      if (**ready == 1) {
        take_prompts();
      } else if (!on_client_line()) {
        return;
      }
    }
  }

 private:
  void expired() {
    if (pending_) {
      log::info(local_ui::kUiTarget, "pairing request expired before it was answered",
                {{"pending_id", pending_->pending_id.to_string()}});
      s_.send(result(false, "No answer in time; this question is closed."));
    } else {
      s_.send(result(false, "The pairing offer expired."));
    }
  }

  void take_prompts() {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->wakeup.clear();
    while (!mailbox_->prompts.empty()) {
      auto prompt = std::move(mailbox_->prompts.front());
      mailbox_->prompts.pop_front();
      // A matched request consumes the offer, so a second one cannot come.
      if (pending_) continue;
      pending_ = std::move(prompt);
      const std::string question =
          std::string(local_ui::ui_text::kPairTitle) + "\n" +
          local_ui::ui_text::pair_text(phone_server::shown_name(pending_->device_name), pending_->phrase,
                                       pending_->device_key, pending_->pc_key);
      s_.send(Reply{std::string(reply_kind::kPrompt), true, question, {}});
    }
  }

  // False once the conversation is over.
  bool on_client_line() {
    auto line = s_.stream().read_line(kMaxRequestBytes, std::chrono::steady_clock::now() + kLineTimeout);
    if (!line || !*line) {
      log::info(local_ui::kUiTarget, "pairing offer withdrawn from the command line");
      return false;
    }
    auto request = decode_request(**line);
    if (!request || request->command != "answer" || !pending_) return true;
    const bool approve = request->argument == "yes";
    decided_ = true;
    auto outcome = s_.run(local_ui::cmd::PairDecision{pending_->pending_id, approve});
    const std::string name = phone_server::shown_name(pending_->device_name);
    s_.send(result(approve && outcome.ok, approve ? "Approved: " + name + " is paired." : "Not approved."));
    return false;
  }

  Session& s_;
  pairing::PairingOffer offer_;
  std::shared_ptr<Mailbox> mailbox_;
  std::optional<phone_server::PairingPrompt> pending_;
  bool decided_ = false;
};

}  // namespace

void handle_pair(Session& s, const std::string&) {
  auto wakeup = platform::Wakeup::create();
  if (!wakeup) {
    s.fail("cannot pair: " + wakeup.error().full());
    return;
  }
  auto outcome = s.run(local_ui::cmd::Pair{});
  if (!outcome.ok || !outcome.offer) {
    s.fail(outcome.text);
    return;
  }
  auto mailbox = std::make_shared<Mailbox>(std::move(*wakeup));
  PairConversation conversation(s, std::move(*outcome.offer), std::move(mailbox));
  if (!s.send(Reply{"info", true, outcome.text, {}})) return;
  conversation.run();
}

}  // namespace tovik::control
