// A forwarded connection copied on the loops, between a SPDY session the
// test server's handler took over and a socket pair standing for the pod's
// port: whole both ways at once, and ended once both sides ended.
#include "pkg/corvlet/server/portforward/loop_copy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/http/test_util.h"

namespace unicorv::pkg::corvlet::server::portforward {
namespace {

namespace spdy = ::unicorv::machinery::util::httpstream::spdy;
namespace httpstream = ::unicorv::machinery::util::httpstream;

httpstream::Header Named(const std::string& v) {
  httpstream::Header h;
  h.Add("streamtype", v);
  return h;
}

// The server's session and the streams its peer opens.
struct Bed {
  Bed()
      : ts([this](base::http::ServerRequest&, base::http::ResponseWriter& w) {
          auto conn = w.Hijack();
          ASSERT_TRUE(conn.ok());
          auto s = spdy::Session::New(std::move(*conn), true).value();
          s->Serve([this](std::shared_ptr<spdy::SpdyStream> st) {
            (void)st->SendReply({}, false);
            base::MutexLock l(mu);
            opened.push_back(std::move(st));
            cv.NotifyAll();
          });
          base::MutexLock l(mu);
          server = s;
        }) {
    base::http::Client c;
    auto conn = c.DialRaw(ts.Url("/")).value();
    EXPECT_TRUE(conn->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
    client = spdy::Session::New(std::move(conn), false).value();
    client->Serve(nullptr);
    error = client->CreateStream(Named("error"), false).value();
    data = client->CreateStream(Named("data"), false).value();
    EXPECT_TRUE(data->WaitForReply(std::chrono::seconds(30)).ok());
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    app = fds[1];
    base::MutexLock l(mu);
    cv.Wait(l, [&]() REQUIRES(mu) { return opened.size() == 2; });
    copy = LoopCopy::Start(opened[1], opened[0], base::http::AdoptSocket(fds[0], "the pod"), [this] {
      base::MutexLock l(mu);
      done = true;
      cv.NotifyAll();
    });
  }
  ~Bed() {
    copy->Stop();
    (void)client->Close();
    std::shared_ptr<spdy::Session> s;
    {
      base::MutexLock l(mu);
      s = server;
    }
    if (s) (void)s->Close();
    if (app >= 0) ::close(app);
  }
  bool WaitDone() {
    base::MutexLock l(mu);
    return cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return done; });
  }

  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::shared_ptr<spdy::SpdyStream>> opened GUARDED_BY(mu);
  std::shared_ptr<spdy::Session> server GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;
  base::http::testing::TestServer ts;
  std::shared_ptr<spdy::Session> client;
  std::shared_ptr<spdy::SpdyStream> error, data;
  int app = -1;  // the pod's application end
  std::shared_ptr<LoopCopy> copy;
};

std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 7);
  return s;
}

// The application echoes what it reads; the client sends while it reads, so
// the copy must carry both ways at once, each far past its buffer.
TEST(LoopCopyTest, EchoesMegabytesBothWaysAtOnceAndEndsWithBothSides) {
  Bed b;
  std::jthread echo([&] {
    char buf[32 << 10];
    for (;;) {
      ssize_t n = ::read(b.app, buf, sizeof(buf));
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(b.app, buf + off, n - off);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(b.app, SHUT_WR);  // the client's end reached the pod
  });
  const std::string sent = Pattern(8 << 20);
  std::jthread writer([&] {
    EXPECT_TRUE(b.data->Write(sent).ok());
    EXPECT_TRUE(b.data->Close().ok());
  });
  std::string got;
  char buf[64 << 10];
  for (;;) {
    auto n = b.data->Read(buf);
    ASSERT_TRUE(n.ok()) << n.status().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(b.WaitDone());
}

// The pod's side goes first: the client sees the end, and what it still
// sends is dropped with its window given back, so a writer never stalls on
// a window no one will open.
TEST(LoopCopyTest, APodThatHangsUpEndsTheOutputAndDropsTheInput) {
  Bed b;
  ::close(b.app);
  b.app = -1;
  char buf[1024];
  auto n = b.data->Read(buf);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(b.data->Write(Pattern(4 << 20)).ok());
  EXPECT_TRUE(b.data->Close().ok());
  EXPECT_TRUE(b.WaitDone());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server::portforward
