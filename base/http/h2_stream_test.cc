// Request bodies read piecewise and answers with trailers over HTTP/2, and
// HTTP/2 in the clear by prior knowledge, driven by curl.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/http/body.h"
#include "base/http/http.h"
#include "base/http/test_util.h"
#include "base/testing/temp_dir.h"

namespace unicorv::base::http {
namespace {

using testing::TestPki;
using testing::TestServer;
using testing::Text;

using testing::Shell;

bool HaveCurl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// "/stream": starts the answer, then reads the body piecewise and answers
// its size, with the size in a trailer too. "/whole": the body read whole.
// Over HTTP/1.1 both say what the streaming calls answer.
void Streamer(ServerRequest& r, ResponseWriter& w) {
  if (r.path == "/whole") {
    if (!ReadBody(r, w)) return;
    (void)w.Send(Text(200, std::to_string(r.msg.body().size())));
    return;
  }
  const bool streamed = StreamBody(r);
  if (!w.StartStream(200, {}).ok()) return;
  (void)w.WriteChunk("started " + std::to_string(streamed) + "\n");
  if (!streamed) {
    std::string ignored;
    auto part = ReadBodyPart(r, ignored, {});
    bh::fields t;
    t.set("x-total", "0");
    auto refused = [](const base::Status& st) { return std::to_string(st.code() == Code::kFailedPrecondition); };
    (void)w.WriteChunk("refused " + refused(part.status()) + " " + refused(SetTrailers(w, t)));
    return;
  }
  std::string body;
  for (;;) {
    auto more = ReadBodyPart(r, body, {});
    if (!more.ok()) return (void)w.WriteChunk(more.status().ToString());
    if (!*more) break;
  }
  (void)w.WriteChunk(std::to_string(body.size()) + " " + std::to_string(body == std::string(body.size(), 'x')));
  bh::fields t;
  t.set("X-Total", std::to_string(body.size()));
  EXPECT_TRUE(SetTrailers(w, t).ok());
}

TEST(H2StreamTest, AStreamedBodyIsReadAsItComesBehindAnAnswerThatEndsWithTrailers) {
  if (!HaveCurl()) GTEST_SKIP() << "no curl";
  TestPki pki;
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  o.http2 = true;
  o.max_body_bytes = 1 << 20;
  TestServer ts(WithBodyPolicy(Streamer, {.defer = true}), o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  base::testing::TempDir tmp;
  const std::string file = tmp.path() + "/body";
  std::ofstream(file) << std::string(3 << 20, 'x');  // past the window and the body limit
  const std::string curl = "curl -sS -v --cacert " + pki.ca.cert_file + " ";

  // Sent without a length, as a stream's messages are.
  std::string out = Shell(curl + "--http2 -T - " + ts.Url("/stream", true) + " < " + file);
  EXPECT_NE(out.find("< HTTP/2 200"), std::string::npos) << out;
  EXPECT_NE(out.find("started 1\n3145728 1"), std::string::npos) << out;
  EXPECT_NE(out.find("< x-total: 3145728"), std::string::npos) << out;
  // Read whole, the same body meets the limit (refused, the stream reset).
  out = Shell(curl + "--http2 -T - " + ts.Url("/whole", true) + " < " + file);
  EXPECT_EQ(out.find("3145728"), std::string::npos) << out;

  out = Shell(curl + "--http1.1 -T - " + ts.Url("/stream", true) + " < " + file);
  EXPECT_NE(out.find("started 0\nrefused 1 1"), std::string::npos) << out;
  EXPECT_EQ(out.find("x-total"), std::string::npos) << out;
}

TEST(H2StreamTest, InTheClearAClientThatOpensWithThePrefaceGetsHTTP2AndOthersHTTP1) {
  if (!HaveCurl()) GTEST_SKIP() << "no curl";
  ServerOptions o;
  o.http2 = true;
  auto echo = [](ServerRequest& r, ResponseWriter& w) {
    (void)w.Send(Text(200, std::to_string(r.msg.version()) + " " + r.msg.body()));
  };
  TestServer ts(echo, o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  EXPECT_EQ(Shell("curl -sS --http2-prior-knowledge -d hi " + ts.Url("/")), "20 hi");
  EXPECT_EQ(Shell("curl -sS --http1.1 -d hi " + ts.Url("/")), "11 hi");
  // Without the option the preface is not taken for HTTP/2.
  TestServer h1(echo, ServerOptions{});
  ASSERT_TRUE(h1.error.ok());
  EXPECT_EQ(Shell("curl -sS --http2-prior-knowledge -d hi " + h1.Url("/")).find("20 hi"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::base::http
