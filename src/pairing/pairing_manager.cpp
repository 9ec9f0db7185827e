#include "pairing/pairing_manager.hpp"

#include <openssl/crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/time.hpp"
#include "proto/phrase.hpp"

namespace tovik::pairing {

namespace asio = boost::asio;
using proto::ErrorCode;
using proto::ProtoError;

namespace {

constexpr std::string_view kTarget = "pairing";
constexpr std::int64_t kAttemptWindowMs = 60'000;
constexpr std::int64_t kDecidedGraceMs = 300'000;

int code_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  const auto pos = kCodeAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::uint64_t first_40_bits(const Token& token) {
  std::uint64_t v = 0;
  for (int i = 0; i < 5; ++i) v = (v << 8) | token[static_cast<std::size_t>(i)];
  return v;
}

bool same_token(std::span<const std::uint8_t> a, const Token& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), b.size()) == 0;
}

bool token_matches(std::string_view presented, const Token& token) {
  presented = common::trim_blanks(presented);
  using common::Base64Alphabet;
  using common::Base64Padding;
  for (auto padding : {Base64Padding::Without, Base64Padding::With}) {
    auto bytes = common::base64_decode(presented, Base64Alphabet::UrlSafe, padding);
    if (bytes && bytes->size() == token.size()) return same_token(*bytes, token);
  }
  if (presented.size() != 8) return false;
  auto code = read_code(presented);
  if (!code) return false;
  // Both sides are 40-bit values; compare their bytes without early exit.
  std::array<std::uint8_t, 5> want{}, got{};
  for (int i = 4, shift = 0; i >= 0; --i, shift += 8) {
    want[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first_40_bits(token) >> shift);
    got[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*code >> shift);
  }
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string code_for(const Token& token) {
  const std::uint64_t bits = first_40_bits(token);
  std::string code;
  for (int shift = 35; shift >= 0; shift -= 5) code += kCodeAlphabet[(bits >> shift) & 31];
  return code;
}

std::optional<std::uint64_t> read_code(std::string_view code) {
  if (code.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : code) {
    const int value = code_value(c);
    if (value < 0) return std::nullopt;
    v = (v << 5) | static_cast<std::uint64_t>(value);
  }
  return v;
}

void PairingManager::Inner::sweep(std::int64_t now) {
  if (offer && now >= offer->expires_at) offer.reset();
  std::erase_if(pending, [now](const auto& kv) {
    const PendingEntry& e = kv.second;
    return now >= e.expires_at && !e.waiter && (!e.decision || now >= e.expires_at + kDecidedGraceMs);
  });
  for (auto it = attempts.begin(); it != attempts.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= kAttemptWindowMs) times.pop_front();
    it = times.empty() ? attempts.erase(it) : std::next(it);
  }
}

PairingManager::PairingManager(std::chrono::milliseconds ttl, Clock clock)
    : offer_ttl_(ttl), clock_(clock ? std::move(clock) : Clock(&common::now_ms)) {}

std::shared_ptr<PairingManager> PairingManager::create() { return with_offer_ttl(kDefaultOfferTtl); }

std::shared_ptr<PairingManager> PairingManager::with_offer_ttl(std::chrono::milliseconds ttl, Clock clock) {
  return std::shared_ptr<PairingManager>(new PairingManager(ttl, std::move(clock)));
}

PairingOffer PairingManager::open_offer(const Uuid& pc_id, std::string_view display_name, std::string_view host,
                                        std::uint16_t port) {
  const Token token = common::random_array<16>();
  PairingOffer offer;
  offer.token = common::base64_encode(token, common::Base64Alphabet::UrlSafe, common::Base64Padding::Without);
  offer.code = code_for(token);
  offer.url = fmt::format("tovik://pair?host={}&port={}&token={}&pcid={}&name={}", url_encode(host), port,
                          offer.token, pc_id.to_string(), url_encode(display_name));
  const std::int64_t now = clock_();
  offer.expires_at = now + offer_ttl_.count();

  std::lock_guard lock(mutex_);
  inner_.sweep(now);
  inner_.offer = Offer{token, pc_id, offer.expires_at};
  return offer;
}

