#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/http/conn_errors.h"
#include "base/http/gone_testing.h"
#include "base/http/reset_testing.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/worker_pool.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "client/pkg/version/version.h"
#include "client/rest/config.h"
#include "client/rest/request.h"
#include "client/util/flowcontrol/throttle.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/types.h"

namespace unicorv::client::rest {

namespace metav1 = machinery::apis::meta::v1;
namespace apierrors = machinery::api::errors;
namespace runtime = machinery::runtime;

struct Box {
  metav1::TypeMeta TypeMeta;
  std::string Name;
  int64_t Size = 0;
  bool operator==(const Box&) const = default;
};
UNICORV_DECLARE_RECORD(Box);
UNICORV_RECORD(Box, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Name, "name").Proto(1), UNICORV_FIELD(Size, "size").Proto(2))
struct BoxV1 {
  metav1::TypeMeta TypeMeta;
  std::string Name;
  int64_t Size = 0;
  bool operator==(const BoxV1&) const = default;
};
UNICORV_DECLARE_RECORD(BoxV1);
UNICORV_RECORD(BoxV1, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Name, "name").Proto(1),
               UNICORV_FIELD(Size, "size").Proto(2))

namespace {

using namespace std::chrono_literals;
using base::clock::Duration;
using base::http::testing::TestServer;
namespace bh = base::http::bh;

runtime::Scheme& TestScheme() {
  static runtime::Scheme& s = *[] {
    auto* s = new runtime::Scheme;
    s->AddKnownTypeWithName<Box>({"g", "__internal", "Box"});
    s->AddKnownTypeWithName<BoxV1>({"g", "v1", "Box"});
    s->AddUnversionedTypes<metav1::Status>(runtime::GroupVersion("", "v1"));
    metav1::AddToGroupVersion(s, runtime::GroupVersion("g", "v1"));
    return s;
  }();
  return s;
}

std::shared_ptr<const NegotiatedSerializer> Codecs() {
  static auto f = std::make_shared<runtime::serializer::CodecFactory>(&TestScheme());
  return f;
}

Config BaseConfig(const std::string& host) {
  Config c;
  c.Host = host;
  c.APIPath = "/apis";
  c.GroupVersion = runtime::GroupVersion("g", "v1");
  c.NegotiatedSerializer = Codecs();
  return c;
}

base::http::Response Answer(int status, std::string body, std::string content_type = "application/json",
                            std::string retry_after = "") {
  base::http::Response r{static_cast<bh::status>(status), 11};
  if (!content_type.empty()) r.set(bh::field::content_type, content_type);
  if (!retry_after.empty()) r.set("Retry-After", retry_after);
  r.body() = std::move(body);
  return r;
}

// A server answering from a script; it notes each request and the fake
// clock's time when it came.
struct Scripted {
  explicit Scripted(std::function<base::http::Response(int n, const base::http::ServerRequest&)> f,
                    base::clock::FakeClock* clock = nullptr)
      : fn(std::move(f)), clock(clock),
        server([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          int n;
          {
            base::MutexLock l(mu);
            n = static_cast<int>(targets.size());
            targets.push_back(std::string(r.msg.target()));
            bodies.push_back(r.msg.body());
            if (this->clock) times.push_back(this->clock->Now());
          }
          (void)w.Send(fn(n, r));
        }) {}
  std::function<base::http::Response(int, const base::http::ServerRequest&)> fn;
  base::clock::FakeClock* clock;
  base::Mutex mu;
  std::vector<std::string> targets, bodies;
  std::vector<base::clock::Time> times;
  TestServer server;
  size_t count() {
    base::MutexLock l(mu);
    return targets.size();
  }
};

// Runs fn on a thread and moves the clock by `step` whenever the code under
// test waits on it, until fn returns.
template <typename F>
auto RunStepping(base::clock::FakeClock& clock, base::clock::Duration step, F fn) {
  std::atomic<bool> done{false};
  decltype(fn()) out;
  std::thread t([&] {
    out = fn();
    done = true;
  });
  while (!done) {
    if (clock.Waiters() > 0) {
      clock.Step(step);
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  return out;
}

TEST(RequestURL, Table) {
  auto c = *NewRESTClient(*machinery::util::net::ParseUrl("https://h:6443/base"), "/api/v1",
                          ContentConfig{.GroupVersion = runtime::GroupVersion("", "v1"), .NegotiatedSerializer = Codecs()},
                          0, 0, nullptr, nullptr);
  struct Case {
    std::string name;
    std::function<void(Request&)> build;
    std::string want;
  };
  std::vector<Case> cases = {
      {"everything", [](Request& r) { r.Namespace("default").Resource("Pods").Name("web").SubResource({"status"}); },
       "https://h:6443/base/api/v1/namespaces/default/pods/web/status"},
      {"suffix after subresource",
       [](Request& r) { r.Suffix({"a", "b"}).Resource("pods").Name("n").SubResource({"proxy"}); },
       "https://h:6443/base/api/v1/pods/n/proxy/a/b"},
      {"empty namespace adds nothing", [](Request& r) { r.Namespace("").Resource("nodes"); },
       "https://h:6443/base/api/v1/nodes"},
      {"params sorted, values in order",
       [](Request& r) { r.Resource("pods").Param("b", "2").Param("a", "1").Param("a", "0"); },
       "https://h:6443/base/api/v1/pods?a=1&a=0&b=2"},
      {"timeout", [](Request& r) { r.Resource("pods").Timeout(30s); }, "https://h:6443/base/api/v1/pods?timeout=30s"},
      {"escaping", [](Request& r) { r.Resource("pods").Param("q", "a b&c=d/é"); },
       "https://h:6443/base/api/v1/pods?q=a+b%26c%3Dd%2F%C3%A9"},
      {"abs path keeps trailing slash", [](Request& r) { r.AbsPath({"/apis/"}); }, "https://h:6443/base/apis/"},
      {"abs path two segments", [](Request& r) { r.AbsPath({"/api", "/v1/"}); }, "https://h:6443/base/api/v1"},
      {"request uri", [](Request& r) { r.RequestURI("/x/y?b=1&a=2"); }, "https://h:6443/x/y?a=2&b=1"},
      {"path escaped", [](Request& r) { r.Resource("pods").Name("a b"); }, "https://h:6443/base/api/v1/pods/a%20b"},
  };
  for (auto& tc : cases) {
    Request r = c->Get();
    tc.build(r);
    ASSERT_FALSE(r.err()) << tc.name << ": " << r.err().Text();
    EXPECT_EQ(URLText(r.URL()), tc.want) << tc.name;
  }
  Request t = c->Get();
  t.Namespace("ns1").Resource("pods").Name("p1").Param("labelSelector", "a=b");
  Url tmpl = t.FinalURLTemplate();
  EXPECT_EQ(tmpl.path, "/base/api/v1/namespaces/{namespace}/pods/{name}");
  EXPECT_EQ(tmpl.raw_query, "labelSelector=%7Bvalue%7D");
  EXPECT_EQ(URLText(t.URL()), "https://h:6443/base/api/v1/namespaces/ns1/pods/p1?labelSelector=a%3Db");
}

TEST(RequestBuilding, FirstErrorWins) {
  auto c = *NewRESTClient(*machinery::util::net::ParseUrl("http://h"), "/api/v1",
                          ContentConfig{.GroupVersion = runtime::GroupVersion("", "v1"), .NegotiatedSerializer = Codecs()},
                          0, 0, nullptr, nullptr);
  struct Case {
    std::function<void(Request&)> build;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](Request& r) { r.Name(""); }, "resource name may not be empty"},
      {[](Request& r) { r.Name("a/b"); }, "invalid resource name \"a/b\": [may not contain '/']"},
      {[](Request& r) { r.Name(".."); }, "invalid resource name \"..\": [may not be '..']"},
      {[](Request& r) { r.Name("%/"); }, "invalid resource name \"%/\": [may not contain '/' may not contain '%']"},
      {[](Request& r) { r.Namespace("").Namespace("x"); }, "namespace already set to \"\", cannot change to \"x\""},
      {[](Request& r) { r.SubResource({"a", "b/c"}); }, "invalid subresource \"b/c\": [may not contain '/']"},
      {[](Request& r) { r.Resource("a").Resource("b"); }, "resource already set to \"a\", cannot change to \"b\""},
      {[](Request& r) { r.Param("timeout", "1s"); },
       "must set timeout through the corresponding function, not directly."},
      {[](Request& r) { r.Name("").Name("ok").Resource("x/y"); }, "resource name may not be empty"},
  };
  for (auto& tc : cases) {
    Request r = c->Get();
    tc.build(r);
    EXPECT_EQ(r.err().Text(), tc.want);
  }
  Request empty_sub = c->Get();
  empty_sub.SubResource({}).SubResource({"s"});
  EXPECT_FALSE(empty_sub.err());
  // The stored failure is what execution reports, and nothing is sent.
  Request r = c->Get();
  r.Name("");
  EXPECT_EQ(r.Do().error().Text(), "resource name may not be empty");
  Request ns = c->Get();
  ns.Namespace("").Resource("pods").Name("p");
  EXPECT_EQ(ns.Do().error().Text(), "an empty namespace may not be set when a resource name is provided");
  Request create = c->Post();
  create.Namespace("").Resource("pods");
  EXPECT_EQ(create.DoRaw().second.Text(), "an empty namespace may not be set during creation");
}

// At verbosity 8 a body is traced whole, with control bytes as a hex dump;
// a body of a kind that carries credentials is never written, in either
// encoding.
TEST(BodyTrace, WholeBodiesAndNoCredentials) {
  const int before = base::Verbosity();
  base::SetVerbosity(8);
  base::testing::LogCapture log;
  const std::string long_pod = R"({"kind":"Pod","metadata":{"name":")" + std::string(3000, 'p') + "\"}}";
  LogBody("Request Body", long_pod);
  LogBody("Response Body", std::string_view("ab\x01", 3));
  const std::vector<std::string> withheld = {
      R"({"kind":"Secret","data":{"password":"aHVudGVyMg=="}})",
      R"({"apiVersion":"v1","kind" : "SecretList","items":[{"data":{"password":"aHVudGVyMg=="}}]})",
      R"({"kind":"TokenReview","spec":{"token":"hunter2"}})",
      std::string("cvz\0\x0a\x02v1\x12\x06Secret\x1a\x07hunter2", 25),
  };
  for (const std::string& b : withheld) LogBody("Request Body", b);
  base::SetVerbosity(before);

  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Request Body: " + long_pod), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Response Body:\n00000000  61 62 01                                          |ab.|\n"),
            lines.end())
      << ::testing::PrintToString(lines);
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(l.find("aHVudGVyMg"), std::string::npos) << l;
  }
  for (const std::string& b : withheld) {
    const std::string masked = "Request Body: <" + std::to_string(b.size()) + " bytes withheld: credentials>";
    EXPECT_NE(std::find(lines.begin(), lines.end(), masked), lines.end()) << masked;
  }
}

