#pragma once
// Short-lived pairing state: the one open offer (QR code and short code),
// requests waiting for the local user's decision, and recent attempts per
// remote address. Knows nothing of connections or the store.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channels.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "proto/envelope.hpp"
#include "proto/events.hpp"

namespace tovik::pairing {

using common::Uuid;
using Token = std::array<std::uint8_t, 16>;
// Wall-clock milliseconds since the Unix epoch; injectable for tests.
using Clock = std::function<std::int64_t()>;

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::chrono::seconds kDefaultOfferTtl{120};
inline constexpr std::size_t kAttemptsPerMinute = 5;
// Wrong tokens or codes an offer takes, from all addresses together, before
// it is withdrawn: spreading guesses over many addresses does not help.
inline constexpr std::size_t kFailedAttemptsPerOffer = 20;

struct PairingOffer {
  std::string token;  // URL-safe base64 of the 16 token bytes, no padding
  std::string code;   // 8 characters of kCodeAlphabet: the first 40 token bits
  std::string url;    // tovik://pair?host=...&port=...&token=...&pcid=...&name=...
  std::int64_t expires_at = 0;
};

struct ValidatedRequest {
  std::string device_name;
  std::vector<std::uint8_t> device_spki;
  Uuid pending_id;
  Token token{};
  std::int64_t expires_at = 0;
};

struct Rejected {};
using PairingDecision = std::variant<proto::PairApproved, Rejected>;

class PairingManager : public std::enable_shared_from_this<PairingManager> {
 public:
  static std::shared_ptr<PairingManager> create();
  static std::shared_ptr<PairingManager> with_offer_ttl(std::chrono::milliseconds ttl, Clock clock = {});

  // Replaces any open offer; pending requests of earlier offers remain.
  PairingOffer open_offer(const Uuid& pc_id, std::string_view display_name, std::string_view host,
                          std::uint16_t port);

  // Checks the attempt limit and the token (or code); a match consumes the
  // offer, and so does the kFailedAttemptsPerOffer-th wrong one.
  common::Result<ValidatedRequest, proto::ProtoError> validate_request(std::string_view token,
                                                                        std::string_view remote_ip,
                                                                        std::string device_name,
                                                                        std::vector<std::uint8_t> device_spki);

  std::string verification_phrase(const ValidatedRequest& request, std::span<const std::uint8_t> pc_spki) const;

  // Records the local user's decision; unknown, decided or expired ids are ignored.
  void resolve(const Uuid& pending_id, bool approve);

  // The decision, or nothing when the request expired, is unknown or is
  // already being waited for. Waits at most until the request expires.
  boost::asio::awaitable<std::optional<PairingDecision>> wait_decision(Uuid pending_id);

  void remove_pending(const Uuid& pending_id);

  // Closes the open offer if it is the one with this token (PairingOffer::token).
  void withdraw_offer(std::string_view token);

  // Whether an offer is open right now (for the tray and tests).
  bool offer_open();

 private:
  struct Offer {
    Token token{};
    Uuid pc_id;
    std::int64_t expires_at = 0;
    std::size_t failures = 0;
  };
  struct PendingEntry {
    std::optional<common::Oneshot<PairingDecision>::Sender> waiter;
    std::optional<PairingDecision> decision;
    Uuid pc_id;
    Uuid enrolled_device_id;
    std::int64_t expires_at = 0;
  };
  struct Inner {
    std::optional<Offer> offer;
    std::unordered_map<Uuid, PendingEntry> pending;
    std::unordered_map<std::string, std::deque<std::int64_t>> attempts;
    void sweep(std::int64_t now);
  };

  PairingManager(std::chrono::milliseconds ttl, Clock clock);

  std::mutex mutex_;
  Inner inner_;
  std::chrono::milliseconds offer_ttl_;
  Clock clock_;
};

// Percent-encoding for the pairing link: unreserved ASCII stays, every other
// byte becomes %XX.
std::string url_encode(std::string_view text);

// The 8-character code of a token's first 40 bits, and the lenient reading
// of one (case-insensitive; I and L read as 1, O as 0).
std::string code_for(const Token& token);
std::optional<std::uint64_t> read_code(std::string_view code);

}  // namespace tovik::pairing
