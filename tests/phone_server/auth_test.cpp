#include "phone_server/auth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "support/temp_folder.hpp"
#include "client/device_key.hpp"
#include "common/encoding.hpp"
#include "proto/events.hpp"
#include "store/store.hpp"

namespace tovik::phone_server {
namespace {

using common::Bytes;
using proto::ErrorCode;

// A phone's key, signing the way the app does.
class PhoneKey {
 public:
  Bytes spki() const { return key_.spki(); }
  Bytes sign(std::span<const std::uint8_t> message) const {
    auto sig = key_.sign(message);
    EXPECT_TRUE(sig) << sig.error().full();
    return sig ? *sig : Bytes{};
  }

 private:
  client::DeviceKey key_ = *client::DeviceKey::generate();
};

proto::Envelope envelope(std::string ty, proto::JsonValue payload) { return {"r1", std::move(ty), 1, std::move(payload)}; }

proto::JsonValue hello(const std::string& device_id, const Bytes& spki) {
  return proto::to_json(proto::AuthHello{device_id, common::base64_encode(spki)});
}
proto::JsonValue response(const Bytes& signature) {
  return proto::to_json(proto::AuthResponse{common::base64_encode(signature)});
}

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    store = *store::Store::open_at({tmp / "companion.db", tmp / "keys"});
    pc.pc_id = common::Uuid::new_v4();
    pc.pc_pin.fill(0xab);
    pc.computer_name = "desk";
    pc.account_context = "desk\\me";
    grant = {common::Uuid::new_v4(), "Pixel", phone.spki(), "active", 1, std::nullopt};
    EXPECT_TRUE(store->save_grant(grant));
  }

  // Sends hello; returns the nonce the PC chose.
  Bytes challenge(Handshake& hs, const std::string& device_id) {
    auto out = hs.handle(*store, pc, envelope("auth.hello", hello(device_id, phone.spki())));
    auto* reply = std::get_if<Handshake::Reply>(&out);
    EXPECT_TRUE(reply);
    if (!reply || !reply->response.result) return {};
    auto nonce = common::base64_decode((*reply->response.result)["nonce"].asString());
    EXPECT_EQ(nonce->size(), 32u);
    return *nonce;
  }
  Bytes signed_message(const Bytes& nonce, std::span<const std::uint8_t> pin) {
    Bytes m = nonce;
    m.insert(m.end(), pin.begin(), pin.end());
    return m;
  }
  static std::string rejection(const Handshake::Outcome& out) {
    auto* r = std::get_if<Handshake::Reject>(&out);
    return r ? std::string(proto::wire_name(r->response.error->code)) + " " + r->response.error->message : "<not rejected>";
  }

  test_support::TempFolder tmp;
  std::shared_ptr<store::Store> store;
  PcFacts pc;
  PhoneKey phone;
  store::DeviceGrantRow grant;
};

TEST_F(AuthTest, SignatureOverNonceAndPinAuthenticates) {
  Handshake hs;
  const Bytes nonce = challenge(hs, grant.device_id.to_string());
  auto out = hs.handle(*store, pc, envelope("auth.response", response(phone.sign(signed_message(nonce, pc.pc_pin)))));
  auto* ok = std::get_if<Handshake::Authenticated>(&out);
  ASSERT_TRUE(ok) << rejection(out);
  EXPECT_EQ(ok->device.device_id, grant.device_id);
  EXPECT_EQ(ok->device.name, "Pixel");
  auto accepted = proto::from_json<proto::AuthAccepted>(*ok->response.result);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->pc_id, pc.pc_id);
  EXPECT_EQ(accepted->display_name, "desk");
  EXPECT_EQ(accepted->account_context, "desk\\me");
  EXPECT_GT(accepted->server_time, 0u);
  EXPECT_EQ(ok->response.type, "auth.response.response");
}

TEST_F(AuthTest, AChallengeOlderThanItsLifeIsRefused) {
  Handshake hs;
  hs.challenge_life = std::chrono::milliseconds(50);
  const Bytes nonce = challenge(hs, grant.device_id.to_string());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto out = hs.handle(*store, pc, envelope("auth.response", response(phone.sign(signed_message(nonce, pc.pc_pin)))));
  EXPECT_EQ(rejection(out), "ACCESS_REVOKED authentication challenge expired; send auth.hello again");
}

// Revoked between the hello and the response: the connection asks again
// once it is registered, and is refused.
TEST_F(AuthTest, AGrantRevokedAfterTheChallengeNoLongerStands) {
  Handshake hs;
  const Bytes nonce = challenge(hs, grant.device_id.to_string());
  auto out = hs.handle(*store, pc, envelope("auth.response", response(phone.sign(signed_message(nonce, pc.pc_pin)))));
  auto* ok = std::get_if<Handshake::Authenticated>(&out);
  ASSERT_TRUE(ok) << rejection(out);
  EXPECT_TRUE(grant_still_active(*store, ok->device));
  auto other = ok->device;
  other.device_id = common::Uuid::new_v4();
  EXPECT_FALSE(grant_still_active(*store, other)) << "the key's grant must name the same device";
  ASSERT_TRUE(store->revoke_grant(grant.device_id));
  EXPECT_FALSE(grant_still_active(*store, ok->device));
}