TEST(Config, ServerURLRules) {
  struct Case {
    std::string host;
    bool tls;
    std::string want;  // url text, or the error
  };
  std::vector<Case> cases = {
      {"127.0.0.1:8080", false, "http://127.0.0.1:8080/apis/g/v1"},
      {"127.0.0.1:8080", true, "https://127.0.0.1:8080/apis/g/v1"},
      {"", false, "http://localhost/apis/g/v1"},
      {"127.0.0.1:8080/prefix", false, "error: host must be a URL or a host:port pair: \"127.0.0.1:8080/prefix\""},
      {"https://127.0.0.1:8080/prefix", false, "https://127.0.0.1:8080/prefix/apis/g/v1"},
  };
  for (auto& tc : cases) {
    Config c = BaseConfig(tc.host);
    if (tc.tls) c.CAFile = "/ca.pem";
    auto u = DefaultServerUrlFor(c);
    std::string got = u.ok() ? u->url.String() + u->versioned_api_path.substr(0) : "error: " + u.status().message();
    if (u.ok()) got = u->url.scheme + "://" + u->url.host + JoinPath({"/", u->url.path, u->versioned_api_path});
    EXPECT_EQ(got, tc.want) << tc.host;
  }
  EXPECT_FALSE(IsConfigTransportTLS(BaseConfig("127.0.0.1:1/x")));
}

