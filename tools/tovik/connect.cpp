#include "tovik/connect.hpp"

#include <algorithm>

#include "client/auth.hpp"
#include "common/encoding.hpp"
#include "crypto/sha256.hpp"
#include "proto/messages.hpp"

namespace tovik::cli {

Failure refused_by_pc(const proto::ErrorBody& error) {
  const Exit code = error.code == proto::ErrorCode::AccessRevoked ? Exit::Denied : Exit::Refused;
  Failure out = failure(code, shown(error.message));
  out.pc_error = error.code;
  return out;
}

std::string shown(std::string_view text) { return common::printable(text, 4096); }

Failure lost(const common::Error& error) { return failure(Exit::Unreachable, "connection lost: " + error.full()); }

client::ClientOptions options_for(const PcRecord& pc) {
  client::ClientOptions options;
  options.host = pc.host;
  options.port = pc.port;
  options.pin = pc.pin_bytes().value_or(Pin{});
  options.connect_timeout = kConnectTimeout;
  return options;
}

Failure identity_changed(const PcRecord& pc, const std::optional<Pin>& presented) {
  const std::string where = pc.host + ":" + std::to_string(pc.port);
  std::string detail =
      "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
      "@    WARNING: THE PC'S IDENTITY HAS CHANGED!              @\n"
      "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
      "Someone could be intercepting the connection, or the companion's identity\n"
      "was reset on that PC. Nothing was sent to it.\n";
  if (auto stored = pc.pin_bytes()) detail += "Stored key:    " + fingerprint(*stored) + "\n";
  if (presented) detail += "Presented key: " + fingerprint(*presented) + "\n";
  detail += "If the PC's identity was reset on purpose, pair with it again (tovik pair).";
  return failure(Exit::IdentityChanged, "the identity of PC '" + pc.name + "' at " + where + " has changed", detail);
}

asio::awaitable<Out<proto::AuthAccepted>> authenticate(Link& link, const common::Uuid& device_id,
                                                       const client::DeviceKey& key, const Pin& pin) {
  const proto::AuthHello hello = client::auth_hello(device_id, key);
  auto hello_response = co_await link.request(proto::login_type::kAuthHello, hello);
  if (!hello_response) co_return common::fail(lost(hello_response.error()));
  auto challenge = result_as<proto::AuthChallenge>(*hello_response);
  if (!challenge) co_return common::fail(std::move(challenge).error());
  auto answer = client::answer_challenge(*challenge, key, pin);
  if (!answer && answer.error().message() == client::kMalformedNonce)
    co_return common::fail(failure(Exit::Refused, "the PC sent a malformed challenge"));
  if (!answer) co_return common::fail(failure(Exit::Usage, answer.error().full()));
  auto accepted = co_await link.request(proto::login_type::kAuthResponse, *answer);
  if (!accepted) co_return common::fail(lost(accepted.error()));
  co_return result_as<proto::AuthAccepted>(*accepted);
}

asio::awaitable<Out<Connected>> connect_to(asio::any_io_executor executor, const PcStore& store, const PcRecord& pc,
                                           Link::Sink sink) {
  const auto pin = pc.pin_bytes();
  if (!pin) co_return common::fail(failure(Exit::Usage, "the stored pin of PC '" + pc.name + "' is damaged; pair again"));
  auto key = store.key(pc);
  if (!key) co_return common::fail(failure(Exit::Usage, key.error().full()));

  auto options = options_for(pc);
  auto presented = std::make_shared<std::optional<Pin>>();
  options.on_peer_key = [presented](std::span<const std::uint8_t> spki) { *presented = crypto::sha256(spki); };
  auto link = co_await Link::open(executor, std::move(options), std::move(sink));
  if (!link) {
    const auto& chain = link.error().chain();
    if (std::find(chain.begin(), chain.end(), client::kPinMismatch) != chain.end())
      co_return common::fail(identity_changed(pc, *presented));
    Failure out = failure(Exit::Unreachable, "cannot reach PC '" + pc.name + "': " + link.error().full());
    out.nothing_listens = std::find(chain.begin(), chain.end(), client::kNothingListens) != chain.end();
    co_return common::fail(std::move(out));
  }
  auto accepted = co_await authenticate(**link, pc.device_id, *key, *pin);
  if (!accepted) {
    (*link)->close();
    co_return common::fail(std::move(accepted).error());
  }
  co_return Connected{std::move(*link), std::move(*accepted), pc};
}

}  // namespace tovik::cli