TEST_F(AuthTest, WrongSignaturesAreRejected) {
  std::array<std::uint8_t, 32> other_pin{};
  other_pin.fill(0xcd);
  const std::vector<std::function<Bytes(const Bytes&)>> forgeries = {
      [&](const Bytes& nonce) { return phone.sign(nonce); },                               // nonce alone
      [&](const Bytes& nonce) { return phone.sign(signed_message(nonce, other_pin)); },    // another PC
      [&](const Bytes& nonce) { return PhoneKey().sign(signed_message(nonce, pc.pc_pin)); },  // another key
  };
  for (const auto& forge : forgeries) {
    Handshake hs;
    const Bytes nonce = challenge(hs, grant.device_id.to_string());
    EXPECT_EQ(rejection(hs.handle(*store, pc, envelope("auth.response", response(forge(nonce))))),
              "ACCESS_REVOKED device signature verification failed");
  }
}

TEST_F(AuthTest, OnlyTheLatestNonceCountsAndEachIsUsedOnce) {
  Handshake hs;
  const Bytes first = challenge(hs, grant.device_id.to_string());
  const Bytes second = challenge(hs, grant.device_id.to_string());
  EXPECT_NE(first, second);
  EXPECT_EQ(rejection(hs.handle(*store, pc, envelope("auth.response", response(phone.sign(signed_message(first, pc.pc_pin)))))),
            "ACCESS_REVOKED device signature verification failed");
  // The failed response consumed the challenge.
  EXPECT_EQ(rejection(hs.handle(*store, pc, envelope("auth.response", response(phone.sign(signed_message(second, pc.pc_pin)))))),
            "ACCESS_REVOKED auth.response without a preceding auth.hello");
}

TEST_F(AuthTest, HelloRefusals) {
  ASSERT_TRUE(store->save_grant({common::Uuid::new_v4(), "Old", PhoneKey().spki(), "active", 2, std::nullopt}));
  PhoneKey revoked_phone;
  store::DeviceGrantRow revoked{common::Uuid::new_v4(), "Lost", revoked_phone.spki(), "active", 3, std::nullopt};
  ASSERT_TRUE(store->save_grant(revoked));
  ASSERT_TRUE(store->revoke_grant(revoked.device_id));

  proto::JsonValue not_base64 = hello(grant.device_id.to_string(), phone.spki());
  not_base64["devicePublicKeySpki"] = "%%%";
  proto::JsonValue missing(Json::objectValue);
  missing["deviceId"] = grant.device_id.to_string();

  const std::pair<proto::JsonValue, std::string> cases[] = {
      {missing, "INTERNAL invalid auth.hello payload: missing field `devicePublicKeySpki`"},
      {not_base64, "ACCESS_REVOKED devicePublicKeySpki is not valid base64"},
      {hello(grant.device_id.to_string(), PhoneKey().spki()), "ACCESS_REVOKED unknown device key; pair this device first"},
      {hello(revoked.device_id.to_string(), revoked_phone.spki()),
       "ACCESS_REVOKED this device's access was revoked on the PC"},
      {hello(common::Uuid::new_v4().to_string(), phone.spki()),
       "ACCESS_REVOKED deviceId does not match the grant for this key"},
      {hello("not-a-uuid", phone.spki()), "ACCESS_REVOKED deviceId does not match the grant for this key"},
  };
  for (const auto& [payload, want] : cases) {
    Handshake hs;
    EXPECT_EQ(rejection(hs.handle(*store, pc, envelope("auth.hello", payload))), want);
  }
}

TEST_F(AuthTest, DeviceIdInOtherTextFormsMatches) {
  std::string upper = grant.device_id.to_string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string plain = grant.device_id.to_string();
  std::erase(plain, '-');
  for (const std::string& id : {upper, plain, " " + grant.device_id.to_string() + "\n"}) {
    Handshake hs;
    EXPECT_EQ(challenge(hs, id).size(), 32u) << id;
  }
}

TEST_F(AuthTest, OtherAuthTypesAreRepliedNotRejected) {
  Handshake hs;
  auto out = hs.handle(*store, pc, envelope("auth.logout", proto::JsonValue()));
  auto* reply = std::get_if<Handshake::Reply>(&out);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response.error->message, "device authentication required (send auth.hello first)");
  EXPECT_EQ(rejection(hs.handle(*store, pc, envelope("auth.response", proto::JsonValue()))),
            "ACCESS_REVOKED auth.response without a preceding auth.hello");
}

}  // namespace
}  // namespace tovik::phone_server