TEST(Config, Refusals) {
  Config no_gv = BaseConfig("127.0.0.1:1");
  no_gv.GroupVersion.reset();
  EXPECT_EQ(RESTClientFor(no_gv).status().message(), "GroupVersion is required when initializing a RESTClient");
  EXPECT_TRUE(UnversionedRESTClientFor(no_gv).ok());  // no group version needed there
  Config no_ns = BaseConfig("127.0.0.1:1");
  no_ns.NegotiatedSerializer.reset();
  EXPECT_EQ(RESTClientFor(no_ns).status().message(),
            "NegotiatedSerializer is required when initializing a RESTClient");
  EXPECT_EQ(UnversionedRESTClientFor(no_ns).status().message(),
            "NeogitatedSerializer is required when initializing a RESTClient");
  // A bucket with a rate but no capacity never fills.
  Config burst = BaseConfig("127.0.0.1:1");
  burst.QPS = 5;
  burst.Burst = -1;
  EXPECT_FALSE(RESTClientFor(burst).ok());
  burst.Burst = 0;
  EXPECT_FALSE(UnversionedRESTClientFor(burst).ok());
  EXPECT_TRUE(RESTClientFor(burst).ok());  // burst 0 becomes 10 here
  Config ct = BaseConfig("127.0.0.1:1");
  ct.ContentType = "application/x-nothing";
  EXPECT_EQ(RESTClientFor(ct).status().message(), "no serializers registered for application/x-nothing");
  ct.ContentType = "application/json; charset=utf-8";
  EXPECT_TRUE(RESTClientFor(ct).ok());
  // Credentials never travel in the clear to another host.
  Config creds = BaseConfig("http://10.1.2.3:8080");
  creds.BearerToken = "secret-token";
  auto r = RESTClientFor(creds);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().find("secret-token"), std::string::npos);
  EXPECT_NE(r.status().message().find("refusing to send credentials over plain http"), std::string::npos);
  // A user and password in the URL go out as basic authentication.
  auto in_url = RESTClientFor(BaseConfig("http://u:secret-pw@10.1.2.3:8080"));
  ASSERT_FALSE(in_url.ok());
  EXPECT_EQ(in_url.status().message().find("secret-pw"), std::string::npos) << in_url.status().message();
  EXPECT_TRUE(RESTClientFor(BaseConfig("http://u:pw@127.0.0.1:8080")).ok());
  Config q = BaseConfig("127.0.0.1:1");
  auto c = *RESTClientFor(q);
  ASSERT_NE(c->GetRateLimiter(), nullptr);
  EXPECT_FLOAT_EQ(c->GetRateLimiter()->QPS(), 5);
  q.QPS = -1;
  EXPECT_EQ((*RESTClientFor(q))->GetRateLimiter(), nullptr);
}

TEST(Do, RetriesOn429WithRetryAfterThenDecodes) {
  base::clock::FakeClock clock;
  Scripted s(
      [](int n, const auto&) {
        if (n < 3) return Answer(429, "", "", "2");
        return Answer(200, R"({"apiVersion":"g/v1","kind":"Box","name":"b","size":7})");
      },
      &clock);
  Config cfg = BaseConfig(s.server.Url(""));
  cfg.Clock = &clock;
  auto c = *RESTClientFor(cfg);
  auto res = RunStepping(clock, 1s, [&] { return c->Post().Resource("boxes").Body(std::string("payload")).Do(); });
  auto [obj, err] = res.Get();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(obj->As<Box>(), nullptr);
  EXPECT_EQ(obj->As<Box>()->Size, 7);
  ASSERT_EQ(s.count(), 4u);
  for (int i = 1; i < 4; i++) EXPECT_EQ(s.times[i] - s.times[i - 1], 2s) << i;
  // The body went out whole on every send.
  for (const auto& b : s.bodies) EXPECT_EQ(b, "payload");
}

TEST(Do, GivesUpAfterTenSends) {
  base::clock::FakeClock clock;
  Scripted s([](int, const auto&) { return Answer(503, "busy", "text/plain", "1"); }, &clock);
  Config cfg = BaseConfig(s.server.Url(""));
  cfg.Clock = &clock;
  auto c = *RESTClientFor(cfg);
  auto res = RunStepping(clock, 1s, [&] { return c->Get().Resource("boxes").Name("b").Do(); });
  EXPECT_EQ(s.count(), 10u);
  EXPECT_EQ(s.times.back() - s.times.front(), 9s);
  Error err = res.error();
  const auto* se = apierrors::AsStatusError(err);
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->ErrStatus.Reason, "InternalError");
  EXPECT_EQ(se->ErrStatus.Code, 503);
  ASSERT_TRUE(se->ErrStatus.Details);
  EXPECT_EQ(se->ErrStatus.Details->RetryAfterSeconds, 1);
}

// A limiter whose every permit costs a set time on a fake clock.
class SlowLimiter final : public util::flowcontrol::RateLimiter {
 public:
  SlowLimiter(base::clock::FakeClock* clock, Duration cost) : clock_(clock), cost_(cost) {}
  void Accept() override { clock_->Step(cost_); }
  float QPS() const override { return 1; }
  double Saturation() override { return 0; }
  void Stop() override {}
  bool TryAccept() override { return true; }
  Duration Reserve() override { return cost_; }

 private:
  base::clock::FakeClock* clock_;
  Duration cost_;
};

