#include "support/tls_loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "common/openssl_error.hpp"
#include "crypto/der.hpp"

namespace tovik::transport::test {

namespace {

template <class T, class Encode>
common::Bytes der_of(T* object, Encode encode) {
  auto der = crypto::to_der(object, encode);
  if (!der) std::abort();
  return std::move(*der);
}

}  // namespace

KeyPair generate_key_pair(Curve curve, PointForm form) {
  const crypto::Pkey key(EVP_EC_gen(curve == Curve::P256 ? "P-256" : "P-384"));
  if (!key) std::abort();
  if (form == PointForm::Compressed)
    EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");

  const crypto::Certificate cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tovik test pc"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) std::abort();

  const crypto::Pkcs8 p8(EVP_PKEY2PKCS8(key.get()));
  KeyPair out;
  out.cert_der = der_of(cert.get(), i2d_X509);
  out.key_der = der_of(p8.get(), i2d_PKCS8_PRIV_KEY_INFO);
  out.sec1_der = der_of(key.get(), i2d_PrivateKey);
  return out;
}

IoThreads::IoThreads(int threads) : work_(asio::make_work_guard(ioc_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void IoThreads::stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

Harness::Harness(ConnOptions options)
    : keys(generate_key_pair()),
      acceptor_(io.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  auto id = ServerIdentity::from_der(keys.cert_der, keys.key_der);
  if (!id) std::abort();
  identity = std::move(*id);
  auto created = TlsServer::create(identity, options);
  if (!created) std::abort();
  server.emplace(std::move(*created));
  port_ = acceptor_.local_endpoint().port();
}

client::ClientOptions Harness::client_options(std::string target) const {
  client::ClientOptions options;
  options.host = "127.0.0.1";
  options.port = port_;
  options.pin = identity.spki_sha256;
  options.target = std::move(target);
  return options;
}

Pending<common::Res<WsConn>> Harness::accept_next() {
  auto task = [](asio::ip::tcp::acceptor& acceptor, const TlsServer& tls) -> asio::awaitable<common::Res<WsConn>> {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::fail(common::Error(ec.message()).context("accept"));
    co_return co_await tls.accept(std::move(socket));
  };
  return io.start(task(acceptor_, *server));
}

std::optional<Harness::Pair> Harness::connect(std::string target) {
  auto accepted = accept_next();
  auto connected = io.run(client::WsClient::connect(io.executor(), client_options(std::move(target))));
  auto conn = accepted.get();
  if (!connected || !*connected) {
    ADD_FAILURE() << "client: " << (connected ? connected->error().full() : "deadline passed");
    return std::nullopt;
  }
  if (!conn || !*conn) {
    ADD_FAILURE() << "server: " << (conn ? conn->error().full() : "deadline passed");
    return std::nullopt;
  }
  return Pair{std::move(**conn), std::move(**connected)};
}

RawTlsClient::RawTlsClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  timeval timeout{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close_tcp();
}

RawTlsClient::~RawTlsClient() { close_tcp(); }

std::string RawTlsClient::handshake(const RawTlsOptions& options) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = ctx_.get();
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx, options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx, options.max_version);
  if (!options.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, options.ciphersuites.c_str()) != 1)
    return "bad suite list";
  if (!options.groups.empty() && SSL_CTX_set1_groups_list(ctx, options.groups.c_str()) != 1) return "bad group list";
  ssl_.reset(SSL_new(ctx));
  SSL_set_fd(ssl_.get(), fd_);
  if (SSL_connect(ssl_.get()) != 1) return common::openssl_reason("handshake failed").message();
  return {};
}

std::string RawTlsClient::negotiated_group() const {
  const int nid = SSL_get_negotiated_group(ssl_.get());
  const char* name = SSL_group_to_name(ssl_.get(), nid);
  return name != nullptr ? name : "";
}

std::string RawTlsClient::negotiated_suite() const { return SSL_get_cipher_name(ssl_.get()); }

bool RawTlsClient::write(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

std::string RawTlsClient::read_until(std::string_view delimiter) {
  std::string out;
  char buf[4096];
  while (out.find(delimiter) == std::string::npos) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buf, sizeof buf, &got) != 1) break;
    out.append(buf, got);
  }
  ERR_clear_error();
  return out;
}

std::string RawTlsClient::read_to_end() { return read_until(std::string_view("\0never\0", 7)); }

void RawTlsClient::close_tcp() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string upgrade_request(std::string_view target, std::uint16_t port) {
  std::string r = "GET ";
  r += target;
  r += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

std::string raw_frame(std::uint8_t opcode, std::string_view payload, bool masked) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

std::string envelope_of_size(std::string_view id, std::string_view type, std::size_t size) {
  std::string head = "{\"id\":\"" + std::string(id) + "\",\"type\":\"" + std::string(type) + "\",\"v\":1,\"payload\":\"";
  const std::string tail = "\"}";
  if (size < head.size() + tail.size()) std::abort();
  head.append(size - head.size() - tail.size(), 'x');
  return head + tail;
}

}  // namespace tovik::transport::test
