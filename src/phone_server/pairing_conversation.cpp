#include "phone_server/pairing_conversation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "phone_server/peer_text.hpp"
#include "phone_server/replies.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "proto/phrase.hpp"
#include "store/store.hpp"

namespace tovik::phone_server {

namespace asio = boost::asio;
namespace log = common::log;
using proto::ErrorCode;

asio::awaitable<void> handle_pair_request(std::shared_ptr<Shared> shared, transport::WsSender sender,
                                          std::string peer_ip, proto::Envelope env, std::shared_ptr<void> hold) {
  auto request = proto::from_json<proto::PairRequest>(env.payload);
  if (!request) {
    std::string message = "invalid pair.request payload: " + request.error().message;
    co_await send_err(sender, env.id, env.type, ErrorCode::Internal, std::move(message));
    co_return;
  }
  auto spki = common::base64_decode(common::trim_blanks(request->device_public_key_spki));
  if (!spki) {
    co_await send_err(sender, env.id, env.type, ErrorCode::Internal, "devicePublicKeySpki is not valid base64");
    co_return;
  }
  auto validated = shared->pairing->validate_request(request->token, peer_ip, request->device_name, *spki);
  if (!validated) {
    const proto::ProtoError refused = validated.error();
    co_await send_err(sender, env.id, env.type, refused.code, refused.message);
    co_return;
  }
  const std::string phrase = shared->pairing->verification_phrase(*validated, shared->pc_spki);
  const proto::PairPending pending{validated->pending_id, phrase, shared->computer_name, validated->expires_at};
  // Without the reply queued nobody is asked; the request lapses with its offer.
  std::string reply = proto::Response::ok(env.id, env.type, pending).encode();
  if (!co_await sender.push_control(std::move(reply))) co_return;

  if (shared->pairing_prompts)
    shared->pairing_prompts->send(PairingPrompt{validated->pending_id, validated->device_name, phrase,
                                                validated->expires_at, proto::key_fingerprint(validated->device_spki),
                                                proto::key_fingerprint(shared->pc_spki),
                                                common::base64_encode(validated->token, common::Base64Alphabet::UrlSafe,
                                                                      common::Base64Padding::Without)});
  asio::co_spawn(co_await asio::this_coro::executor,
                 pair_waiter(shared, sender, std::move(*validated), std::move(hold)), asio::detached);
}

asio::awaitable<void> pair_waiter(std::shared_ptr<Shared> shared, transport::WsSender sender,
                                  pairing::ValidatedRequest request, [[maybe_unused]] std::shared_ptr<void> hold) {
  auto decision = co_await shared->pairing->wait_decision(request.pending_id);
  if (!decision) {
    log::info(kServerTarget, "pairing expired", {{"device", logged_name(request.device_name)}});
    proto::JsonValue empty = proto::to_json(proto::EmptyEvent{});
    co_await push(sender, proto::event_type::kPairExpired, std::move(empty));
    co_return;
  }
  auto* approved = std::get_if<proto::PairApproved>(&*decision);
  if (!approved) {
    log::info(kServerTarget, "pairing rejected by local user", {{"device", logged_name(request.device_name)}});
    proto::JsonValue empty = proto::to_json(proto::EmptyEvent{});
    co_await push(sender, proto::event_type::kPairRejected, std::move(empty));
    co_return;
  }
  approved->account_context = shared->account_context;
  approved->approved_roots = shared->approved_roots();
  approved->shells = shared->shells;

  const store::DeviceGrantRow grant{approved->enrolled_device_id, request.device_name, request.device_spki,
                                    std::string(store::kGrantActive), common::now_ms(), std::nullopt};
  if (auto saved = shared->store->save_grant(grant); !saved) {
    log::error(kServerTarget, "failed to save device grant", {{"error", saved.error().full()}});
    co_return;
  }
  shared->nudge_ui();
  log::info(kServerTarget, "device paired",
            {{"device", logged_name(request.device_name)}, {"device_id", approved->enrolled_device_id.to_string()}});
  proto::JsonValue payload = proto::to_json(*approved);
  co_await push(sender, proto::event_type::kPairApproved, std::move(payload));
}

}  // namespace tovik::phone_server