// A throttle wait over 50 ms is noted at verbosity 4, one of 50 ms is not.
TEST(Do, LongThrottleWaitsAreLogged) {
  const int before = base::Verbosity();
  base::SetVerbosity(4);
  Scripted s([](int, const auto&) { return Answer(200, "{}"); });
  for (auto [wait, logged] : {std::pair<Duration, bool>{60ms, true}, {50ms, false}}) {
    base::clock::FakeClock clock;
    Config cfg = BaseConfig(s.server.Url(""));
    cfg.Clock = &clock;
    cfg.RateLimiter = std::make_shared<SlowLimiter>(&clock, wait);
    auto c = *RESTClientFor(cfg);
    base::testing::LogCapture log;
    (void)c->Get().Resource("boxes").Do();
    const std::string want = fmt::format("Throttling request took {}ms, request: GET:{}/apis/g/v1/boxes",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(),
                                         s.server.Url(""));
    EXPECT_EQ(log.Has(want), logged) << want;
  }
  base::SetVerbosity(before);
}

TEST(Do, NoRetryWithoutAnIntegerRetryAfter) {
  for (std::string ra : {"", "Wed, 21 Oct 2015 07:28:00 GMT", "+-1", "+"}) {
    Scripted s([&](int, const auto&) { return Answer(503, "", "", ra); });
    auto c = *RESTClientFor(BaseConfig(s.server.Url("")));
    (void)c->Get().Resource("boxes").Do();
    EXPECT_EQ(s.count(), 1u) << ra;
  }
}

// A server may ask for any number of seconds: one past the range of a
// duration is waited as the longest wait a clock can hold, not wrapped.
TEST(Do, ARetryAfterPastTheDurationRangeIsTheLongestWait) {
  base::clock::FakeClock clock;
  Scripted s(
      [](int n, const auto&) {
        if (n == 0) return Answer(503, "", "", "9223372036854775807");
        return Answer(200, R"({"apiVersion":"g/v1","kind":"Box","name":"b"})");
      },
      &clock);
  Config cfg = BaseConfig(s.server.Url(""));
  cfg.Clock = &clock;
  auto c = *RESTClientFor(cfg);
  auto res = RunStepping(clock, std::chrono::hours(24 * 365), [&] { return c->Get().Resource("boxes").Do(); });
  ASSERT_FALSE(res.error()) << res.error().Text();
  ASSERT_EQ(s.count(), 2u);
  EXPECT_GT(s.times[1] - s.times[0], std::chrono::hours(24 * 365 * 50));
}

class ResetOnce final : public HTTPClient {
 public:
  explicit ResetOnce(std::shared_ptr<HTTPClient> inner) : inner_(std::move(inner)) {}
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    if (calls_++ == 0) return base::Status(kErrConnectionReset);
    return inner_->Do(req);
  }
  std::atomic<int> calls_{0};

 private:
  std::shared_ptr<HTTPClient> inner_;
};

TEST(Do, ResetReadIsRetriedAfterASecondAndWritesAreNot) {
  base::clock::FakeClock clock;
  Scripted s([](int, const auto&) { return Answer(200, R"({"apiVersion":"g/v1","kind":"Box","name":"b"})"); });
  for (std::string verb : {"GET", "PUT"}) {
    auto reset = std::make_shared<ResetOnce>(DefaultHTTPClient());
    Config cfg = BaseConfig(s.server.Url(""));
    cfg.Clock = &clock;
    cfg.Transport = reset;
    auto c = *RESTClientFor(cfg);
    auto t0 = clock.Now();
    auto res = RunStepping(clock, 1s, [&] { return c->Verb(verb).Resource("boxes").Do(); });
    if (verb == "GET") {
      EXPECT_FALSE(res.error()) << res.error().Text();
      EXPECT_EQ(reset->calls_, 2);
      EXPECT_EQ(clock.Now() - t0, 1s);
    } else {
      EXPECT_TRUE(res.error());
      EXPECT_EQ(reset->calls_, 1);
    }
  }
}

// The HTTP/1.1 client's own reset (a server that resets the first
// connection, then answers): a GET is tried again after a second.
TEST(Do, AResetOverHTTP1IsRetriedForReads) {
  int lfd = *base::http::Listen("127.0.0.1:0");
  const std::string addr = base::http::LocalAddress(lfd);
  std::atomic<int> accepted{0};
  std::thread server([lfd, &accepted] {
    for (int i = 0; i < 2; ++i) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted;
      if (i == 0) {
        base::http::testing::ReadHeadThenClose(fd, /*reset=*/true);
        continue;
      }
      base::http::testing::ReadHead(fd);
      const std::string body = R"({"apiVersion":"g/v1","kind":"Box","name":"b"})";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(fd, answer.data(), answer.size());
      ::close(fd);
    }
  });
  base::clock::FakeClock clock;
  Config cfg = BaseConfig("http://" + addr);
  cfg.Clock = &clock;
  auto c = *RESTClientFor(cfg);
  auto t0 = clock.Now();
  auto res = RunStepping(clock, 1s, [&] { return c->Verb("GET").Resource("boxes").Do(); });
  server.join();
  ::close(lfd);
  EXPECT_FALSE(res.error()) << res.error().Text();
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(clock.Now() - t0, 1s);
}

// Answers through `inner` on a task of `pool`, as a request to the process's
// own server is answered on that server's threads.
class AnsweredOnPool final : public HTTPClient {
 public:
  AnsweredOnPool(base::WorkerPool& pool, std::shared_ptr<HTTPClient> inner) : pool_(pool), inner_(std::move(inner)) {}
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    struct Call {
      base::Notification done;
      base::Result<HTTPResponse> out = base::Status(base::DeadlineExceeded("no thread answered"));
    };
    auto call = std::make_shared<Call>();
    if (!pool_.TrySubmit([call, req, inner = inner_] {
          call->out = inner->Do(req);
          call->done.Notify();
        })) {
      return base::Status(base::Unavailable("the pool refused"));
    }
    if (!call->done.WaitFor(30s)) return base::Status(base::DeadlineExceeded("no thread answered within 30 s"));
    return std::move(call->out);
  }

 private:
  base::WorkerPool& pool_;
  std::shared_ptr<HTTPClient> inner_;
};

