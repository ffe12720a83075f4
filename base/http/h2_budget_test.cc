// What an HTTP/2 answer holds in the answer budget while its peer's window
// holds back its last bytes, over raw frames: the whole answer stays
// counted, what was sent of it included, until its last DATA frame left.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/http/answer_budget.h"
#include "base/http/http.h"
#include "base/http/raw_h2_testing.h"
#include "base/http/test_util.h"

namespace unicorv::base::http {
namespace {

using testing::Frame;
using testing::Get;
using testing::RawH2;
using testing::TestPki;
using testing::TestServer;
using testing::Text;

std::string WindowUpdate(uint32_t stream, uint32_t n) {
  return Frame(0x8, 0, stream, {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)});
}

TEST(H2Budget, AnAnswerSentButForItsLastBytesStaysCountedUntilTheyLeave) {
  constexpr size_t kBody = 1 << 20, kUnsent = 4 << 10;
  TestPki pki;
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  o.http2 = true;
  auto budget = NewAnswerBudget(64 << 20, 0);
  TestServer ts(WithAnswerBudget([](ServerRequest&, ResponseWriter& w) { (void)w.Send(Text(200, std::string(kBody, 'x'))); },
                                 budget),
                o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawH2 c(ts.addr);
  ASSERT_TRUE(c.ok());
  // The stream's window takes all but the answer's last 4 KB.
  constexpr uint32_t kWindow = kBody - kUnsent;
  const std::string initial_window = {0, 0x4, static_cast<char>(kWindow >> 24), static_cast<char>(kWindow >> 16),
                                      static_cast<char>(kWindow >> 8), static_cast<char>(kWindow)};
  ASSERT_TRUE(c.Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + Frame(0x4, 0, 0, initial_window) +
                      WindowUpdate(0, 16 << 20) + Get(1)));
  auto take = [&](size_t want) {
    size_t got = 0;
    bool ended = false;
    while (got < want) {
      auto g = c.Next();
      if (!g) break;
      if (g->type != 0x0 || g->stream != 1) continue;
      got += g->payload.size();
      ended = g->flags & 0x1;
    }
    return std::pair{got, ended};
  };
  auto [sent, ended] = take(kWindow);
  ASSERT_EQ(sent, kWindow);
  ASSERT_FALSE(ended);
  EXPECT_GE(budget->held(), kBody) << "what was sent is still held";

  ASSERT_TRUE(c.Write(WindowUpdate(1, kUnsent)));
  std::tie(sent, ended) = take(kUnsent);
  EXPECT_EQ(sent, kUnsent);
  EXPECT_TRUE(ended);
  // Let go as the last frame went into the connection's batch, before it
  // could arrive.
  EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace unicorv::base::http
