#include "phone_server/router.hpp"

#include "phone_server/peer_text.hpp"
#include "common/log.hpp"

namespace tovik::phone_server {

namespace log = common::log;
using proto::Envelope;
using proto::ErrorCode;
using proto::Response;

namespace {

asio::awaitable<void> send_text(std::string text, OutboundSender& sender) {
  auto pushed = co_await sender.push_control(std::move(text));
  if (!pushed)
    log::debug(kRouterTarget, "response could not be sent (connection closed)", {{"error", pushed.error().full()}});
}

}  // namespace

void DispatchTable::add(std::string type, Handler handler) { rows_[std::move(type)] = std::move(handler); }

const Handler* DispatchTable::find(std::string_view type) const {
  auto it = rows_.find(type);
  return it == rows_.end() ? nullptr : &it->second;
}

void abort_forwarder(ForwarderTable& table, const common::Uuid& session_id) {
  auto it = table.find(session_id);
  if (it == table.end()) return;
  ForwarderHandle handle = std::move(it->second);
  table.erase(it);
  handle.abort();
}

bool closed_by_pause_gate(std::string_view type) {
  return type.starts_with("folders.") || type.starts_with("session.") || type == "terminal.resize";
}

bool is_idempotent(std::string_view type) {
  return type == "session.create" || type == "session.end" || type == "session.detach" ||
         type == "session.takeover" || type == "device.revoke";
}

asio::awaitable<void> route(const RouterDeps& deps, ConnContext& conn, const Envelope& env) {
  if (deps.paused.load() && closed_by_pause_gate(env.type)) {
    const Response refused = Response::err(env.id, env.type, ErrorCode::AccessRevoked, "Remote access is paused on the PC");
    co_await send(refused, *conn.sender);
    co_return;
  }

  const bool idempotent = is_idempotent(env.type);
  if (idempotent) {
    auto cached = deps.records.idempotent_get(env.id);
    if (!cached) {
      log::warn(kRouterTarget, "idempotency lookup failed", {{"id", logged_id(env.id)}, {"error", cached.error().full()}});
    } else if (cached->has_value()) {
      log::debug(kRouterTarget, "idempotent replay of cached response", {{"id", logged_id(env.id)}, {"ty", logged_id(env.type)}});
      auto pushed = co_await conn.sender->push_control(std::move(**cached));
      if (!pushed) log::debug(kRouterTarget, "cached response could not be sent", {{"error", pushed.error().full()}});
      co_return;
    }
  }

  auto response = co_await dispatch(deps, conn, env);
  if (!response) co_return;

  std::string text = response->encode();
  if (idempotent) {
    auto recorded = deps.records.idempotent_put(env.id, text);
    if (!recorded)
      log::warn(kRouterTarget, "failed to record idempotency record",
                {{"id", logged_id(env.id)}, {"error", recorded.error().full()}});
  }
  co_await send_text(std::move(text), *conn.sender);
}

asio::awaitable<std::optional<Response>> dispatch(const RouterDeps& deps, ConnContext& conn, const Envelope& env) {
  const Handler* handler = deps.table.find(env.type);
  if (handler == nullptr)
    co_return Response::err(env.id, env.type, ErrorCode::Internal, "unknown message type '" + env.type + "'");
  co_return co_await (*handler)(env, conn);
}

asio::awaitable<void> send(const Response& response, OutboundSender& sender) {
  std::string text = response.encode();
  co_await send_text(std::move(text), sender);
}

}  // namespace tovik::phone_server