// A request made on a pool's thread whose answer needs a task of the same
// pool waits in a Blocking: at a bound of one it is answered, where it
// would otherwise wait for a thread it holds.
TEST(Do, ARequestFromAPoolsTaskLeavesTheBudgetWhileItWaits) {
  Scripted s([](int, const auto&) { return Answer(200, R"({"apiVersion":"g/v1","kind":"Box","name":"b"})"); });
  base::WorkerPool pool({.keep = 1, .max_threads = 1, .max_queue = 8});
  Config cfg = BaseConfig(s.server.Url(""));
  cfg.Transport = std::make_shared<AnsweredOnPool>(pool, DefaultHTTPClient());
  auto c = *RESTClientFor(cfg);
  base::Notification done;
  Result res;
  ASSERT_TRUE(pool.TrySubmit([&] {
    res = c->Get().Resource("boxes").Name("b").Do();
    done.Notify();
  }));
  ASSERT_TRUE(done.WaitFor(60s));
  EXPECT_FALSE(res.error()) << res.error().Text();
  pool.Stop();
}

TEST(Do, ThrottledByTheClientsBucket) {
  base::clock::FakeClock clock;
  Scripted s([](int, const auto&) { return Answer(200, "{}"); }, &clock);
  Config cfg = BaseConfig(s.server.Url(""));
  cfg.Clock = &clock;
  cfg.QPS = 1;
  cfg.Burst = 2;
  auto c = *RESTClientFor(cfg);
  auto t0 = clock.Now();
  auto n = RunStepping(clock, 100ms, [&] {
    for (int i = 0; i < 4; i++) (void)c->Get().Resource("boxes").DoRaw();
    return 4;
  });
  EXPECT_EQ(n, 4);
  ASSERT_EQ(s.count(), 4u);
  // Two from the burst at once, then one a second.
  EXPECT_EQ(s.times[1] - t0, 0s);
  EXPECT_EQ(s.times[2] - t0, 1s);
  EXPECT_EQ(s.times[3] - t0, 2s);
}

TEST(Do, TimeOutCoversEveryTransport) {
  base::clock::FakeClock clock;
  // The server answers only once the client has hung up.
  Scripted s([&](int, const base::http::ServerRequest& r) {
    base::http::testing::WaitUntilGone(r);
    return Answer(200, "{}");
  });
  for (bool custom : {false, true}) {
    Config cfg = BaseConfig(s.server.Url(""));
    cfg.Clock = &clock;
    cfg.Timeout = 5s;
    if (custom) cfg.Transport = NewHTTPClient({});
    auto c = *RESTClientFor(cfg);
    auto res = RunStepping(clock, 5s, [&] { return c->Get().Resource("boxes").Do(); });
    Error err = res.error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.ToStatus().code(), base::Code::kDeadlineExceeded) << err.Text();
  }
}

TEST(Results, StatusErrorsFromAnswers) {
  Scripted s([](int, const base::http::ServerRequest& r) {
    std::string t(r.msg.target());
    if (t.ends_with("/missing")) return Answer(404, "", "");
    if (t.ends_with("/conflict")) return Answer(409, "", "");
    if (t.ends_with("/status")) {
      return Answer(500, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404,"message":"box gone"})");
    }
    if (t.ends_with("/garbage")) return Answer(500, "{not json");
    if (t.ends_with("/text")) return Answer(500, std::string(3000, 'x'), "text/plain");
    if (t.ends_with("/busy")) return Answer(429, "", "", "5");
    if (t.ends_with("/created")) return Answer(201, R"({"apiVersion":"g/v1","kind":"Box","name":"n"})");
    if (t.ends_with("/empty")) return Answer(200, "");
    if (t.ends_with("/ok-status")) return Answer(200, R"({"kind":"Status","apiVersion":"v1","status":"Success"})");
    if (t.ends_with("/odd")) return Answer(200, "raw", "application/x-odd");
    return Answer(200, "{}");
  });
  auto c = *RESTClientFor(BaseConfig(s.server.Url("")));
  auto status_of = [](const Error& e) -> metav1::Status {
    const auto* se = apierrors::AsStatusError(e);
    return se ? se->ErrStatus : metav1::Status{};
  };
  auto missing = status_of(c->Get().Resource("pods").Name("missing").Do().error());
  EXPECT_EQ(missing.Reason, "NotFound");
  EXPECT_EQ(missing.Code, 404);
  EXPECT_EQ(missing.Message, "the server could not find the requested resource (get pods.g missing)");
  ASSERT_TRUE(missing.Details);
  ASSERT_EQ(missing.Details->Causes.size(), 1u);
  EXPECT_EQ(missing.Details->Causes[0].Type, "UnexpectedServerResponse");
  EXPECT_EQ(status_of(c->Post().Resource("pods").Suffix({"conflict"}).Do().error()).Reason, "AlreadyExists");
  EXPECT_EQ(status_of(c->Put().Resource("pods").Name("conflict").Do().error()).Reason, "Conflict");
  auto from_body = status_of(c->Get().Resource("pods").Name("status").Do().error());
  EXPECT_EQ(from_body.Reason, "NotFound");
  EXPECT_EQ(from_body.Message, "box gone");
  EXPECT_EQ(status_of(c->Get().Resource("pods").Name("garbage").Do().error()).Reason, "InternalError");
  auto text = status_of(c->Get().Resource("pods").Name("text").Do().error());
  EXPECT_NE(text.Message.find(std::string(2048, 'x')), std::string::npos);
  EXPECT_EQ(text.Message.find(std::string(2049, 'x')), std::string::npos);
  base::clock::FakeClock clock;
  Config with_clock = BaseConfig(s.server.Url(""));
  with_clock.Clock = &clock;
  auto cc = *RESTClientFor(with_clock);
  auto busy = status_of(RunStepping(clock, 1s, [&] { return cc->Get().Resource("pods").Name("busy").Do(); }).error());
  EXPECT_EQ(busy.Reason, "Timeout");
  ASSERT_TRUE(busy.Details);
  EXPECT_EQ(busy.Details->RetryAfterSeconds, 5);
  Result created = c->Post().Resource("pods").Suffix({"created"}).Do();
  EXPECT_TRUE(created.WasCreated());
  EXPECT_FALSE(c->Get().Resource("pods").Do().WasCreated());
  EXPECT_EQ(c->Get().Resource("pods").Name("empty").Do().Into(runtime::MakeObject(Box{})).Text(), "0-length response");
  auto [ok_status, ok_err] = c->Get().Resource("pods").Name("ok-status").Do().Get();
  EXPECT_FALSE(ok_err) << ok_err.Text();
  ASSERT_NE(ok_status, nullptr);
  EXPECT_NE(ok_status->As<metav1::Status>(), nullptr);
  Result odd = c->Get().Resource("pods").Name("odd").Do();
  EXPECT_EQ(odd.Raw().first, "raw");
  EXPECT_EQ(odd.Get().second.Text(), "serializer for application/x-odd doesn't exist");
  // DoRaw: the bytes, and the error for a non-success code.
  auto [raw, raw_err] = c->Get().Resource("pods").Name("text").DoRaw();
  EXPECT_EQ(raw.size(), 3000u);
  EXPECT_TRUE(raw_err);
}