common::Result<ValidatedRequest, ProtoError> PairingManager::validate_request(std::string_view token,
                                                                               std::string_view remote_ip,
                                                                               std::string device_name,
                                                                               std::vector<std::uint8_t> device_spki) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_();
  inner_.sweep(now);

  auto& attempts = inner_.attempts[std::string(remote_ip)];
  if (attempts.size() >= kAttemptsPerMinute)
    return common::fail(ProtoError{ErrorCode::RateLimited, "too many pairing attempts; try again in a minute"});
  attempts.push_back(now);

  if (!inner_.offer)
    return common::fail(ProtoError{ErrorCode::PairingExpired, "no active pairing offer (expired or never opened)"});
  if (!token_matches(token, inner_.offer->token)) {
    if (++inner_.offer->failures >= kFailedAttemptsPerOffer) {
      inner_.offer.reset();
      common::log::warn(kTarget, "pairing offer withdrawn after too many wrong codes",
                        {{"failed_attempts", kFailedAttemptsPerOffer}});
    }
    return common::fail(ProtoError{ErrorCode::PairingExpired, "invalid or expired pairing token"});
  }

  const Offer offer = *inner_.offer;
  inner_.offer.reset();  // one offer admits one phone

  ValidatedRequest request{std::move(device_name), std::move(device_spki), Uuid::new_v4(), offer.token,
                           offer.expires_at};
  inner_.pending[request.pending_id] = PendingEntry{std::nullopt, std::nullopt, offer.pc_id, Uuid::new_v4(),
                                                    offer.expires_at};
  return request;
}

std::string PairingManager::verification_phrase(const ValidatedRequest& request,
                                                std::span<const std::uint8_t> pc_spki) const {
  return proto::verification_phrase(request.token, pc_spki, request.device_spki);
}

void PairingManager::resolve(const Uuid& pending_id, bool approve) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_();
  inner_.sweep(now);
  auto it = inner_.pending.find(pending_id);
  if (it == inner_.pending.end() || it->second.decision || now >= it->second.expires_at) return;
  PendingEntry& entry = it->second;

  PairingDecision decision = Rejected{};
  if (approve) {
    proto::PairApproved approved;
    approved.pc_id = entry.pc_id;
    approved.enrolled_device_id = entry.enrolled_device_id;
    decision = approved;
  }
  if (entry.waiter) {
    auto waiter = std::move(*entry.waiter);
    entry.waiter.reset();
    std::move(waiter).send(decision);  // a vanished receiver just drops it
  }
  entry.decision = std::move(decision);
}

asio::awaitable<std::optional<PairingDecision>> PairingManager::wait_decision(Uuid pending_id) {
  auto self = shared_from_this();  // the wait may outlive the caller's reference
  auto executor = co_await asio::this_coro::executor;
  std::optional<common::Oneshot<PairingDecision>::Receiver> receiver;
  std::int64_t remaining = 0;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_();
    inner_.sweep(now);
    auto it = inner_.pending.find(pending_id);
    if (it == inner_.pending.end()) co_return std::nullopt;
    PendingEntry& entry = it->second;
    if (entry.decision) {
      auto decision = std::move(entry.decision);
      inner_.pending.erase(it);
      co_return decision;
    }
    if (now >= entry.expires_at) {
      inner_.pending.erase(it);
      co_return std::nullopt;
    }
    if (entry.waiter) co_return std::nullopt;
    auto [tx, rx] = common::Oneshot<PairingDecision>::create(executor);
    entry.waiter.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    remaining = entry.expires_at - now;
  }

  // At the expiry the timer drops the entry's sender, which ends the wait
  // with nothing; cancelling the wait instead would break Boost 1.81's channels.
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(remaining));
  timer->async_wait([self, pending_id, timer](boost::system::error_code ec) {
    if (ec) return;
    std::optional<common::Oneshot<PairingDecision>::Sender> dropped;  // released after the lock
    std::lock_guard lock(self->mutex_);
    auto it = self->inner_.pending.find(pending_id);
    if (it != self->inner_.pending.end() && it->second.waiter) {
      dropped = std::move(it->second.waiter);
      it->second.waiter.reset();
    }
  });
  std::optional<PairingDecision> result = co_await receiver->recv();
  timer->cancel();
  if (!result) {
    std::lock_guard lock(mutex_);
    auto it = inner_.pending.find(pending_id);
    if (it != inner_.pending.end()) result = it->second.decision;
  }
  remove_pending(pending_id);
  co_return result;
}

void PairingManager::remove_pending(const Uuid& pending_id) {
  std::lock_guard lock(mutex_);
  inner_.pending.erase(pending_id);
}

void PairingManager::withdraw_offer(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (!inner_.offer) return;
  const std::string open =
      common::base64_encode(inner_.offer->token, common::Base64Alphabet::UrlSafe, common::Base64Padding::Without);
  if (open == token) inner_.offer.reset();
}

bool PairingManager::offer_open() {
  std::lock_guard lock(mutex_);
  inner_.sweep(clock_());
  return inner_.offer.has_value();
}

}  // namespace tovik::pairing
