// A peer that resets its streams to open new ones at once, over raw frames:
// the handlers one connection holds stay within twice its stream limit, a stream
// reset before its handler began starts none, and what is over the limit is
// refused at once with 429, without a handler.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "base/http/http.h"
#include "base/http/test_util.h"
#include "base/mutex.h"

namespace unicorv::base::http {
namespace {

using testing::TestPki;
using testing::TestServer;
using testing::Text;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  uint32_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);  // the reserved bit clear
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  return f + payload;
}

// GET https://localhost/ with END_STREAM: indexed :method GET, :scheme
// https, :path /, and :authority as a literal.
std::string Get(uint32_t stream) {
  std::string block = "\x82\x87\x84";
  block += '\x01';
  block += '\x09';
  block += "localhost";
  return Frame(0x1, 0x4 | 0x1, stream, block);
}

std::string Reset(uint32_t stream) { return Frame(0x3, 0, stream, std::string("\0\0\0\x08", 4)); }

// A TLS connection that chose "h2", frames written and read raw.
class RawH2 {
 public:
  explicit RawH2(const std::string& addr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof(alpn) - 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    timeval tv{30, 0};  // a failure bound only: a missing answer fails the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) return;
    const unsigned char* chosen = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &len);
    ok_ = len == 2 && std::string(reinterpret_cast<const char*>(chosen), 2) == "h2";
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~RawH2() {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  bool Write(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  struct Got {
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    std::string payload;
  };
  // The next frame; nullopt when the connection ends first. Every header
  // block goes through the decoder (its table is shared), and the server's
  // SETTINGS are acknowledged as a client does.
  std::optional<Got> Next(int* status = nullptr) {
    std::string head = Read(9);
    if (head.size() < 9) return std::nullopt;
    uint32_t n = (uint8_t(head[0]) << 16) | (uint8_t(head[1]) << 8) | uint8_t(head[2]);
    Got g{static_cast<uint8_t>(head[3]), static_cast<uint8_t>(head[4]),
          ((uint8_t(head[5]) & 0x7fu) << 24) | (uint8_t(head[6]) << 16) | (uint8_t(head[7]) << 8) | uint8_t(head[8]),
          Read(n)};
    if (g.payload.size() < n) return std::nullopt;
    if (g.type == 0x1) {
      int st = Decode(g.payload);
      if (status) *status = st;
    }
    if (g.type == 0x4 && !(g.flags & 0x1) && !Write(Frame(0x4, 0x1, 0, ""))) return std::nullopt;
    return g;
  }
  // The :status of the first answer header on `stream`, frames of other
  // streams skipped; 0 when the connection ends first.
  int StatusOf(uint32_t stream) {
    for (;;) {
      int status = -1;
      auto g = Next(&status);
      if (!g) return 0;
      if (g->type == 0x1 && g->stream == stream) return status;
    }
  }

 private:
  std::string Read(size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min(n - out.size(), sizeof(buf))));
      if (got <= 0) break;
      out.append(buf, got);
    }
    return out;
  }
  int Decode(const std::string& block) {
    int status = -1;
    auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return -1;
      in += used;
      left -= used;
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        if (std::string(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status") {
          status = std::stoi(std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return status;
      }
      if (used == 0 && left == 0) return status;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// A TLS server whose connections may have four streams open.
ServerOptions FourStreams(TestPki& pki) {
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  o.http2 = true;
  o.http2_max_concurrent_streams = 4;
  return o;
}

TEST(H2Reset, HandlersOfResetStreamsStayWithinTwiceTheStreamLimitAndMoreAreRefusedWithoutAHandler) {
  TestPki pki;
  ServerOptions o = FourStreams(pki);
  base::Mutex mu;
  base::CondVar cv;
  int entered = 0;
  bool open = false;
  TestServer ts(
      [&](ServerRequest&, ResponseWriter& w) {
        // Work that does not heed the stream's end (a slow check before
        // the request is authenticated).
        base::MutexLock l(mu);
        ++entered;
        cv.NotifyAll();
        cv.Wait(l, [&]() REQUIRES(mu) { return open; });
        (void)w.Send(Text(200, "late"));
      },
      o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawH2 c(ts.addr);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + Frame(0x4, 0, 0, "")));
  uint32_t stream = 1;
  // Each stream is reset once its handler runs: the stream limit counts it
  // no more, its handler goes on. A connection holds twice its stream
  // limit in handlers.
  constexpr int kHeld = 2 * 4;
  for (int i = 0; i < kHeld; ++i, stream += 2) {
    ASSERT_TRUE(c.Write(Get(stream)));
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return entered == i + 1; }));
    l.Unlock();
    ASSERT_TRUE(c.Write(Reset(stream)));
  }
  // Streams reset in the same breath as they are opened start nothing.
  std::string burst;
  for (int i = 0; i < 500; ++i, stream += 2) burst += Get(stream) + Reset(stream);
  ASSERT_TRUE(c.Write(burst));
  // One more, left open: refused at once, while the eight still run.
  ASSERT_TRUE(c.Write(Get(stream)));
  EXPECT_EQ(c.StatusOf(stream), 429);
  {
    base::MutexLock l(mu);
    EXPECT_EQ(entered, kHeld);
    open = true;
    cv.NotifyAll();
  }
  // Once they ended, the connection takes requests again.
  stream += 2;
  int status = 0;
  for (int tries = 0; tries < 10000 && status != 200; ++tries, stream += 2) {
    ASSERT_TRUE(c.Write(Get(stream)));
    status = c.StatusOf(stream);
    ASSERT_TRUE(status == 200 || status == 429) << status;
  }
  EXPECT_EQ(status, 200);
}