TEST(Stream, OpenBodyOrStatusError) {
  Scripted s([](int, const base::http::ServerRequest& r) {
    std::string t(r.msg.target());
    if (t.ends_with("/logs")) return Answer(200, "line1\nline2\n", "text/plain");
    if (t.ends_with("/status")) {
      return Answer(404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404,"message":"no pod"})");
    }
    return Answer(404, "", "");
  });
  auto c = *RESTClientFor(BaseConfig(s.server.Url("")));
  auto [body, err] = c->Get().Resource("pods").Name("p").SubResource({"logs"}).Stream();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*ReadAll(*body), "line1\nline2\n");
  auto [_, st] = c->Get().Resource("pods").Name("status").Stream();
  EXPECT_EQ(apierrors::AsStatusError(st)->ErrStatus.Message, "no pod");
  auto [__, generic] = c->Get().Resource("pods").Name("x").Stream();
  EXPECT_TRUE(apierrors::IsNotFound(generic));
}

TEST(Stream, SendsNoBody) {
  Scripted s([](int, const base::http::ServerRequest& r) {
    return Answer(200, std::to_string(r.msg.body().size()), "text/plain");
  });
  auto c = *RESTClientFor(BaseConfig(s.server.Url("")));
  auto [body, err] = c->Post().Resource("pods").Body(std::string("payload")).Stream();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*ReadAll(*body), "0");
}

TEST(Watch, DecodesEventsUntilTheStreamEnds) {
  Scripted s([](int, const base::http::ServerRequest& r) {
    std::string t(r.msg.target());
    if (t.find("gone") != std::string::npos) return Answer(410, "", "");
    if (t.find("untyped") != std::string::npos) {
      // The decoder reuses its event record: a member left out must not
      // keep the value of the event before.
      return Answer(200,
                    R"({"type":"MODIFIED","object":{"apiVersion":"g/v1","kind":"Box","name":"a"}})"
                    "\n"
                    R"({"object":{"apiVersion":"g/v1","kind":"Box","name":"b"}})");
    }
    return Answer(200,
                  R"({"type":"ADDED","object":{"apiVersion":"g/v1","kind":"Box","name":"a"}})"
                  "\n"
                  R"({"type":"MODIFIED","object":{"apiVersion":"g/v1","kind":"Box","name":"a","size":2}})"
                  "\n"
                  R"({"type":"DELETED","object":{"apiVersion":"g/v1","kind":"Box","name":"a"}})");
  });
  auto c = *RESTClientFor(BaseConfig(s.server.Url("")));
  auto [w, err] = c->Get().Resource("boxes").Param("watch", "true").Watch();
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> types;
  while (auto ev = w->ResultChan().Take()) {
    types.push_back(ev->type);
    if (ev->type != "ERROR") {
      ASSERT_NE(ev->object->As<Box>(), nullptr);
      EXPECT_EQ(ev->object->As<Box>()->Name, "a");
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED"}));
  auto [wu, untyped_err] = c->Get().Resource("boxes").Name("untyped").Watch();
  ASSERT_FALSE(untyped_err) << untyped_err.Text();
  std::vector<std::string> untyped;
  while (auto ev = wu->ResultChan().Take()) untyped.push_back(ev->type);
  ASSERT_FALSE(untyped.empty());
  EXPECT_EQ(untyped[0], "MODIFIED");
  EXPECT_TRUE(untyped.size() == 1 || (untyped.size() == 2 && untyped[1] == "ERROR")) << untyped.size();
  auto [w2, gone] = c->Get().Resource("boxes").Name("gone").Watch();
  EXPECT_EQ(w2, nullptr);
  EXPECT_EQ(apierrors::AsStatusError(gone)->ErrStatus.Code, 410);
}

// Each bad frame ends its watch with one error event naming the fault,
// after the events before it; an ERROR event carries the server's Status.
TEST(Watch, BadFramesEndTheWatchAfterWhatCameBefore) {
  constexpr const char* kAdded = R"({"type":"ADDED","object":{"apiVersion":"g/v1","kind":"Box","name":"a"}})";
  struct Case {
    std::string name;
    std::string frame;
    std::string want;  // in the error event's message; "" for a server Status
  };
  const std::vector<Case> cases = {
      {"lower", R"({"type":"added","object":{"apiVersion":"g/v1","kind":"Box","name":"b"}})",
       "got invalid watch event type"},
      {"other", R"({"type":"BOOKMARK","object":{"apiVersion":"g/v1","kind":"Box","name":"b"}})",
       "got invalid watch event type"},
      {"undecodable", R"({"type":"ADDED","object":{"apiVersion":"g/v9","kind":"Nope"}})", "unable to decode watch event"},
      {"status", R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Expired","code":410,"message":"too old"}})",
       ""},
      // Past the stream's limit of 1 MiB for one frame.
      {"oversized",
       R"({"type":"ADDED","object":{"apiVersion":"g/v1","kind":"Box","name":")" + std::string((1 << 20) + 16, 'x') +
           R"("}})",
       "object to decode was longer than maximum allowed size"},
  };
  for (const auto& tc : cases) {
    Scripted s([&](int, const base::http::ServerRequest&) { return Answer(200, std::string(kAdded) + "\n" + tc.frame); });
    auto c = *RESTClientFor(BaseConfig(s.server.Url("")));
    auto [w, err] = c->Get().Resource("boxes").Param("watch", "true").Watch();
    ASSERT_FALSE(err) << err.Text();
    std::vector<machinery::watch::Event> events;
    while (auto ev = w->ResultChan().Take()) events.push_back(*ev);
    ASSERT_EQ(events.size(), 2u) << tc.name;
    EXPECT_EQ(events[0].type, "ADDED") << tc.name;
    EXPECT_EQ(events[1].type, "ERROR") << tc.name;
    ASSERT_NE(events[1].object, nullptr) << tc.name;
    const auto* st = events[1].object->As<metav1::Status>();
    ASSERT_NE(st, nullptr) << tc.name;
    if (tc.want.empty()) {
      EXPECT_EQ(st->Reason, "Expired");
      EXPECT_EQ(st->Message, "too old");
    } else {
      EXPECT_NE(st->Message.find(tc.want), std::string::npos) << tc.name << ": " << st->Message;
    }
  }
}

