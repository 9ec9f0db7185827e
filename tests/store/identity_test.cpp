#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "crypto/handles.hpp"
#include "store/store_fixture.hpp"

namespace tovik::store {
namespace {

namespace fs = std::filesystem;
using common::Bytes;

crypto::Certificate parse_cert(const Bytes& der) {
  const unsigned char* p = der.data();
  crypto::Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(cert);
  EXPECT_EQ(p, der.data() + der.size());  // no trailing bytes
  return cert;
}

crypto::Pkey parse_pkcs8(const Bytes& der) {
  const unsigned char* p = der.data();
  crypto::Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(key);
  return key;
}

bool contains(const std::string& haystack, const Bytes& needle) {
  const auto bytes = common::as_bytes(haystack);
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

// Records that reach the default logger, as "target: message".
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%v");
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~CapturedLog() { spdlog::default_logger()->sinks().pop_back(); }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(StoreTest, IdentityIsCreatedOnceAndReloadedByteIdentical) {
  CapturedLog log;
  auto store = open();
  auto first = store->load_or_create_identity();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"store: generated new PC identity certificate\n"});

  auto again = store->load_or_create_identity();
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again->pkcs8_der, first->pkcs8_der);
  EXPECT_EQ(again->cert_der, first->cert_der);
  EXPECT_EQ(log.lines().size(), 1u);

  store.reset();
  auto reopened = open()->load_or_create_identity();
  ASSERT_TRUE(reopened) << reopened.error().full();
  EXPECT_EQ(reopened->pkcs8_der, first->pkcs8_der);
  EXPECT_EQ(reopened->cert_der, first->cert_der);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(raw().count("identity"), 1u);
}

TEST_F(StoreTest, PrivateKeyNeverReachesTheDatabaseFilesInTheClear) {
  auto store = open();
  auto identity = store->load_or_create_identity();
  ASSERT_TRUE(identity);
  const crypto::Pkey key = parse_pkcs8(identity->pkcs8_der);
  BIGNUM* scalar_out = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar_out), 1);
  const crypto::Bignum scalar(scalar_out);
  Bytes raw_scalar(32);
  ASSERT_EQ(BN_bn2binpad(scalar.get(), raw_scalar.data(), 32), 32);

  // Read while the store is open, so the WAL still holds the fresh pages.
  std::string files;
  for (const char* name : {"companion.db", "companion.db-wal", "companion.db-shm"})
    files += test_support::read_file(app_folder() / name);
  ASSERT_TRUE(contains(files, identity->cert_der));  // the search does find what is stored
  EXPECT_FALSE(contains(files, identity->pkcs8_der));
  EXPECT_FALSE(contains(files, raw_scalar));
}

TEST_F(StoreTest, CertificateCarriesExactlyTheIdentityFields) {
  auto identity = open()->load_or_create_identity();
  ASSERT_TRUE(identity);
  const crypto::Certificate cert = parse_cert(identity->cert_der);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  const std::pair<int, std::string> want_names[] = {{NID_commonName, "TOVIK Shell Companion"},
                                                    {NID_organizationName, "TOVIK Shell"}};
  for (int i = 0; i < 2; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), want_names[i].first);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              want_names[i].second);
  }
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  auto time_text = [](const ASN1_TIME* t) {
    tm parts{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return std::string(text);
  };
  EXPECT_EQ(time_text(X509_get0_notBefore(cert.get())), "1975-01-01T00:00:00Z");
  EXPECT_EQ(time_text(X509_get0_notAfter(cert.get())), "4096-01-01T00:00:00Z");

  // Key usage and extended key usage, nothing else.
  EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), 0);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  const crypto::Bignum serial_bn(ASN1_INTEGER_to_BN(serial, nullptr));
  ASSERT_TRUE(serial_bn);
  EXPECT_FALSE(BN_is_negative(serial_bn.get()));
  EXPECT_FALSE(BN_is_zero(serial_bn.get()));
  EXPECT_LE(BN_num_bytes(serial_bn.get()), 20);

  // A P-256 key that signed the certificate and belongs to the stored private key.
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  ASSERT_TRUE(public_key);
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(public_key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), public_key), 1);
  const crypto::Pkey private_key = parse_pkcs8(identity->pkcs8_der);
  EXPECT_EQ(EVP_PKEY_eq(public_key, private_key.get()), 1);
}

TEST_F(StoreTest, StoredIdentityWithoutItsKeyFileIsNotReplaced) {
  Bytes cert;
  {
    auto identity = open()->load_or_create_identity();
    ASSERT_TRUE(identity);
    cert = identity->cert_der;
  }
  const fs::path key_file = app_folder() / "identity.key";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string want;
  };
  const Case cases[] = {
      {"key file of another user or machine",
       [&] {
         fs::remove(key_file);
         test_support::write_file(key_file, std::string(32, 'z'));
         fs::permissions(key_file, fs::perms(0600));
       },
       "failed to unwrap stored identity key: unprotect failed: protected data does not match the key (sealed by "
       "another user or key, or damaged)"},
      {"database copied without its key file", [&] { fs::remove(key_file); },
       "failed to unwrap stored identity key: unprotect failed: cannot open identity key file " + key_file.string() +
           ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    c.change();
    auto store = open();
    auto identity = store->load_or_create_identity();
    ASSERT_FALSE(identity) << c.what;
    EXPECT_EQ(identity.error().full(), c.want) << c.what;
  }
  // Nothing was regenerated: the stored certificate and the missing key file stay as they were.
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_EQ(raw().count("identity"), 1u);
  EXPECT_EQ(raw().query("SELECT hex(cert_der) FROM identity"), std::vector<std::string>{common::hex_encode_upper(cert)});
}

TEST_F(StoreTest, IdentityIsNotStoredWhenItsKeyCannotBeProtected) {
  auto store = open();
  const fs::path key_file = app_folder() / "identity.key";
  test_support::write_file(key_file, std::string(32, 'k'));
  fs::permissions(key_file, fs::perms(0640));
  auto identity = store->load_or_create_identity();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().full(), "failed to protect identity key: protect failed: identity key file " +
                                         key_file.string() + " is open to group or others (mode 0640); it must be 0600");
  EXPECT_EQ(raw().count("identity"), 0u);
}

}  // namespace
}  // namespace tovik::store
