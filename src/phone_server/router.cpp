#include "phone_server/router.hpp"

#include "phone_server/peer_text.hpp"
#include "phone_server/replies.hpp"
#include "common/log.hpp"

namespace tovik::phone_server {

namespace log = common::log;
using proto::Envelope;
using proto::ErrorCode;
using proto::Response;

RequestTable::RequestTable(std::vector<RequestRow> rows) {
  for (auto& row : rows) add(std::move(row));
}

void RequestTable::add(RequestRow row) {
  std::string type = row.type;
  rows_.insert_or_assign(std::move(type), std::move(row));
}

const RequestRow* RequestTable::find(std::string_view type) const {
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

namespace {

// A type the table does not know is refused while paused when its family is
// one the gate closes, as a newer phone's session or folder request would be.
bool family_refused_while_paused(std::string_view type) {
  return type.starts_with("folders.") || type.starts_with("session.");
}

}  // namespace

asio::awaitable<void> route(const RouterDeps& deps, ConnContext& conn, const Envelope& env) {
  const RequestRow* row = deps.table.find(env.type);
  const bool refused_while_paused =
      row ? row->while_paused == WhilePaused::Refused : family_refused_while_paused(env.type);
  if (deps.paused.load() && refused_while_paused) {
    const Response refused = Response::err(env.id, env.type, ErrorCode::AccessRevoked, "Remote access is paused on the PC");
    co_await send(refused, *conn.sender);
    co_return;
  }

  const bool idempotent = row != nullptr && row->on_repeat == OnRepeat::ReplayFirstAnswer;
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
  const RequestRow* row = deps.table.find(env.type);
  if (row == nullptr)
    co_return Response::err(env.id, env.type, ErrorCode::Internal, "unknown message type '" + env.type + "'");
  co_return co_await row->handler(env, conn);
}

}  // namespace tovik::phone_server
