// A waiting server connection lets the library's TLS session go and carries
// on with its records: what either side sends afterwards arrives whole,
// through key updates either side starts and a hand-over to another owner,
// up to the client's close_notify; a forged record ends the connection.
#include "base/http/tls_records.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>

#include "base/http/conn.h"
#include "base/http/test_util.h"

namespace unicorv::base::http::internal {
namespace {

struct Case {
  const char* suite;
  bool client_auth;  // without it, the server also sends its session tickets
};

class TlsRecordsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto ctx = ServerTlsContext(pki.ServerFiles(GetParam().client_auth));
    ASSERT_TRUE(ctx.ok()) << ctx.status().ToString();
    server_ctx = std::move(ctx).value();
    server.emplace(ioc, fds[0], server_ctx.get());
    server->Track();
    cfd = fds[1];
    cctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_set_ciphersuites(cctx, GetParam().suite), 1);
    SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
    if (GetParam().client_auth) {
      ASSERT_EQ(SSL_CTX_use_certificate_file(cctx, pki.client.cert_file.c_str(), SSL_FILETYPE_PEM), 1);
      ASSERT_EQ(SSL_CTX_use_PrivateKey_file(cctx, pki.client.key_file.c_str(), SSL_FILETYPE_PEM), 1);
    }
    client = SSL_new(cctx);
    SSL_set_fd(client, cfd);
    int crc = 0;
    std::thread t([&] { crc = SSL_connect(client); });
    beast::error_code ec = server->Handshake(ssl::stream_base::server);
    t.join();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(crc, 1);
  }
  void TearDown() override {
    if (client) SSL_free(client);
    if (cctx) SSL_CTX_free(cctx);
    if (cfd >= 0) ::close(cfd);
  }

  std::string ServerRead(size_t n) {
    std::string got;
    while (got.size() < n) {
      char buf[4096];
      beast::error_code ec;
      size_t k = server->read_some(net::buffer(buf, std::min(sizeof(buf), n - got.size())), ec);
      if (ec) {
        ADD_FAILURE() << "server read: " << ec.message();
        break;
      }
      got.append(buf, k);
    }
    return got;
  }
  void ServerWrite(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      beast::error_code ec;
      off += server->write_some(net::buffer(s.data() + off, s.size() - off), ec);
      ASSERT_FALSE(ec) << ec.message();
    }
  }
  std::string ClientRead(size_t n) {
    std::string got(n, '\0');
    size_t off = 0;
    while (off < n) {
      int k = SSL_read(client, got.data() + off, static_cast<int>(n - off));
      if (k <= 0) {
        ADD_FAILURE() << "client read: " << SSL_get_error(client, k);
        break;
      }
      off += static_cast<size_t>(k);
    }
    got.resize(off);
    return got;
  }
  void ClientWrite(const std::string& s) { ASSERT_EQ(SSL_write(client, s.data(), static_cast<int>(s.size())), s.size()); }
  // What the client sends reaches the server whole, then the server's answer
  // the client (either empty: nothing that way).
  void Both(const std::string& up, const std::string& down) {
    if (!up.empty()) {
      ClientWrite(up);
      EXPECT_EQ(ServerRead(up.size()), up);
    }
    if (!down.empty()) {
      ServerWrite(down);
      EXPECT_EQ(ClientRead(down.size()), down);
    }
  }
  // The server's side let go of its library session.
  void GiveBack() {
    server->GiveBackIdle();
    ASSERT_EQ(server->ssl_handle(), nullptr);
    ASSERT_TRUE(server->tls());
  }

  testing::TestPki pki;
  net::io_context ioc;
  std::unique_ptr<ssl::context> server_ctx;
  std::optional<Stream> server;
  int cfd = -1;
  SSL_CTX* cctx = nullptr;
  SSL* client = nullptr;
};

TEST_P(TlsRecordsTest, CarriesOnBothWaysThroughKeyUpdatesToTheEnd) {
  // Before: a request and an answer, and a key update the client asked for
  // while the library ran the session.
  Both("GET / HTTP/1.1\r\n\r\n", "");
  ASSERT_EQ(SSL_key_update(client, SSL_KEY_UPDATE_REQUESTED), 1);
  Both("one", "answer");

  GiveBack();
  // Larger than a record each way (the server's reads end inside records),
  // then small ones; the room given back each time.
  std::string big(40000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Both("", big);
  server->GiveBackIdle();
  Both(big, "");
  server->GiveBackIdle();
  Both("two", "");
  // The client's key update, asking for ours: both sides move on.
  ASSERT_EQ(SSL_key_update(client, SSL_KEY_UPDATE_REQUESTED), 1);
  Both("three", "");
  server->GiveBackIdle();
  Both("", "event");
  ASSERT_EQ(SSL_key_update(client, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
  Both("four", "five");

  // Taken over by another owner (an upgrade), the records go with it.
  server.emplace(ioc, server->Detach());
  ASSERT_TRUE(server->tls());
  Both("six", "taken");

  // The client's close_notify ends the server's reads cleanly.
  ASSERT_GE(SSL_shutdown(client), 0);
  char buf[16];
  beast::error_code ec;
  server->read_some(net::buffer(buf), ec);
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  // And the server's close_notify reaches the client.
  server->CloseNotify();
  EXPECT_EQ(SSL_read(client, buf, sizeof(buf)), 0);
  EXPECT_EQ(SSL_get_error(client, 0), SSL_ERROR_ZERO_RETURN);
}

TEST_P(TlsRecordsTest, AForgedRecordEndsTheConnection) {
  Both("hello", "");
  GiveBack();
  // Application data the client's key did not seal.
  std::string forged = {23, 3, 3, 0, 40};
  forged.append(40, '\x5a');
  ASSERT_EQ(::write(cfd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
  char buf[16];
  beast::error_code ec;
  size_t n = server->read_some(net::buffer(buf), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, net::error::eof);
  // The client hears why.
  EXPECT_LE(SSL_read(client, buf, sizeof(buf)), 0);
  EXPECT_EQ(SSL_get_error(client, -1), SSL_ERROR_SSL);
  ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsRecordsTest,
                         ::testing::Values(Case{"TLS_AES_128_GCM_SHA256", true}, Case{"TLS_AES_256_GCM_SHA384", false},
                                           Case{"TLS_CHACHA20_POLY1305_SHA256", true}));

}  // namespace
}  // namespace unicorv::base::http::internal
