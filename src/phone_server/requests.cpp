#include "phone_server/requests.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "broker/broker.hpp"
#include "folders/folder_service.hpp"
#include "phone_server/output_forwarder.hpp"
#include "phone_server/replies.hpp"
#include "proto/events.hpp"
#include "proto/messages.hpp"

namespace tovik::phone_server {

namespace asio = boost::asio;
namespace request_type = proto::request_type;
using proto::Envelope;
using proto::ErrorCode;
using proto::Response;

namespace {

using Reply = asio::awaitable<std::optional<Response>>;

Reply attach(Shared& shared, const Envelope& env, ConnContext& conn) {
  auto request = parse<proto::SessionAttachReq>(env);
  if (!request) {
    co_await send(request.error(), *conn.sender);
    co_return std::nullopt;
  }
  auto forwarder = std::make_shared<OutputForwarder>(conn.sender, request->session_id, request->generation,
                                                     co_await asio::this_coro::executor, shared.memory_return);
  std::shared_ptr<broker::LiveTarget> previous;
  if (conn.forwarders) {
    if (auto it = conn.forwarders->find(request->session_id); it != conn.forwarders->end())
      previous = it->second.output();
  }
  auto attached = shared.broker->attach(*request, conn.device_id, forwarder, previous);
  if (!attached) {
    const Response refused = Response::err(env.id, env.type, attached.error());
    co_await send(refused, *conn.sender);
    co_return std::nullopt;
  }
  if (!conn.forwarders) {
    forwarder->stop();
  } else {
    abort_forwarder(*conn.forwarders, request->session_id);
    (*conn.forwarders)[request->session_id] = ForwarderHandle([forwarder] { forwarder->stop(); }, forwarder);
  }
  const Response answer = Response::ok(env.id, env.type, attached->wire());
  co_await send(answer, *conn.sender);
  if (!conn.forwarders) co_return std::nullopt;
  asio::co_spawn(co_await asio::this_coro::executor,
                 OutputForwarder::catch_up(std::move(forwarder), std::move(attached->replay)), asio::detached);
  co_return std::nullopt;
}

Reply revoke(Shared& shared, const Envelope& env, ConnContext& conn) {
  auto request = parse<proto::DeviceRevokeReq>(env);
  if (!request) co_return std::move(request).error();
  if (auto revoked = revoke_device(shared, request->device_id); !revoked)
    co_return Response::err(env.id, env.type, revoked.error());
  const Response answer = Response::ok(env.id, env.type, proto::DeviceRevokeResult{});
  co_await send(answer, *conn.sender);
  std::string event = Envelope::make(std::string(proto::event_type::kAccessRevoked), proto::EmptyEvent{}).encode();
  shared.registry.send_to_device(request->device_id, event);
  shared.registry.close_device(request->device_id);
  co_return std::nullopt;
}

Reply create(Shared& s, const Envelope& env) {
  co_return handle<proto::SessionCreateReq>(env, [&](const proto::SessionCreateReq& req) {
    auto created = s.broker->create(s.shells, req);
    if (created) s.nudge_ui();
    return created;
  });
}

Reply detach(Shared& s, const Envelope& env, ConnContext& conn) {
  co_return handle<proto::SessionDetachReq>(env, [&](const proto::SessionDetachReq& req) {
    auto detached = s.broker->detach(req, conn.device_id);
    if (detached && conn.forwarders) abort_forwarder(*conn.forwarders, req.session_id);
    return detached;
  });
}

Reply end(Shared& s, const Envelope& env, ConnContext& conn) {
  co_return handle<proto::SessionEndReq>(env, [&](const proto::SessionEndReq& req)
                                                  -> broker::BrokerResult<proto::SessionEndResult> {
    if (req.confirm_session_id != req.session_id)
      return common::fail(proto::ProtoError{ErrorCode::Internal, "confirmSessionId must equal sessionId"});
    auto ended = s.broker->end(req.session_id, req.generation);
    if (ended) {
      s.nudge_ui();
      if (conn.forwarders) abort_forwarder(*conn.forwarders, req.session_id);
    }
    return ended;
  });
}

constexpr auto kServed = WhilePaused::Served;
constexpr auto kRefused = WhilePaused::Refused;
constexpr auto kRunAgain = OnRepeat::RunAgain;
constexpr auto kReplay = OnRepeat::ReplayFirstAnswer;

}  // namespace

RequestTable make_request_table(Shared& shared) {
  Shared* s = &shared;
  // folders.create is made idempotent by the folder service itself.
  return RequestTable({
      {std::string(request_type::kHealthGet), kServed, kRunAgain,
       [s](const Envelope& env, ConnContext&) -> Reply { co_return Response::ok(env.id, env.type, health(*s)); }},
      {std::string(request_type::kCapabilitiesGet), kServed, kRunAgain,
       [s](const Envelope& env, ConnContext&) -> Reply { co_return Response::ok(env.id, env.type, capabilities(*s)); }},
      {std::string(request_type::kSessionList), kRefused, kRunAgain,
       [s](const Envelope& env, ConnContext&) -> Reply {
         co_return Response::ok(env.id, env.type, proto::SessionListResult{s->broker->list()});
       }},
      {std::string(request_type::kSessionCreate), kRefused, kReplay,
       [s](const Envelope& env, ConnContext&) -> Reply { return create(*s, env); }},
      {std::string(request_type::kSessionAttach), kRefused, kRunAgain,
       [s](const Envelope& env, ConnContext& conn) -> Reply { return attach(*s, env, conn); }},
      {std::string(request_type::kSessionDetach), kRefused, kReplay,
       [s](const Envelope& env, ConnContext& conn) -> Reply { return detach(*s, env, conn); }},
      {std::string(request_type::kSessionTakeover), kRefused, kReplay,
       [s](const Envelope& env, ConnContext& conn) -> Reply {
         co_return handle<proto::TakeoverReq>(
             env, [&](const proto::TakeoverReq& req) { return s->broker->takeover(req, conn.device_id); });
       }},
      {std::string(request_type::kSessionInterrupt), kRefused, kRunAgain,
       [s](const Envelope& env, ConnContext&) -> Reply {
         co_return handle<proto::InterruptReq>(env, [s](const proto::InterruptReq& req) { return s->broker->interrupt(req); });
       }},
      {std::string(request_type::kSessionEnd), kRefused, kReplay,
       [s](const Envelope& env, ConnContext& conn) -> Reply { return end(*s, env, conn); }},
      {std::string(request_type::kTerminalResize), kRefused, kRunAgain,
       [s](const Envelope& env, ConnContext&) -> Reply {
         co_return handle<proto::ResizeReq>(env, [s](const proto::ResizeReq& req) { return s->broker->resize(req); });
       }},
      {std::string(request_type::kFoldersList), kRefused, kRunAgain,
       [s](const Envelope& env, ConnContext&) -> Reply {
         co_return handle<proto::FoldersListReq>(env, [s](const proto::FoldersListReq& req) {
           return s->folders()->list(req.parent_path, req.cursor, req.show_hidden);
         });
       }},
      {std::string(request_type::kFoldersCreate), kRefused, kRunAgain,
       [s](const Envelope& env, ConnContext&) -> Reply {
         co_return handle<proto::FoldersCreateReq>(env, [&](const proto::FoldersCreateReq& req) {
           return s->folders()->create(env.id, req.parent_path, req.name);
         });
       }},
      {std::string(request_type::kDeviceRevoke), kServed, kReplay,
       [s](const Envelope& env, ConnContext& conn) -> Reply { return revoke(*s, env, conn); }},
  });
}

}  // namespace tovik::phone_server
