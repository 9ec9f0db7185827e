#include "pairing/pairing_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "common/encoding.hpp"
#include "proto/phrase.hpp"

namespace tovik::pairing {
namespace {

namespace asio = boost::asio;
using proto::ErrorCode;

const Uuid kPc = *Uuid::parse("00112233-4455-4677-8899-aabbccddeeff");

class Pairing : public ::testing::Test {
 protected:
  Pairing() : manager(PairingManager::with_offer_ttl(std::chrono::seconds(120), [this] { return now.load(); })) {}

  common::Result<ValidatedRequest, proto::ProtoError> request(std::string_view token,
                                                               std::string_view ip = "192.0.2.7") {
    return manager->validate_request(token, ip, "Pixel", {0x30, 0x59});
  }

  // Runs wait_decision to completion on its own io_context.
  std::optional<PairingDecision> wait(const Uuid& id, std::function<void()> meanwhile = {}) {
    asio::io_context io;
    auto future = asio::co_spawn(io, manager->wait_decision(id), asio::use_future);
    std::thread runner([&] { io.run(); });
    if (meanwhile) meanwhile();
    runner.join();
    return future.get();
  }

  std::atomic<std::int64_t> now{1'700'000'000'000};
  std::shared_ptr<PairingManager> manager;
};

TEST(PairingCode, FirstFortyBitsInTheAlphabet) {
  Token token{};
  token[4] = 0x01;
  EXPECT_EQ(code_for(token), "00000001");
  token.fill(0xff);
  EXPECT_EQ(code_for(token), "ZZZZZZZZ");
  EXPECT_EQ(read_code("zzzzzzzz"), 0xffffffffffull);
  EXPECT_EQ(read_code("0000000L"), 1u);
  EXPECT_EQ(read_code("0000000i"), 1u);
  EXPECT_EQ(read_code("O000000A"), 10u);
  for (std::string_view bad : {"0000000U", "0000000u", "000000-1", "0000000\xc3", "0000000", "000000000"})
    EXPECT_FALSE(read_code(bad)) << bad;
}

TEST(PairingLink, UrlEncodesHostAndName) {
  EXPECT_EQ(url_encode("B\xc3\xbcro PC"), "B%C3%BCro%20PC");
  EXPECT_EQ(url_encode("a-z.A_Z~09"), "a-z.A_Z~09");
  EXPECT_EQ(url_encode("x/y?&="), "x%2Fy%3F%26%3D");
}

TEST_F(Pairing, OfferCarriesTokenCodeAndLink) {
  const auto offer = manager->open_offer(kPc, "B\xc3\xbcro PC", "192.168.1.20", 47077);
  EXPECT_EQ(offer.token.size(), 22u);
  EXPECT_EQ(offer.code.size(), 8u);
  EXPECT_EQ(offer.url, "tovik://pair?host=192.168.1.20&port=47077&token=" + offer.token +
                           "&pcid=00112233-4455-4677-8899-aabbccddeeff&name=B%C3%BCro%20PC");
  EXPECT_EQ(offer.expires_at, now + 120'000);
  auto bytes = common::base64_decode(offer.token, common::Base64Alphabet::UrlSafe, common::Base64Padding::Without);
  ASSERT_TRUE(bytes);
  Token token{};
  std::copy(bytes->begin(), bytes->end(), token.begin());
  EXPECT_EQ(code_for(token), offer.code);
}

TEST_F(Pairing, EveryTextFormOfTheTokenMatches) {
  auto forms = [](const PairingOffer& o) {
    std::string lower = o.code;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    return std::vector<std::string>{o.token, o.token + "==", "  " + o.token + "\n", lower, o.code};
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const auto offer = manager->open_offer(kPc, "PC", "h", 1);
    auto r = request(forms(offer)[i], "10.0.0." + std::to_string(i));
    ASSERT_TRUE(r) << forms(offer)[i] << ": " << r.error().message;
    EXPECT_EQ(r->expires_at, offer.expires_at);
    EXPECT_EQ(r->device_name, "Pixel");
  }
}

TEST_F(Pairing, OfferAdmitsOnePhoneAndSurvivesWrongTokens) {
  const auto offer = manager->open_offer(kPc, "PC", "h", 1);
  auto wrong = request("AAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::PairingExpired);
  EXPECT_EQ(wrong.error().message, "invalid or expired pairing token");
  EXPECT_FALSE(request("0000000U"));
  EXPECT_TRUE(request(offer.token));
  auto again = request(offer.token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no active pairing offer (expired or never opened)");
}

TEST_F(Pairing, OffersExpireAndAreReplaced) {
  const auto first = manager->open_offer(kPc, "PC", "h", 1);
  const auto second = manager->open_offer(kPc, "PC", "h", 1);
  EXPECT_EQ(request(first.token).error().message, "invalid or expired pairing token");
  EXPECT_EQ(request(first.code).error().message, "invalid or expired pairing token");
  now += 120'000;
  EXPECT_EQ(request(second.token).error().message, "no active pairing offer (expired or never opened)");
}

TEST_F(Pairing, FiveAttemptsPerAddressPerMinute) {
  const auto offer = manager->open_offer(kPc, "PC", "h", 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(request("wrong"));
    now += 1000;
  }
  auto limited = request(offer.token);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, ErrorCode::RateLimited);
  EXPECT_EQ(limited.error().message, "too many pairing attempts; try again in a minute");
  EXPECT_TRUE(request(offer.token, "192.0.2.8"));  // other addresses are unaffected
  const auto next = manager->open_offer(kPc, "PC", "h", 1);
  now += 55'000;  // 60 s after the first attempt
  EXPECT_TRUE(request(next.token));
}

TEST_F(Pairing, TwentyWrongCodesFromAnyAddressesWithdrawTheOffer) {
  const auto offer = manager->open_offer(kPc, "PC", "h", 1);
  for (int i = 1; i < 20; ++i) {
    auto wrong = request("ZZZZZZZZ", "192.0.2." + std::to_string(i));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid or expired pairing token") << i;
  }
  EXPECT_TRUE(manager->offer_open());
  EXPECT_FALSE(request("ZZZZZZZZ", "192.0.2.20"));
  EXPECT_FALSE(manager->offer_open()) << "the 20th wrong code withdraws it";
  EXPECT_EQ(request(offer.code, "192.0.2.21").error().message, "no active pairing offer (expired or never opened)");
  // A new offer starts counting afresh.
  const auto next = manager->open_offer(kPc, "PC", "h", 1);
  EXPECT_FALSE(request("ZZZZZZZZ", "192.0.2.22"));
  EXPECT_TRUE(request(next.code, "192.0.2.23"));
}

TEST_F(Pairing, PhraseUsesTheOfferTokenAndBothKeys) {
  manager->open_offer(kPc, "PC", "h", 1);
  Token token{};
  const auto offer = manager->open_offer(kPc, "PC", "h", 1);
  auto validated = request(offer.code);
  ASSERT_TRUE(validated);
  token = validated->token;
  const std::vector<std::uint8_t> pc{1, 2, 3};
  EXPECT_EQ(manager->verification_phrase(*validated, pc),
            proto::verification_phrase(token, pc, std::vector<std::uint8_t>{0x30, 0x59}));
}

TEST_F(Pairing, DecisionBeforeWaitIsReturnedAtOnce) {
  auto v = request(manager->open_offer(kPc, "PC", "h", 1).token);
  manager->resolve(v->pending_id, true);
  manager->resolve(v->pending_id, false);  // the first decision stands
  auto d = wait(v->pending_id);
  ASSERT_TRUE(d);
  auto* approved = std::get_if<proto::PairApproved>(&*d);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->pc_id, kPc);
  EXPECT_FALSE(approved->enrolled_device_id.is_nil());
  EXPECT_FALSE(wait(v->pending_id));  // taken
}

TEST_F(Pairing, DecisionFromAnotherThreadReachesTheWaiter) {
  auto v = request(manager->open_offer(kPc, "PC", "h", 1).token);
  auto d = wait(v->pending_id, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    manager->resolve(v->pending_id, false);
  });
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<Rejected>(*d));
}

TEST_F(Pairing, ExpiredRequestsTakeNoDecisionAndWaitersEndEmpty) {
  const auto offer = manager->open_offer(kPc, "PC", "h", 1);
  now += 119'900;  // the request lapses 100 ms of waiting from now
  auto v = request(offer.token);
  ASSERT_TRUE(v);
  const auto started = std::chrono::steady_clock::now();
  auto d = wait(v->pending_id, [&] {
    // A second waiter for the same request gets nothing at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio::io_context io;
    auto second = asio::co_spawn(io, manager->wait_decision(v->pending_id), asio::use_future);
    io.run();
    EXPECT_FALSE(second.get());
  });
  EXPECT_FALSE(d);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));

  auto late = request(manager->open_offer(kPc, "PC", "h", 1).token, "10.1.1.1");
  now += 120'000;
  manager->resolve(late->pending_id, true);  // too late: ignored
  EXPECT_FALSE(wait(late->pending_id));
}

}  // namespace
}  // namespace tovik::pairing
