// A peer that resets its streams to open new ones at once, over raw frames:
// the handlers one connection holds stay within twice its stream limit, a stream
// reset before its handler began starts none, and what is over the limit is
// refused at once with 429, without a handler.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/http/http.h"
#include "base/http/raw_h2_testing.h"
#include "base/http/test_util.h"
#include "base/mutex.h"

namespace unicorv::base::http {
namespace {

using testing::Frame;
using testing::Get;
using testing::RawH2;
using testing::Reset;
using testing::TestPki;
using testing::TestServer;
using testing::Text;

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
