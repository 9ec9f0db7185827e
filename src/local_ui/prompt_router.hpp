#pragma once
// Pairing questions go to whoever opened the offer they answer: a prompt for
// an offer the command line opened is asked there, every other one by the tray.

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "phone_server/state.hpp"

namespace tovik::local_ui {

class PromptRouter {
 public:
  using Handler = std::function<void(phone_server::PairingPrompt)>;

  // Until released, prompts for the offer with this token (PairingOffer::token)
  // go to `handler`, which must not block. Any thread.
  void claim(const std::string& token, Handler handler) {
    std::lock_guard lock(mutex_);
    claims_[token] = std::move(handler);
  }
  // Once it returns, the handler is not running and is never called again.
  void release(const std::string& token) {
    std::lock_guard lock(mutex_);
    claims_.erase(token);
  }
  // Hands the prompt to its offer's claimant; false when there is none.
  bool route(const phone_server::PairingPrompt& prompt) {
    std::lock_guard lock(mutex_);
    const auto it = claims_.find(prompt.offer_token);
    if (it == claims_.end() || prompt.offer_token.empty()) return false;
    it->second(prompt);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Handler> claims_;
};

}  // namespace tovik::local_ui
