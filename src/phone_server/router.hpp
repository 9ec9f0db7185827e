#pragma once
// The request router: turns one decoded envelope of an authenticated
// connection into at most one response. It applies the pause gate, replays
// and records idempotent answers, picks the handler by exact type, turns the
// payload into the typed request and maps every failure to an error response.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/uuid.hpp"
#include "proto/envelope.hpp"

namespace tovik::broker {
class LiveTarget;
}

namespace tovik::phone_server {

namespace asio = boost::asio;

inline constexpr std::string_view kRouterTarget = "tovik_companion::router";

// The two operations of the idempotency records that the router relies on.
class IdempotencyRecords {
 public:
  virtual ~IdempotencyRecords() = default;
  // The stored response text, or nothing (records past their retention count as nothing).
  virtual common::Res<std::optional<std::string>> idempotent_get(std::string_view id) = 0;
  // Stores or replaces the record for `id`.
  virtual common::Res<void> idempotent_put(std::string_view id, std::string_view response_text) = 0;
};

// A connection's outbound queue as the router and its handlers see it.
class OutboundSender {
 public:
  virtual ~OutboundSender() = default;
  // Waits for room in the queue; fails only once the connection is closed.
  virtual asio::awaitable<common::Res<void>> push_control(std::string text) = 0;
  // Never waits: a full queue gives up its oldest live frame instead; false
  // (the frame dropped) when every queued frame must go first.
  virtual common::Res<bool> try_send_binary(std::vector<std::uint8_t> frame) = 0;
  // Waits for a free slot and never gives up an older frame.
  virtual asio::awaitable<common::Res<void>> send_binary_in_turn(std::vector<std::uint8_t> frame) = 0;
};

// Stops one session's output forwarder of a connection; names the broker's
// subscriber it is, so a new attachment can take its place at once.
class ForwarderHandle {
 public:
  ForwarderHandle() = default;
  explicit ForwarderHandle(std::function<void()> abort, std::shared_ptr<broker::LiveTarget> output = nullptr)
      : abort_(std::move(abort)), output_(std::move(output)) {}
  void abort() const {
    if (abort_) abort_();
  }
  const std::shared_ptr<broker::LiveTarget>& output() const { return output_; }

 private:
  std::function<void()> abort_;
  std::shared_ptr<broker::LiveTarget> output_;
};

// Session id -> the task forwarding that session's output to this connection.
using ForwarderTable = std::map<common::Uuid, ForwarderHandle>;

// Removes the session's forwarder, if any, and stops it.
void abort_forwarder(ForwarderTable& table, const common::Uuid& session_id);

// What the router knows of the connection a request arrived on.
struct ConnContext {
  common::Uuid device_id;
  // Shared so that tasks started by a request (output forwarders) may keep it.
  std::shared_ptr<OutboundSender> sender;
  ForwarderTable* forwarders = nullptr;  // owned by the connection handler
};

// A handler returns the response for the router to send, or nothing when it
// has sent its response itself.
using Handler =
    std::function<asio::awaitable<std::optional<proto::Response>>(const proto::Envelope&, ConnContext&)>;

// Whether a request is served while the local user has paused remote access.
enum class WhilePaused { Served, Refused };
// What a repeated request id gets: the first answer, recorded and replayed,
// or a fresh run.
enum class OnRepeat { RunAgain, ReplayFirstAnswer };

// One request type the PC serves.
struct RequestRow {
  std::string type;
  WhilePaused while_paused = WhilePaused::Served;
  OnRepeat on_repeat = OnRepeat::RunAgain;
  Handler handler;
};

// Request type -> its row, matched exactly.
class RequestTable {
 public:
  RequestTable() = default;
  explicit RequestTable(std::vector<RequestRow> rows);
  void add(RequestRow row);
  const RequestRow* find(std::string_view type) const;

 private:
  std::map<std::string, RequestRow, std::less<>> rows_;
};

struct RouterDeps {
  const RequestTable& table;
  IdempotencyRecords& records;
  const std::atomic<bool>& paused;
};

// Carries out one request; returns once its response, if any, is queued.
asio::awaitable<void> route(const RouterDeps& deps, ConnContext& conn, const proto::Envelope& env);
asio::awaitable<std::optional<proto::Response>> dispatch(const RouterDeps& deps, ConnContext& conn,
                                                         const proto::Envelope& env);

// Anything with a code and a message can be answered to a phone unchanged.
template <class E>
concept CodedError = requires(const E& e) {
  { e.code } -> std::convertible_to<proto::ErrorCode>;
  { e.message } -> std::convertible_to<std::string>;
};

// The typed request, or the ready INTERNAL "invalid {type} payload: {fault}" response.
template <class Req>
common::Result<Req, proto::Response> parse(const proto::Envelope& env) {
  auto decoded = proto::from_json<Req>(env.payload);
  if (!decoded)
    return common::fail(proto::Response::err(env.id, env.type, proto::ErrorCode::Internal,
                                             "invalid " + env.type + " payload: " + decoded.error().message));
  return std::move(*decoded);
}

// Parses the payload as Req, runs `op` and turns its outcome into a response.
template <class Req, class Op>
proto::Response handle(const proto::Envelope& env, Op&& op) {
  auto request = parse<Req>(env);
  if (!request) return std::move(request).error();
  auto outcome = std::forward<Op>(op)(std::move(*request));
  using E = typename decltype(outcome)::error_type;
  static_assert(CodedError<E>, "handler errors carry a code and a message");
  if (!outcome) return proto::Response::err(env.id, env.type, outcome.error().code, outcome.error().message);
  return proto::Response::ok(env.id, env.type, *outcome);
}

}  // namespace tovik::phone_server