// A client that has acknowledged the server's SETTINGS and opens one stream
// past the limit they named: that stream alone is refused, the connection
// and its other streams go on.
TEST(H2Reset, AStreamPastTheAcknowledgedLimitIsRefusedAlone) {
  TestPki pki;
  base::Mutex mu;
  base::CondVar cv;
  int entered = 0;
  bool open = false;
  TestServer ts(
      [&](ServerRequest& r, ResponseWriter& w) {
        base::MutexLock l(mu);
        ++entered;
        cv.NotifyAll();
        // Bounded, so a test that failed before it opened them still ends.
        cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return open; });
        (void)w.Send(Text(200, r.path));
      },
      FourStreams(pki));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawH2 c(ts.addr);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + Frame(0x4, 0, 0, "")));
  // Every SETTINGS up to the one naming the limit is acknowledged before
  // any stream opens.
  std::optional<uint32_t> limit;
  while (!limit) {
    auto g = c.Next();
    ASSERT_TRUE(g);
    if (g->type != 0x4 || (g->flags & 0x1)) continue;
    for (size_t i = 0; i + 6 <= g->payload.size(); i += 6) {
      if (g->payload[i] == 0 && g->payload[i + 1] == 0x3) {
        limit = (uint8_t(g->payload[i + 2]) << 24) | (uint8_t(g->payload[i + 3]) << 16) |
                (uint8_t(g->payload[i + 4]) << 8) | uint8_t(g->payload[i + 5]);
      }
    }
  }
  ASSERT_EQ(*limit, 4u);
  for (uint32_t stream = 1; stream <= 7; stream += 2) ASSERT_TRUE(c.Write(Get(stream)));
  {
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return entered == 4; }));
  }
  ASSERT_TRUE(c.Write(Get(9)));
  std::optional<RawH2::Got> refusal;
  for (;;) {
    auto g = c.Next();
    ASSERT_TRUE(g) << "the connection ended";
    ASSERT_NE(g->type, 0x7) << "GOAWAY";
    if (g->type == 0x3) {
      refusal = g;
      break;
    }
  }
  EXPECT_EQ(refusal->stream, 9u);
  EXPECT_EQ(refusal->payload, std::string("\0\0\0\x07", 4));  // REFUSED_STREAM
  {
    base::MutexLock l(mu);
    open = true;
    cv.NotifyAll();
  }
  std::map<uint32_t, int> answered;
  while (answered.size() < 4) {
    int status = -1;
    auto g = c.Next(&status);
    ASSERT_TRUE(g) << "the connection ended";
    if (g->type == 0x1) answered[g->stream] = status;
  }
  EXPECT_EQ(answered, (std::map<uint32_t, int>{{1, 200}, {3, 200}, {5, 200}, {7, 200}}));
  ASSERT_TRUE(c.Write(Get(11)));
  EXPECT_EQ(c.StatusOf(11), 200);
}

}  // namespace
}  // namespace unicorv::base::http
