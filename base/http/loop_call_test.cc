/*
 * Makes real calls through CallOnLoop against servers on this machine and checks the answer or the
 * status code that comes back. CallAndWait turns the callback into a blocking call, so a test
 * thread sleeps on a future while the exchange runs on the event loops. Echo sends back what the
 * server saw of the request and of the client's certificate, and SilentPort stands in for a peer
 * that connects but never speaks. Together they cover success, a refused certificate, an oversized
 * answer, the deadline, the cancel and a bad URL.
 */
#include "base/http/loop_call.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stop_token>
#include <string>

#include "base/file.h"
#include "base/http/test_util.h"

namespace unicorv::base::http {
namespace {

using testing::TestPki;
using testing::TestServer;

// Blocks until `done` has run, so it must not be called on an event loop's thread, which the call
// itself may need.
base::Result<Response> CallAndWait(const std::string& url, LoopCallOptions opts, std::stop_token cancel = {},
                                   Request req = Request{bh::verb::post, "/", 11}) {
  std::promise<base::Result<Response>> got;
  // `got` is captured by reference: the wait below keeps it in scope until the callback sets it. A
  // second run of `done` would make set_value throw.
  CallOnLoop(url, std::move(req), std::move(opts), std::move(cancel),
             [&got](base::Result<Response> r) { got.set_value(std::move(r)); });
  return got.get_future().get();
}

// Answers "<method> <target> <body>|<client's common names>".
void Echo(ServerRequest& r, ResponseWriter& w) {
  std::string body = std::string(r.msg.method_string()) + " " + std::string(r.msg.target()) + " " + r.msg.body() + "|";
  for (const auto& cn : r.conn.peer_cert_common_names) body += cn;
  Response res{bh::status::ok, 11};
  res.body() = body;
  (void)w.Send(std::move(res));
}

// A port whose connections the kernel takes and nobody ever reads.
struct SilentPort {
  // Port 0 lets the kernel pick a free port, which LocalAddress then reads back. On failure `fd`
  // stays -1, which the test asserts on and the destructor skips.
  SilentPort() {
    auto fd = Listen("127.0.0.1:0");
    if (fd.ok()) {
      this->fd = *fd;
      addr = LocalAddress(this->fd);
    }
  }
  ~SilentPort() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string addr;
};

TEST(LoopCallTest, AnswersOverPlainAndTls) {
  TestPki pki;
  ServerOptions tls;
  tls.tls = pki.ServerFiles(/*client_auth=*/true);
  TestServer plain(Echo), secure(Echo, tls);
  ASSERT_TRUE(plain.error.ok()) << plain.error.ToString();
  ASSERT_TRUE(secure.error.ok()) << secure.error.ToString();
  const std::string ca = base::ReadFile(pki.ca.cert_file).value();
  const std::string client_cert = base::ReadFile(pki.client.cert_file).value();
  const std::string client_key = base::ReadFile(pki.client.key_file).value();
  struct Case {
    std::string name, url;
    LoopCallOptions opts;
    base::Code want;
    std::string body;
  };
  LoopCallOptions trusted;
  trusted.tls.trusted_ca_pem = ca;
  trusted.tls.cert_pem = client_cert;
  trusted.tls.key_pem = client_key;
  // Copied from `trusted`, so the CA is the one difference that can make the handshake fail.
  LoopCallOptions other_ca = trusted;
  other_ca.tls.trusted_ca_pem = base::ReadFile(pki.other_ca.cert_file).value();
  LoopCallOptions small = trusted;
  // The echoed "POST /review hello|client-a" is 27 bytes, well past 4, so the call fails with
  // Unavailable rather than a cut body.
  small.max_answer_bytes = 4;
  const Case cases[] = {
      {"plain", plain.Url("/review?x=1"), {}, base::Code::kOk, "POST /review?x=1 hello|"},
      {"TLS with the client's pair", secure.Url("/review", true), trusted, base::Code::kOk,
       "POST /review hello|client-a"},
      {"a server the CA did not sign", secure.Url("/review", true), other_ca, base::Code::kUnavailable, ""},
      {"an answer past its bound", secure.Url("/review", true), small, base::Code::kUnavailable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "/" here is a placeholder: the expected bodies show that the target comes from the URL.
    Request req{bh::verb::post, "/", 11};
    req.body() = "hello";
    auto got = CallAndWait(c.url, c.opts, {}, std::move(req));
    ASSERT_EQ(got.status().code(), c.want) << got.status().ToString() << (got.ok() ? got->body() : "");
    if (got.ok()) {
      EXPECT_EQ(got->result_int(), 200u);
      EXPECT_EQ(got->body(), c.body);
    }
  }
}

// Over http the wait is for the answer, over https already for the server's part of the TLS
// handshake.
TEST(LoopCallTest, APeerThatNeverAnswersEndsAtTheDeadlineOrTheCancel) {
  SilentPort silent;
  ASSERT_GE(silent.fd, 0);
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    const std::string url = std::string(https ? "https://" : "http://") + silent.addr + "/";
    LoopCallOptions short_deadline;
    short_deadline.timeout = std::chrono::milliseconds(50);
    auto timed_out = CallAndWait(url, short_deadline);
    EXPECT_EQ(timed_out.status().code(), base::Code::kDeadlineExceeded) << timed_out.status().ToString();

    std::stop_source stop;
    LoopCallOptions long_deadline;
    // An hour is far longer than the test runs, so the cancel has to be what ends this call.
    long_deadline.timeout = std::chrono::hours(1);
    std::promise<base::Result<Response>> got;
    CallOnLoop(url, Request{bh::verb::post, "/", 11}, long_deadline, stop.get_token(),
               [&got](base::Result<Response> r) { got.set_value(std::move(r)); });
    stop.request_stop();
    auto cancelled = got.get_future().get();
    EXPECT_EQ(cancelled.status().code(), base::Code::kCancelled) << cancelled.status().ToString();
  }
}

TEST(LoopCallTest, AnUnusableUrlFailsAtOnce) {
  for (const char* url : {"ftp://127.0.0.1/", "http:///path"}) {
    SCOPED_TRACE(url);
    auto got = CallAndWait(url, {});
    EXPECT_EQ(got.status().code(), base::Code::kInvalidArgument) << got.status().ToString();
  }
}

}  // namespace
}  // namespace unicorv::base::http
