#include "hoard/embed/sniff.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace unicorv::hoard::embed {
namespace {

TEST(SniffTest, Classify) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  struct Case {
    std::string head;
    ConnKind want;
  } cases[] = {
      {"", ConnKind::kUndecided},
      {"PRI * HTTP/2", ConnKind::kUndecided},  // a preface prefix is not a request line yet
      {preface, ConnKind::kHTTP2},
      {preface + "\x00\x00", ConnKind::kHTTP2},
      {"GET / HTTP/1.1\r\n", ConnKind::kHTTP1},
      {"POST", ConnKind::kUndecided},
      {"PRIX / HTTP/1.1", ConnKind::kHTTP1},
      {std::string("\x16\x03\x01", 3), ConnKind::kTLS},
      {"get / HTTP/1.1", ConnKind::kOther},
      {" GET", ConnKind::kOther},
      {std::string(21, 'A'), ConnKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.head), c.want) << c.head;
}

// The first record a real TLS client sends with these protocols offered.
std::string ClientHello(const std::vector<std::string>& protocols) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::string wire;
  for (const auto& p : protocols) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  }
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "example.test");
  SSL_connect(ssl);  // wants to read the server's answer; the hello is written
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, n);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(SniffTest, OfferedProtocolsOfARealClientHello) {
  struct Case {
    std::vector<std::string> offered;
    bool grpc;
  } cases[] = {
      {{"grpc-exp", "h2"}, true},
      {{"h2"}, true},
      {{"h2", "http/1.1"}, false},
      {{"http/1.1"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string hello = ClientHello(c.offered);
    ASSERT_EQ(Classify(hello), ConnKind::kTLS);
    auto got = OfferedProtocols(hello);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.offered);
    EXPECT_EQ(SpeaksGRPC(*got), c.grpc);
    // Until the whole record is there nothing is decided.
    EXPECT_FALSE(OfferedProtocols(hello.substr(0, hello.size() - 1)).has_value());
  }
  // Garbage inside a complete record offers nothing and does not crash.
  std::string junk = std::string("\x16\x03\x01\x00\x05", 5) + "\x01\xff\xff\xff\xff";
  EXPECT_EQ(OfferedProtocols(junk), std::vector<std::string>{});
}

TEST(SniffTest, PeekLeavesTheBytesAndPipeCarriesBothWays) {
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  ASSERT_EQ(write(a[0], "GET / HTTP/1.1\r\n", 16), 16);
  EXPECT_EQ(PeekHead(a[1], {}, 5000), "GET / HTTP/1.1\r\n");

  // a[1] <-> b[0] are piped; a[0] and b[1] are the two far ends.
  std::thread pipe([&] { Pipe(a[1], b[0], {}); });
  char buf[64];
  ASSERT_EQ(read(b[1], buf, sizeof(buf)), 16);  // the peeked bytes are carried too
  ASSERT_EQ(write(b[1], "pong", 4), 4);
  ASSERT_EQ(read(a[0], buf, sizeof(buf)), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  shutdown(a[0], SHUT_WR);
  EXPECT_EQ(read(b[1], buf, sizeof(buf)), 0);  // the end is passed on
  shutdown(b[1], SHUT_WR);
  pipe.join();
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

}  // namespace
}  // namespace unicorv::hoard::embed
