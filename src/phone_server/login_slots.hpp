#pragma once
// Bounds on peers that have not authenticated: how many may be connected at
// once, per remote address and in all, and how long each may take. Phones
// pair or authenticate in well under a second; anyone else who reaches the
// port must not be able to hold descriptors and memory indefinitely.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovik::phone_server {

// From accept until authenticated (time spent waiting for the local user's
// answer to a pairing request does not count, and the clock restarts after it).
inline constexpr std::chrono::seconds kLoginLimit{30};
inline constexpr std::size_t kLoginSlotsPerAddress = 32;
inline constexpr std::size_t kLoginSlotsTotal = 256;

// Lets through the first `burst` lines per key in each `window` and holds
// back the rest, for warnings a remote peer can cause at will. The first
// line held back in a window is marked, so a caller can say once that more
// are being held back; the first line of a later window carries how many were.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  LogLimiter(std::size_t burst, Clock::duration window) : burst_(burst), window_(window) {}

  struct Admitted {
    bool log = true;
    bool first_held_back = false;
    std::size_t held_back_before = 0;  // lines held back in the key's previous window
  };
  Admitted admit(const std::string& key, Clock::time_point now = Clock::now());

 private:
  struct Window {
    Clock::time_point start;
    std::size_t seen = 0;
  };
  std::size_t burst_;
  Clock::duration window_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

// Counts connections that have not authenticated yet. Held by shared
// pointer: each ticket keeps the slots it came from.
class LoginSlots : public std::enable_shared_from_this<LoginSlots> {
 public:
  static std::shared_ptr<LoginSlots> create(std::size_t per_address = kLoginSlotsPerAddress,
                                            std::size_t total = kLoginSlotsTotal);

  // Held by one connection until it authenticates or ends.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();

   private:
    friend class LoginSlots;
    Ticket(std::shared_ptr<LoginSlots> owner, std::string address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    std::shared_ptr<LoginSlots> owner_;
    std::string address_;
  };

  // A slot for a new connection from `address`, or nothing when either
  // limit is reached (the caller closes the connection; a WARN line at
  // most once a minute per address says so).
  std::optional<Ticket> take(const std::string& address);
  std::size_t in_use() const;

 private:
  LoginSlots(std::size_t per_address, std::size_t total) : per_address_(per_address), total_(total) {}
  void give_back(const std::string& address);

  std::size_t per_address_;
  std::size_t total_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> by_address_;
  std::size_t used_ = 0;
  LogLimiter refusals_{1, std::chrono::minutes(1)};
};

}  // namespace tovik::phone_server