// The codes at the edges of success, for each way of running a request.
TEST(Answers, EdgesOfSuccessPerExecution) {
  constexpr const char* kExpired =
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Expired","code":410,"message":"too old"})";
  Scripted s([&](int, const base::http::ServerRequest& r) {
    std::string t(r.msg.target());
    if (t.find("/gone") != std::string::npos) return Answer(410, kExpired);
    if (t.find("/nocontent") != std::string::npos) return Answer(204, "", "");
    if (t.find("/partial") != std::string::npos) return Answer(206, "part", "text/plain");
    if (t.find("/multi") != std::string::npos) return Answer(207, "multi", "text/plain");
    if (t.find("/badtype") != std::string::npos) return Answer(200, "{}", "not a media type;;");
    return Answer(200, "{}");
  });
  auto c = *RESTClientFor(BaseConfig(s.server.Url("")));

  // A watch refused with a status body reports the code's generic error:
  // the body is not read for a Status.
  auto [w410, e410] = c->Get().Resource("boxes").Name("gone").Watch();
  EXPECT_EQ(w410, nullptr);
  const auto* se = apierrors::AsStatusError(e410);
  ASSERT_NE(se, nullptr) << e410.Text();
  EXPECT_EQ(se->ErrStatus.Code, 410);
  EXPECT_NE(se->ErrStatus.Reason, "Expired");
  EXPECT_EQ(se->ErrStatus.Message.find("too old"), std::string::npos) << se->ErrStatus.Message;
  // A success other than 200 opens no watch.
  const std::string url = s.server.Url("") + "/apis/g/v1/boxes/nocontent";
  auto [w204, e204] = c->Get().Resource("boxes").Name("nocontent").Watch();
  EXPECT_EQ(w204, nullptr);
  EXPECT_EQ(e204.Text(), "for request '" + url + "', got status: 204");

  // DoRaw: 206 is still success, 207 is not; the bytes come back either way.
  auto [part, part_err] = c->Get().Resource("boxes").Name("partial").DoRaw();
  EXPECT_EQ(part, "part");
  EXPECT_FALSE(part_err) << part_err.Text();
  auto [multi, multi_err] = c->Get().Resource("boxes").Name("multi").DoRaw();
  EXPECT_EQ(multi, "multi");
  EXPECT_TRUE(multi_err);

  // A content type that does not parse is an internal error, even on 200.
  Error bad_err = c->Get().Resource("boxes").Name("badtype").Do().error();
  const auto* bad = apierrors::AsStatusError(bad_err);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->ErrStatus.Reason, "InternalError");
}

// A watch whose dial is refused keeps that kind through the client, so the
// reflector retries it at the same version instead of listing again; any
// other failure does not carry it.
TEST(Watch, ARefusedDialKeepsItsKind) {
  // A port bound but not listening refuses, and stays ours for the test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto refused = *RESTClientFor(BaseConfig("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
  auto [w, err] = refused->Get().Resource("boxes").Param("watch", "true").Watch();
  ::close(fd);
  EXPECT_EQ(w, nullptr);
  EXPECT_TRUE(base::Is(err.ToStatus(), base::http::kErrConnectionRefused)) << err.Text();

  Scripted s([](int, const base::http::ServerRequest&) { return Answer(500, "", ""); });
  auto failing = *RESTClientFor(BaseConfig(s.server.Url("")));
  auto [w2, err2] = failing->Get().Resource("boxes").Param("watch", "true").Watch();
  EXPECT_EQ(w2, nullptr);
  ASSERT_TRUE(err2);
  EXPECT_FALSE(base::Is(err2.ToStatus(), base::http::kErrConnectionRefused)) << err2.Text();
}

