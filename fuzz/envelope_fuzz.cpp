// One text message as a connection sees it: strict envelope decoding, the
// answer to an undecodable text, and the router with every request type's
// payload parser behind it. Every answer must be readable by the phone, and
// a decoded envelope must survive its own encoding unchanged.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "phone_server/router.hpp"
#include "common/log.hpp"
#include "fuzz_check.hpp"
#include "proto/events.hpp"
#include "proto/messages.hpp"

namespace {

using namespace tovik;
namespace asio = boost::asio;

class Records final : public phone_server::IdempotencyRecords {
 public:
  common::Res<std::optional<std::string>> idempotent_get(std::string_view id) override {
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  common::Res<void> idempotent_put(std::string_view id, std::string_view text) override {
    rows_[std::string(id)] = std::string(text);
    return {};
  }

 private:
  std::map<std::string, std::string> rows_;
};

class Collect final : public phone_server::OutboundSender {
 public:
  asio::awaitable<common::Res<void>> push_control(std::string text) override {
    texts.push_back(std::move(text));
    co_return common::Res<void>{};
  }
  common::Res<bool> try_send_binary(std::vector<std::uint8_t>) override { return true; }
  asio::awaitable<common::Res<void>> send_binary_in_turn(std::vector<std::uint8_t>) override {
    co_return common::Res<void>{};
  }
  std::vector<std::string> texts;
};

// Parses the payload the way the real handler does, then checks that the
// typed request writes back to a payload that parses again.
template <class Req>
void add_parser(phone_server::RequestTable& table, std::string type) {
  table.add({std::move(type), phone_server::WhilePaused::Served, phone_server::OnRepeat::RunAgain,
             [](const proto::Envelope& env,
                phone_server::ConnContext&) -> asio::awaitable<std::optional<proto::Response>> {
               co_return phone_server::handle<Req>(
                   env, [](const Req& req) -> common::Result<proto::EmptyResult, proto::ProtoError> {
                     FUZZ_CHECK(proto::from_json<Req>(proto::to_json(req)).has_value());
                     return proto::EmptyResult{};
                   });
             }});
}

phone_server::RequestTable make_table() {
  phone_server::RequestTable t;
  add_parser<proto::NoPayload>(t, "health.get");
  add_parser<proto::NoPayload>(t, "capabilities.get");
  add_parser<proto::NoPayload>(t, "session.list");
  add_parser<proto::SessionCreateReq>(t, "session.create");
  add_parser<proto::SessionAttachReq>(t, "session.attach");
  add_parser<proto::SessionDetachReq>(t, "session.detach");
  add_parser<proto::TakeoverReq>(t, "session.takeover");
  add_parser<proto::InterruptReq>(t, "session.interrupt");
  add_parser<proto::SessionEndReq>(t, "session.end");
  add_parser<proto::ResizeReq>(t, "terminal.resize");
  add_parser<proto::FoldersListReq>(t, "folders.list");
  add_parser<proto::FoldersCreateReq>(t, "folders.create");
  add_parser<proto::DeviceRevokeReq>(t, "device.revoke");
  // The unauthenticated side reads these three itself, with the same codec.
  add_parser<proto::PairRequest>(t, "pair.request");
  add_parser<proto::AuthHello>(t, "auth.hello");
  add_parser<proto::AuthResponse>(t, "auth.response");
  return t;
}

void check_answer(const std::string& text) { FUZZ_CHECK(proto::Response::decode(text).has_value()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Quiet: only a target nothing writes to.
  common::log::set_filter(*common::log::Filter::parse("fuzz=error"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const phone_server::RequestTable table = make_table();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto env = proto::Envelope::decode(text);
  if (!env) {
    check_answer(proto::Response::for_undecodable(text, env.error()).encode());
    // The phone's reader meets the same bytes when a PC misbehaves.
    (void)proto::Response::decode(text);
    return 0;
  }

  const std::string encoded = env->encode();
  auto again = proto::Envelope::decode(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->encode() == encoded);

  Records records;
  auto sender = std::make_shared<Collect>();
  phone_server::ForwarderTable forwarders;
  phone_server::ConnContext conn{common::Uuid::new_v4(), sender, &forwarders};
  for (const bool paused : {false, true}) {
    std::atomic<bool> pause_flag{paused};
    const phone_server::RouterDeps deps{table, records, pause_flag};
    asio::io_context io;
    // Twice: the second run of an idempotent type is answered from the record.
    for (int round = 0; round < 2; ++round)
      asio::co_spawn(io, phone_server::route(deps, conn, *env), asio::detached);
    io.run();
  }
  FUZZ_CHECK(sender->texts.size() == 4);
  for (const auto& answer : sender->texts) check_answer(answer);
  return 0;
}
