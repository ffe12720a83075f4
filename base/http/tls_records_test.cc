// A waiting server connection lets the library's TLS session go and carries
// on with its records: what either side sends afterwards arrives whole,
// through key updates either side starts and a hand-over to another owner,
// up to the client's close_notify; a forged record ends the connection. A
// write larger than a record lets it go too, the bytes whole however the
// socket takes them.
#include "base/http/tls_records.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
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
  bool ServerWrite(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      beast::error_code ec;
      off += server->write_some(net::buffer(s.data() + off, s.size() - off), ec);
      if (ec) {
        ADD_FAILURE() << "server write: " << ec.message();
        return false;
      }
    }
    return true;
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
      // Read while written: more than the socket holds may be on its way.
      std::string got;
      std::thread reader([&] { got = ClientRead(down.size()); });
      if (!ServerWrite(down)) ::shutdown(cfd, SHUT_RDWR);
      reader.join();
      EXPECT_TRUE(got == down) << "the client read " << got.size() << " of " << down.size()
                               << " bytes, not all as written";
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

std::string Patterned(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) & 0xff);
  return s;
}

TEST_P(TlsRecordsTest, AWriteLargerThanARecordLetsTheSessionGo) {
  Both("GET / HTTP/1.1\r\n\r\n", "");
  // Up to a record's bytes the library writes; past it, the session is let
  // go, even one that keeps the library's session while it waits.
  server->LargeWritesOnly();
  server->GiveBackIdle();
  ASSERT_NE(server->ssl_handle(), nullptr);
  Both("", Patterned(16384, 1));
  ASSERT_NE(server->ssl_handle(), nullptr);
  Both("", Patterned(16385, 2));
  ASSERT_EQ(server->ssl_handle(), nullptr);
  ASSERT_TRUE(server->tls());
  // Records sealed several to a send from the caller's bytes: sizes about
  // a send's bound and a record's, each byte where it was.
  for (size_t n : {size_t{1}, size_t{16383}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{81921}, size_t{300001}}) {
    Both("", Patterned(n, static_cast<unsigned>(n)));
  }
  Both("after", "");
}

TEST_P(TlsRecordsTest, ALargeWriteWithoutBlockingArrivesWholeThroughShortSends) {
  Both("GET / HTTP/1.1\r\n\r\n", "");
  // A small send buffer and a slow reader: sends go short, the owed bytes
  // go with the same call again.
  int small = 4096;
  ASSERT_EQ(::setsockopt(server->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::fcntl(server->fd(), F_SETFL, ::fcntl(server->fd(), F_GETFL) | O_NONBLOCK), 0);
  const std::string body = Patterned(2 * 1024 * 1024 + 17, 9);
  std::string got;
  std::thread reader([&] { got = ClientRead(body.size()); });
  size_t off = 0, waits = 0;
  while (off < body.size()) {
    short want = 0;
    beast::error_code ec;
    size_t n = server->TryWrite(body.data() + off, body.size() - off, want, ec);
    if (n > 0) {
      EXPECT_LE(n, size_t{4} * 16384);
      off += n;
      continue;
    }
    pollfd p{server->fd(), POLLOUT, 0};
    if (ec || want != POLLOUT || ::poll(&p, 1, -1) != 1) {
      ADD_FAILURE() << "write at " << off << ": " << ec.message() << ", waiting for " << want;
      ::shutdown(cfd, SHUT_RDWR);
      break;
    }
    ++waits;
  }
  reader.join();
  EXPECT_EQ(server->ssl_handle(), nullptr);
  EXPECT_GT(waits, 0u);
  EXPECT_TRUE(got == body) << "the client read " << got.size() << " of " << body.size() << " bytes, not all as written";
  ASSERT_EQ(::fcntl(server->fd(), F_SETFL, ::fcntl(server->fd(), F_GETFL) & ~O_NONBLOCK), 0);
  Both("more", "still");
}

TEST_P(TlsRecordsTest, AWriteLeftWaitingInTheLibraryIsFinishedThereFirst) {
  // Bytes the library read ahead keep the session from being taken over at
  // the first large write; that write is left waiting in the library with
  // part of a record, and the reads then drain.
  SSL_set_read_ahead(server->ssl_handle(), 1);
  const std::string up = Patterned(3000, 3);
  ClientWrite(up.substr(0, 1000));
  ClientWrite(up.substr(1000));
  const std::string first = ServerRead(10);
  int small = 4096;
  ASSERT_EQ(::setsockopt(server->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::fcntl(server->fd(), F_SETFL, ::fcntl(server->fd(), F_GETFL) | O_NONBLOCK), 0);
  const std::string body = Patterned(512 * 1024 + 5, 4);
  size_t off = 0;
  short want = 0;
  beast::error_code ec;
  for (;;) {
    size_t n = server->TryWrite(body.data() + off, body.size() - off, want, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (n == 0) break;
    off += n;
  }
  ASSERT_EQ(want, POLLOUT);
  ASSERT_NE(server->ssl_handle(), nullptr);
  ASSERT_EQ(::fcntl(server->fd(), F_SETFL, ::fcntl(server->fd(), F_GETFL) & ~O_NONBLOCK), 0);
  EXPECT_TRUE(first + ServerRead(up.size() - 10) == up);
  // The retries finish the library's record before anything else: the
  // library sends no key update while a record of its own waits, so the
  // session is not taken over meanwhile.
  std::string got;
  std::thread reader([&] { got = ClientRead(body.size()); });
  ASSERT_EQ(::fcntl(server->fd(), F_SETFL, ::fcntl(server->fd(), F_GETFL) | O_NONBLOCK), 0);
  while (off < body.size()) {
    size_t n = server->TryWrite(body.data() + off, body.size() - off, want, ec);
    pollfd p{server->fd(), POLLOUT, 0};
    if (n == 0 && (ec || want != POLLOUT || ::poll(&p, 1, -1) != 1)) {
      ADD_FAILURE() << "write at " << off << ": " << ec.message();
      ::shutdown(cfd, SHUT_RDWR);
      break;
    }
    off += n;
  }
  reader.join();
  EXPECT_TRUE(got == body) << "the client read " << got.size() << " of " << body.size() << " bytes, not all as written";
  ASSERT_EQ(::fcntl(server->fd(), F_SETFL, ::fcntl(server->fd(), F_GETFL) & ~O_NONBLOCK), 0);
  // Once nothing waits, a large write lets the session go.
  Both("", Patterned(70000, 5));
  EXPECT_EQ(server->ssl_handle(), nullptr);
  Both("end", "");
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsRecordsTest,
                         ::testing::Values(Case{"TLS_AES_128_GCM_SHA256", true}, Case{"TLS_AES_256_GCM_SHA384", false},
                                           Case{"TLS_CHACHA20_POLY1305_SHA256", true}));

}  // namespace
}  // namespace unicorv::base::http::internal