TEST(Config, InClusterFromAnInjectedRoot) {
  ::unicorv::base::testing::TempDir tmp_root;
  std::string root = tmp_root.path();
  ::unsetenv("CORVANE_SERVICE_PORT");
  ::setenv("CORVANE_SERVICE_HOST", "10.0.0.1", 1);
  EXPECT_FALSE(InClusterConfig(root).ok());
  ::setenv("CORVANE_SERVICE_PORT", "443", 1);
  EXPECT_FALSE(InClusterConfig(root).ok());  // no token file
  std::filesystem::create_directories(root + "/var/run/secrets/corvane.internal/serviceaccount");
  ASSERT_TRUE(base::WriteFileAtomic(root + kServiceAccountTokenFile, "tok\n", 0600).ok());
  auto c = InClusterConfig(root);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->Host, "https://10.0.0.1:443");
  EXPECT_EQ(c->BearerToken, "tok");  // the file's newline is not part of it
  EXPECT_EQ(c->CAFile, "");

  // A CA file is taken only when it holds a certificate; else it is logged
  // and the system's roots apply.
  const std::string ca = root + kServiceAccountCAFile;
  base::testing::LogCapture log;
  ASSERT_TRUE(base::WriteFileAtomic(ca, "not a certificate\n", 0644).ok());
  c = InClusterConfig(root);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->CAFile, "");
  EXPECT_TRUE(log.Has("Expected to load root CA config from " + ca + ", but got err: error reading " + ca +
                      ": could not read any certificates"));
  base::http::testing::TestPki pki;
  ASSERT_TRUE(base::WriteFileAtomic(ca, *base::ReadFile(pki.ca.cert_file), 0644).ok());
  c = InClusterConfig(root);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->CAFile, ca);
}

TEST(Plugins, SecondRegistrationFails) {
  int first = 0;
  ASSERT_TRUE(RegisterAuthProviderPlugin("gcp", [&](auto&&...) -> base::Result<std::shared_ptr<AuthProvider>> {
                first++;
                return base::Unimplemented("test");
              }).ok());
  EXPECT_FALSE(RegisterAuthProviderPlugin("gcp", [](auto&&...) -> base::Result<std::shared_ptr<AuthProvider>> {
                 return base::Unimplemented("second");
               }).ok());
  (void)GetAuthProvider("h", AuthProviderConfig{.Name = "gcp"}, nullptr);
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(GetAuthProvider("h", AuthProviderConfig{.Name = "nope"}, nullptr).ok());
}

// A named credential plug-in wraps the transport outside the caller's own
// wrapper, is made anew for each conversion from the host and its settings,
// and its factory's failure ends the conversion unchanged.
TEST(Plugins, PluginWrapsOutsideTheCallersWrapper) {
  struct Tagger final : HTTPClient {
    Tagger(std::shared_ptr<HTTPClient> inner, std::string tag, std::vector<std::string>* seen)
        : inner(std::move(inner)), tag(std::move(tag)), seen(seen) {}
    base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
      seen->push_back(tag);
      return inner->Do(req);
    }
    std::shared_ptr<HTTPClient> inner;
    std::string tag;
    std::vector<std::string>* seen;
  };
  struct Provider final : AuthProvider {
    explicit Provider(std::vector<std::string>* seen) : seen(seen) {}
    base::Status Login() override { return base::OkStatus(); }
    std::shared_ptr<HTTPClient> WrapTransport(std::shared_ptr<HTTPClient> rt) override {
      return std::make_shared<Tagger>(std::move(rt), "plugin", seen);
    }
    std::vector<std::string>* seen;
  };
  struct Bottom final : HTTPClient {
    base::Result<HTTPResponse> Do(const HTTPRequest&) override { return base::Unavailable("bottom"); }
  };
  std::vector<std::string> seen;
  std::vector<std::pair<std::string, std::string>> made;  // host, the "scope" setting
  ASSERT_TRUE(RegisterAuthProviderPlugin(
                  "wrap-order",
                  [&](const std::string& cluster, const std::map<std::string, std::string>& settings,
                      std::shared_ptr<AuthProviderConfigPersister>) -> base::Result<std::shared_ptr<AuthProvider>> {
                    made.emplace_back(cluster, settings.contains("scope") ? settings.at("scope") : "");
                    if (cluster == "https://refused:1") return base::PermissionDenied("plugin refused");
                    return std::shared_ptr<AuthProvider>(std::make_shared<Provider>(&seen));
                  })
                  .ok());
  Config cfg = BaseConfig("https://box:1");
  cfg.AuthProvider = std::make_shared<AuthProviderConfig>(AuthProviderConfig{.Name = "wrap-order", .Config = {{"scope", "s"}}});
  cfg.WrapTransport = [&](std::shared_ptr<HTTPClient> rt) -> std::shared_ptr<HTTPClient> {
    return std::make_shared<Tagger>(std::move(rt), "caller", &seen);
  };
  for (int i = 0; i < 2; i++) {
    auto t = ToTransportConfig(cfg);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    seen.clear();
    (void)t->WrapTransport(std::make_shared<Bottom>())->Do(HTTPRequest{});
    EXPECT_EQ(seen, (std::vector<std::string>{"plugin", "caller"}));
  }
  EXPECT_EQ(made, (std::vector<std::pair<std::string, std::string>>{{"https://box:1", "s"}, {"https://box:1", "s"}}));
  // Without a wrapper of the caller's, the plug-in's alone.
  cfg.WrapTransport = nullptr;
  seen.clear();
  (void)(*ToTransportConfig(cfg)).WrapTransport(std::make_shared<Bottom>())->Do(HTTPRequest{});
  EXPECT_EQ(seen, (std::vector<std::string>{"plugin"}));
  cfg.Host = "https://refused:1";
  EXPECT_EQ(TransportFor(cfg).status(), base::PermissionDenied("plugin refused"));
}

// The default user agent: program, version before any "-", platform and
// the commit's first seven characters.
TEST(Config, DefaultUserAgent) {
  auto v = pkg::version::Get();
  const std::string want = fmt::format("unicorv_client_rest_test/{} ({}) corvane/{}",
                                       v.GitVersion.substr(0, v.GitVersion.find('-')), v.Platform,
                                       v.GitCommit.empty() ? "unknown" : v.GitCommit.substr(0, 7));
  EXPECT_EQ(DefaultCorvaneUserAgent(), want);
  Config c;
  EXPECT_EQ(AddUserAgent(c, "ctrl").UserAgent, want + "/ctrl");
}

}  // namespace
}  // namespace unicorv::client::rest
