/*
 * Runs probes from New() against small servers on loopback and checks the three parts of an
 * outcome: result, output and error. Servers choose their answer by path, so one server can play
 * several cases. Handlers run while the test thread is blocked in Probe, so what they record sits
 * under a mutex that the test takes again before it compares. A failure with an OK error is a
 * verdict on the target; a failure with an error set means that the body could not be read.
 */
#include "pkg/probe/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "base/http/reset_testing.h"
#include "base/http/test_util.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::probe::http {
namespace {

namespace bt = ::unicorv::base::http::testing;
using base::http::ResponseWriter;
using base::http::ServerRequest;

// Far longer than an answer over loopback needs, so a test that uses it does not hinge on timing;
// the slow-server test brings its own, short limit.
constexpr std::chrono::seconds kTimeout{30};

TEST(HTTPProberTest, StatusCodesFrom200To399Succeed) {
  bt::TestServer srv([](ServerRequest& r, ResponseWriter& w) {
    // The path is the status to answer: "/404" loses its slash and becomes 404. std::stoi throws
    // on anything that is not a number, so this server must only be asked for numeric paths.
    int code = std::stoi(r.path.substr(1));
    (void)w.Send(bt::Text(code, "body-" + std::to_string(code)));
  });
  ASSERT_TRUE(srv.error.ok());
  auto prober = New();
  struct Case {
    int code;
    // 399 and 400 stand on either side of the limit between success and failure.
    Result want;
  } cases[] = {{200, kSuccess}, {204, kSuccess}, {304, kSuccess}, {399, kSuccess},
               {400, kFailure}, {404, kFailure}, {500, kFailure}};
  for (const auto& c : cases) {
    auto out = prober->Probe(srv.Url("/" + std::to_string(c.code)), {}, kTimeout);
    EXPECT_EQ(out.result, c.want) << c.code;
    // Even a 500 leaves the error OK: the server answered, so the probe has its verdict.
    EXPECT_TRUE(out.error.ok()) << c.code;
    // Output is compared for failures only, since 204 and 304 carry no body in HTTP and "body-204"
    // could not be expected back.
    if (c.want == kFailure) EXPECT_EQ(out.output, "HTTP probe failed with statuscode: " + std::to_string(c.code));
  }
  auto ok = prober->Probe(srv.Url("/200"), {}, kTimeout);
  EXPECT_EQ(ok.output, "body-200");
}

TEST(HTTPProberTest, HeadersAreSentAsWrittenAndHostReplacesTheURLsHost) {
  // Guards the two strings below, which the handler writes on a server thread and the loop reads.
  std::mutex mu;
  std::string host, custom;
  bt::TestServer srv([&](ServerRequest& r, ResponseWriter& w) {
    std::lock_guard<std::mutex> l(mu);
    host = std::string(r.msg[base::http::bh::field::host]);
    custom = std::string(r.msg["X-Probe"]);
    (void)w.Send(bt::Text(200, std::string(1 << 20, 'x')));
  });
  ASSERT_TRUE(srv.error.ok());
  struct Case {
    Header headers;
    std::string host;  // empty: the URL's own host
  } cases[] = {
      {{{"Host", {"probe.example"}}, {"X-Probe", {"one"}}}, "probe.example"},
      // Header names are blind to letter case, as the Host entry is.
      {{{"host", {"lower.example"}}, {"X-Probe", {"one"}}}, "lower.example"},
      {{{"HOST", {"upper.example"}}, {"X-Probe", {"one"}}}, "upper.example"},
      {{{"Host", {""}}, {"X-Probe", {"one"}}}, ""},
  };
  for (const auto& c : cases) {
    auto out = New()->Probe(srv.Url("/"), c.headers, kTimeout);
    EXPECT_EQ(out.result, kSuccess);
    EXPECT_EQ(out.output.size(), size_t{1} << 20);  // the whole body
    // Taken only after Probe has returned: the handler needs the same mutex to answer, so holding
    // it across the call would stall the probe until its time-out.
    std::lock_guard<std::mutex> l(mu);
    // An empty Host value counts as no entry at all, so in the last case the server must see its
    // own address.
    EXPECT_EQ(host, c.host.empty() ? srv.addr : c.host) << c.headers.begin()->first;
    EXPECT_EQ(custom, "one");
  }
}

// The "Host" entry names the virtual host asked: a redirect to a path on the
// same server asks it again, one that names a server asks that server.
TEST(HTTPProberTest, TheHostEntryFollowsRedirectsWithinTheServer) {
  std::mutex mu;
  std::map<std::string, std::string> hosts;  // by path
  bt::TestServer srv([&](ServerRequest& r, ResponseWriter& w) {
    {
      // The inner scope frees the mutex before the answer is sent; only the map needs it.
      std::lock_guard<std::mutex> l(mu);
      hosts[r.path] = std::string(r.msg[base::http::bh::field::host]);
    }
    // The chain is /start, then /login by a bare path, then /abs by a full URL; for /abs the
    // target stays empty, which ends it with a 200.
    std::string to = r.path == "/start" ? "/login" : r.path == "/login" ? "http://" + srv.addr + "/abs" : "";
    if (to.empty()) {
      (void)w.Send(bt::Text(200, "ok"));
      return;
    }
    auto res = bt::Text(302, "");
    res.set(base::http::bh::field::location, to);
    (void)w.Send(std::move(res));
  });
  ASSERT_TRUE(srv.error.ok());
  auto out = New()->Probe(srv.Url("/start"), {{"Host", {"vhost.example"}}}, kTimeout);
  EXPECT_EQ(out.result, kSuccess) << out.output;
  std::lock_guard<std::mutex> l(mu);
  // Comparing the whole map also shows that no other path was asked. The full URL names the very
  // same server, yet it still ends the use of the Host entry.
  EXPECT_EQ(hosts, (std::map<std::string, std::string>{
                       {"/start", "vhost.example"}, {"/login", "vhost.example"}, {"/abs", srv.addr}}));
}

TEST(HTTPProberTest, RedirectsAreFollowedUpToTen) {
  bt::TestServer srv([](ServerRequest& r, ResponseWriter& w) {
    // The path holds the number of redirects still to come: "/2" leads to "/1", then to "/0",
    // which answers 200.
    int n = std::stoi(r.path.substr(1));
    if (n == 0) {
      (void)w.Send(bt::Text(200, "end"));
      return;
    }
    auto res = bt::Text(302, "");
    res.set(base::http::bh::field::location, "/" + std::to_string(n - 1));
    (void)w.Send(std::move(res));
  });
  ASSERT_TRUE(srv.error.ok());
  auto prober = New();
  // Ten redirects lead from /10 to /0, so the limit itself is still allowed.
  auto ten = prober->Probe(srv.Url("/10"), {}, kTimeout);
  EXPECT_EQ(ten.result, kSuccess);
  EXPECT_EQ(ten.output, "end");
  // After ten redirects this chain has only reached /1, which answers with an eleventh, and that
  // one is not followed.
  auto eleven = prober->Probe(srv.Url("/11"), {}, kTimeout);
  EXPECT_EQ(eleven.result, kFailure);
  EXPECT_NE(eleven.output.find("stopped after 10 redirects"), std::string::npos) << eleven.output;
}

// A redirect keeps the probe's headers, but its credentials reach only the
// host the probe names: another host (here another port) gets neither the
// Authorization header nor the cookies.
TEST(HTTPProberTest, ARedirectElsewhereDropsTheCredentials) {
  struct Seen {
    std::string auth, cookie, custom;
  };
  std::mutex mu;
  std::map<std::string, Seen> seen;  // by path
  // Shared by both servers, so the map shows what arrived whichever of them was asked. A header
  // that was not sent is stored as an empty string.
  auto record = [&](ServerRequest& r, ResponseWriter& w) {
    std::lock_guard<std::mutex> l(mu);
    seen[r.path] = {std::string(r.msg[base::http::bh::field::authorization]),
                    std::string(r.msg[base::http::bh::field::cookie]), std::string(r.msg["X-Probe"])};
    (void)w.Send(bt::Text(200, "end"));
  };
  bt::TestServer other(record);
  ASSERT_TRUE(other.error.ok());
  bt::TestServer front([&](ServerRequest& r, ResponseWriter& w) {
    // Only these two paths redirect. "/here" falls through to the recorder below, so the same
    // server is both the start and the end of the first case.
    if (r.path == "/same" || r.path == "/away") {
      auto res = bt::Text(302, "");
      res.set(base::http::bh::field::location, r.path == "/same" ? "/here" : other.Url("/there"));
      (void)w.Send(std::move(res));
      return;
    }
    record(r, w);
  });
  ASSERT_TRUE(front.error.ok());
  // The lower-case name is deliberate input: it must be treated as a credential just as
  // "Authorization" would be.
  const Header headers{{"authorization", {"Bearer t"}}, {"Cookie", {"c=1"}}, {"X-Probe", {"one"}}};
  struct Case {
    const char* from;
    const char* to;
    bool credentials;
  } cases[] = {{"/same", "/here", true}, {"/away", "/there", false}};
  for (const auto& c : cases) {
    auto out = New()->Probe(front.Url(c.from), headers, kTimeout);
    EXPECT_EQ(out.result, kSuccess) << c.from << ": " << out.output;
    std::lock_guard<std::mutex> l(mu);
    // Without this check, operator[] below would add an empty record for a request that never
    // came, and its missing credentials would look like dropped ones.
    ASSERT_TRUE(seen.count(c.to)) << c.from;
    const Seen& got = seen[c.to];
    EXPECT_EQ(got.custom, "one") << c.from;
    EXPECT_EQ(got.auth, c.credentials ? "Bearer t" : "") << c.from;
    EXPECT_EQ(got.cookie, c.credentials ? "c=1" : "") << c.from;
  }
}

TEST(HTTPProberTest, ASlowServerIsAFailureWithTheTimeOut) {
  // Declared before the server, so it is destroyed after the server whose handler refers to it.
  std::atomic<bool> release{false};
  bt::TestServer srv([&](ServerRequest& r, ResponseWriter& w) {
    // Answers only once the prober hung up (or the fixture ends).
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    // The wait ends early when r.gone is signalled. The 60 seconds only bound a handler that gets
    // no such signal, and are far above the probe's 200ms, so the probe gives up first. The mutex
    // is local and protects no data; the condition variable simply needs one.
    cv.wait_for(l, r.gone, std::chrono::seconds(60), [&] { return release.load(); });
    (void)w.Send(bt::Text(200, "late"));
  });
  ASSERT_TRUE(srv.error.ok());
  auto out = New()->Probe(srv.Url("/"), {}, std::chrono::milliseconds(200));
  release = true;
  EXPECT_EQ(out.result, kFailure);
  EXPECT_TRUE(out.error.ok());
  // 200ms is no whole number of seconds and is below one second, so DurationText writes it in
  // milliseconds.
  EXPECT_NE(out.output.find("time-out of 200ms exceeded"), std::string::npos) << out.output;
}

// Sets the named environment variables for one scope and puts back what
// was there.
class ScopedEnv {
 public:
  // An entry without a value removes the variable for the scope. Name each variable once: a second
  // entry would save the value set by the first, and the destructor, going in the same order,
  // would leave that one behind.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // Copied before the change, because the pointer from getenv may not survive a later setenv.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HTTPProberTest, ProbesGoThroughTheEnvironmentsProxyButLoopbackGoesDirect) {
  std::mutex mu;
  std::string proxied_target;
  bt::TestServer proxy([&](ServerRequest& r, ResponseWriter& w) {
    std::lock_guard<std::mutex> l(mu);
    // A client sends a proxy the full URL as request target, but sends a server only path and
    // query, so this string tells the two routes apart.
    proxied_target = std::string(r.msg.target());
    (void)w.Send(bt::Text(200, "from the proxy"));
  });
  ASSERT_TRUE(proxy.error.ok());
  bt::TestServer direct([](ServerRequest&, ResponseWriter& w) { (void)w.Send(bt::Text(200, "direct")); });
  ASSERT_TRUE(direct.error.ok());
  // The other spellings and the exemption lists are removed so that settings of the machine
  // running the test cannot change the route. New and Probe both run inside this scope, so it does
  // not matter which of them reads the variables.
  ScopedEnv env({{"HTTP_PROXY", "http://" + proxy.addr},
                 {"http_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt},
                 {"no_proxy", std::nullopt}});
  struct Case {
    std::string url, want_output, want_proxied;
  } cases[] = {
      // Only the proxy is contacted: the name is never resolved here.
      {"http://probe-target.invalid:8080/healthz?x=1", "from the proxy", "http://probe-target.invalid:8080/healthz?x=1"},
      {direct.Url("/healthz"), "direct", ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Cleared for each case, so the empty string expected for the loopback URL proves that the
      // proxy was not asked.
      proxied_target.clear();
    }
    auto out = New()->Probe(c.url, {}, kTimeout);
    EXPECT_EQ(out.result, kSuccess) << c.url << ": " << out.output;
    EXPECT_EQ(out.output, c.want_output) << c.url;
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(proxied_target, c.want_proxied) << c.url;
  }
}

TEST(HTTPProberTest, RefusedConnectionIsAFailureNotAnError) {
  // Port 0 lets the system pick a free port. Once the socket is closed nothing listens there, so a
  // connect is refused at once.
  int fd = *base::http::Listen("127.0.0.1:0");
  std::string addr = base::http::LocalAddress(fd);
  ::close(fd);
  auto out = New()->Probe("http://" + addr + "/", {}, kTimeout);
  EXPECT_EQ(out.result, kFailure);
  EXPECT_TRUE(out.error.ok());
  EXPECT_FALSE(out.output.empty());
}

// Answers one request with a status line and headers that promise more body
// than it sends, then hangs up.
class CutShortServer {
 public:
  // The address is read from fd_, so fd_ must stay declared before addr_; the thread starts in the
  // body, when both are ready.
  CutShortServer() : fd_(*base::http::Listen("127.0.0.1:0")), addr_(base::http::LocalAddress(fd_)) {
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before any client came.
      if (c < 0) return;
      // The request is read first because closing a socket with unread input can reset the
      // connection, and the client might then lose the answer too.
      base::http::testing::ReadHead(c);
      // The header promises 100 bytes and 9 follow, so the client sees the connection end 91 bytes
      // early.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~CutShortServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes an accept that still waits. The descriptor is closed only after the
    // join, so its number cannot be reused while the thread holds it.
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://" + addr_ + "/"; }

 private:
  int fd_;
  std::string addr_;
  std::thread thread_;
};

TEST(HTTPProberTest, ABodyCutShortIsAnErrorWithoutOutput) {
  CutShortServer srv;
  auto out = New()->Probe(srv.Url(), {}, kTimeout);
  EXPECT_EQ(out.result, kFailure);
  EXPECT_FALSE(out.error.ok()) << "a body that cannot be read leaves the probe without a verdict";
  // The 9 bytes that did arrive are not handed out.
  EXPECT_EQ(out.output, "");
}

TEST(HTTPProberTest, NewReachesASelfSignedServer) {
  // Holds the certificate files and is declared before the server, so it is destroyed after it.
  base::testing::TempDir dir;
  auto cert = bt::MakeCert(dir.path(), "self", "self", nullptr, "IP:127.0.0.1", false);
  base::http::ServerOptions o;
  o.tls = base::http::TlsFiles{};
  o.tls->cert_file = cert.cert_file;
  o.tls->key_file = cert.key_file;
  bt::TestServer srv([](ServerRequest&, ResponseWriter& w) { (void)w.Send(bt::Text(200, "tls")); }, o);
  ASSERT_TRUE(srv.error.ok()) << srv.error.ToString();
  auto out = New()->Probe(srv.Url("/", true), {}, kTimeout);
  EXPECT_EQ(out.result, kSuccess) << out.output;
  EXPECT_EQ(out.output, "tls");
  // The test owns the key and certificate objects; the server was given only the file paths.
  EVP_PKEY_free(cert.key);
  X509_free(cert.cert);
}

}  // namespace
}  // namespace unicorv::pkg::probe::http
