/*
 * Exercises the API server by building real instances from a permissive configuration and checking
 * what they answer. Most tests change a Config, hand it to Build, which completes it and creates
 * the server, and send requests straight into the handler with Get, so no socket is involved. The
 * ServeTest fixture adds certificate files for the tests that listen over TLS. Order matters
 * throughout: checks and hooks are registered first, PrepareRun then fixes the health routes, and
 * RunPostStartHooks or NonBlockingRun starts the hooks, which end when the test's stop source is
 * triggered.
 */
#include "server/server/genericapiserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <filesystem>
#include <future>

#include "base/file.h"
#include "base/http/test_util.h"
#include "base/log.h"
#include "base/metrics/metrics.h"
#include "base/testing/log_capture.h"
#include "base/mutex.h"
#include "client/util/cert/cert.h"
#include "client/util/cert/pem.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/scheme.h"
#include "server/audit/sink.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/authentication/request/anonymous/anonymous.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/authorization/authorizerfactory/builtin.h"
#include "server/server/body_admission.h"
#include "server/endpoints/metrics/metrics.h"
#include "server/storage/hoard/metrics.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

// The factory is given the scheme's address, so both are function statics: the scheme is
// constructed first and destroyed last. Every configuration built here shares this one serializer.
std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> Codecs() {
  static machinery::runtime::Scheme scheme;
  static auto cf = std::make_shared<machinery::runtime::serializer::CodecFactory>(&scheme);
  return cf;
}

// Anyone may do anything: the tests here are about routing and serving.
Config TestConfig() {
  Config c = NewConfig(Codecs());
  // An empty client configuration is enough to get past New, which refuses a null one. Tests that
  // need a loopback token write it into this object.
  c.LoopbackClientConfig = std::make_shared<client::rest::Config>();
  c.Authenticator = authentication::request::anonymous::NewAuthenticator();
  c.Authorizer = authorization::authorizerfactory::NewAlwaysAllowAuthorizer();
  return c;
}

// A null delegate stands for the end of a chain. The configuration is taken by value because
// Complete consumes it, so callers move theirs in and can't read it afterwards; whatever a test
// wants to observe later has to be captured by the configuration's callbacks.
std::shared_ptr<GenericAPIServer> Build(Config c, const std::string& name = "test",
                                        std::shared_ptr<const DelegationTarget> d = nullptr) {
  auto s = New(std::move(c).Complete(), name, d ? d : EmptyDelegate());
  EXPECT_TRUE(s.ok()) << s.status().message();
  return *s;
}

// Runs the whole handler on the calling thread and returns once the response is recorded, so the
// status and body can be checked right away. The 11 is HTTP/1.1 in Beast's numbering.
http::ResponseRecorder Get(GenericAPIServer& s, const std::string& target) {
  auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, target, 11});
  http::ResponseRecorder rec;
  s.Handler().ServeHTTP(*r, rec);
  return rec;
}

TEST(New, RefusesAConfigurationWithoutSerializerOrLoopbackConfig) {
  // This configuration lacks both the serializer and the loopback configuration, since NewConfig
  // sets no loopback one. The message naming the serializer therefore also fixes the order in
  // which New checks the two.
  Config c = NewConfig(nullptr);
  auto s = New(std::move(c).Complete(), "x", EmptyDelegate());
  EXPECT_EQ(s.status().message(), "Genericapiserver.New() called with config.Serializer == nil");
  Config d = NewConfig(Codecs());
  auto t = New(std::move(d).Complete(), "x", EmptyDelegate());
  EXPECT_EQ(t.status().message(), "Genericapiserver.New() called with config.LoopbackClientConfig == nil");
}

TEST(PostStartHooks, RegistrationRules) {
  Config c = TestConfig();
  // A disabled name is dropped at registration: AddPostStartHook reports success, yet the hook
  // isn't registered. The code that adds a hook need not know what the configuration turned off.
  c.DisabledPostStartHooks = {"off"};
  auto s = Build(std::move(c));
  auto ok = [](const PostStartHookContext&) { return base::OkStatus(); };
  EXPECT_EQ(s->AddPostStartHook("", ok).message(), "missing name");
  EXPECT_TRUE(s->AddPostStartHook("off", ok).ok());
  EXPECT_FALSE(s->IsHookRegistered("off"));
  // A null function is treated like a disabled hook, accepted and ignored, whereas an empty name
  // is an error.
  EXPECT_TRUE(s->AddPostStartHook("absent", nullptr).ok());
  EXPECT_FALSE(s->IsHookRegistered("absent"));
  ASSERT_TRUE(s->AddPostStartHook("a", ok).ok());
  EXPECT_EQ(s->AddPostStartHook("a", ok).message(), "unable to add \"a\" because it is already registered");
  // From here on the set of health checks is fixed, so adding one fails, while hooks can still be
  // added until RunPostStartHooks.
  auto prepared = s->PrepareRun();
  EXPECT_EQ(s->AddHealthzChecks({healthz::PingHealthz()}).message(),
            "unable to add because the healthz endpoint has already been created");
  std::stop_source stop;
  // Starting the hooks closes registration. A hook accepted after this point would have nobody to
  // run it, which is why "b" gets an error and not silence.
  s->RunPostStartHooks(stop.get_token());
  EXPECT_EQ(s->AddPostStartHook("b", ok).message(),
            "unable to add \"b\" because PostStartHooks have already been called");
  stop.request_stop();
}

// The OpenAPI document is built once, from the routes in place when it is
// first asked for, and PrepareRun keeps that service.
TEST(PrepareRun, TheOpenAPIServiceIsBuiltOnce) {
  Config c = TestConfig();
  // The counter is shared with the builder by value, because the builder moves into the server
  // with the configuration while the test still needs to read the count.
  auto builds = std::make_shared<int>(0);
  c.OpenAPIDocument = [builds](const webservice::Container&) -> base::Result<std::string> {
    ++*builds;
    return std::string(R"({"swagger":"2.0","info":{"title":"t","version":"v1"},"paths":{}})");
  };
  auto s = Build(std::move(c));
  // Creating the server doesn't build the document. Routes may still be added between New and the
  // first PrepareOpenAPIService, and the builder reads them from the container it is passed.
  EXPECT_EQ(s->OpenAPIDocumentService(), nullptr);
  s->PrepareOpenAPIService();
  auto first = s->OpenAPIDocumentService();
  ASSERT_NE(first, nullptr);
  s->PrepareOpenAPIService();
  auto prepared = s->PrepareRun();
  // Three calls could have built it: two explicit ones and PrepareRun. A count of 1 together with
  // the unchanged pointer shows that the later two kept the first service.
  EXPECT_EQ(*builds, 1);
  EXPECT_EQ(s->OpenAPIDocumentService(), first);
  auto rec = Get(*s, "/swagger.json");
  EXPECT_EQ(rec.status, 200);
  // The served document is indented, hence the space after the colon. The text read through
  // OpenAPISpec below is compact and has none, so the two searches can't be exchanged.
  EXPECT_NE(rec.body.find("\"title\": \"t\""), std::string::npos) << rec.body;
  // A server in front reads it through the chain's contract; the end of a
  // chain has none.
  std::shared_ptr<const DelegationTarget> as_delegate = s;
  EXPECT_NE(as_delegate->OpenAPISpec().find("\"title\":\"t\""), std::string::npos) << as_delegate->OpenAPISpec();
  EXPECT_EQ(EmptyDelegate()->OpenAPISpec(), "");

  // Without a document builder there is no service and no document.
  auto plain = Build(TestConfig());
  auto plain_prepared = plain->PrepareRun();
  EXPECT_EQ(plain->OpenAPIDocumentService(), nullptr);
  EXPECT_EQ(Get(*plain, "/swagger.json").status, 404);
}

TEST(PostStartHooks, HealthzFailsUntilTheHookHasFinished) {
  auto s = Build(TestConfig());
  std::promise<void> release;
  // A shared future lets the hook block until the test releases it. That holds the server in the
  // state between started and ready for as long as the test needs.
  auto released = release.get_future().share();
  std::promise<void> finished;
  ASSERT_TRUE(s->AddPostStartHook("slow", [&](const PostStartHookContext&) {
                 released.wait();
                 return base::OkStatus();
               }).ok());
  s->PrepareRun();
  // The hook hasn't even been started here. PrepareRun has already installed its check, so the
  // server reports itself unhealthy from the first moment it can answer.
  auto before = Get(*s, "/healthz");
  EXPECT_EQ(before.status, 500);
  EXPECT_NE(before.body.find("[-]poststarthook/slow failed: reason withheld\n"), std::string::npos) << before.body;
  // The combined endpoint withholds the reason of a failed check, while the path of the single
  // check spells it out. The same state thus shows as "reason withheld" above and "not finished"
  // here.
  EXPECT_EQ(Get(*s, "/healthz/poststarthook/slow").body, "internal server error: not finished\n");
  std::stop_source stop;
  s->RunPostStartHooks(stop.get_token());
  release.set_value();
  // The hook runs on its own thread; /healthz turns ok once it is done.
  while (Get(*s, "/healthz").body != "ok") std::this_thread::yield();
  EXPECT_EQ(Get(*s, "/healthz/poststarthook/slow").body, "ok");
  stop.request_stop();
}

// Between PrepareRun and RunPostStartHooks the health routes are closed: a
// hook registered then still runs, but has no check to wait for.
TEST(PostStartHooks, AHookAddedAfterPrepareRunRunsWithoutACheck) {
  auto s = Build(TestConfig());
  s->PrepareRun();
  std::promise<void> ran;
  ASSERT_TRUE(s->AddPostStartHook("late", [&](const PostStartHookContext&) {
                 ran.set_value();
                 return base::OkStatus();
               }).ok());
  EXPECT_TRUE(s->IsHookRegistered("late"));
  // The verbose form lists the checks by name, so the missing name shows that the hook has no
  // check at all, not merely one that passes.
  auto verbose = Get(*s, "/healthz?verbose");
  EXPECT_EQ(verbose.status, 200);
  EXPECT_EQ(verbose.body.find("poststarthook/late"), std::string::npos) << verbose.body;
  EXPECT_EQ(Get(*s, "/healthz/poststarthook/late").status, 404);
  std::stop_source stop;
  s->RunPostStartHooks(stop.get_token());
  // With no health check to poll, this promise is the only sign that the hook ran.
  ran.get_future().wait();
  stop.request_stop();
}

// Without a failure handler in the configuration, a hook's error is fatal.
TEST(PostStartHooksDeathTest, AFailingHookEndsTheProcessNamingIt) {
  base::InitLogging();  // the fatal line on standard error, where the check reads it
  // The statement runs in a child process, so the fatal exit doesn't take the test program down.
  // The server is built inside it, which puts the hook's thread in that same child.
  EXPECT_EXIT(
      {
        auto s = Build(TestConfig());
        (void)s->AddPostStartHook("broken", [](const PostStartHookContext&) { return base::Unavailable("no store"); });
        s->PrepareRun();
        std::stop_source stop;
        s->RunPostStartHooks(stop.get_token());
        std::promise<void> never;  // the hook's thread ends the process
        never.get_future().wait();
      },
      ::testing::ExitedWithCode(255), "PostStartHook \"broken\" failed: no store");
}

// A failed hook ends the process unless the server is stopping or the
// configuration takes the failure; either way its check never passes. A hook
// that throws has failed too: it did not finish its work.
TEST(PostStartHooks, FailureAfterTheStopOrWithAHandlerLeavesTheProcessRunning) {
  Config c = TestConfig();
  // Hooks fail on their own threads, so the handler records failures under this lock and signals
  // the test. The three objects are declared before the server and so are destroyed after it.
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> told;
  c.OnPostStartHookFailure = [&](const std::string& hook, const base::Status& err) {
    base::MutexLock l(mu);
    told.push_back(hook + ": " + std::string(err.message()));
    cv.NotifyAll();
  };
  auto s = Build(std::move(c));
  std::promise<void> stopped;
  auto stopped_future = stopped.get_future().share();
  std::promise<void> late_done;
  // The three hooks cover the ways to fail: returning an error, throwing, and returning an error
  // only after the stop. The first two must reach the handler, the third must not.
  ASSERT_TRUE(s->AddPostStartHook("fails", [](const PostStartHookContext&) {
                 return base::Unavailable("no store");
               }).ok());
  ASSERT_TRUE(s->AddPostStartHook("throws", [](const PostStartHookContext&) -> base::Status {
                 throw std::runtime_error("hook broke");
               }).ok());
  ASSERT_TRUE(s->AddPostStartHook("late", [&](const PostStartHookContext&) {
                 stopped_future.wait();
                 late_done.set_value();
                 return base::Unavailable("cut short");
               }).ok());
  s->PrepareRun();
  std::stop_source stop;
  s->RunPostStartHooks(stop.get_token());
  {
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.WaitFor(l, std::chrono::seconds(30), [&] { return told.size() >= 2; }));
    // The hooks run concurrently and may report in either order, so the list is sorted before it
    // is compared. A thrown exception arrives as "panic: " followed by its text.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"fails: no store", "throws: panic: hook broke"}));
  }
  // The stop has to come before the release. Released first, the "late" hook could return its
  // error while the server was still running, and that would count as a real failure.
  stop.request_stop();
  stopped.set_value();
  late_done.get_future().wait();
  // The handler takes the failure but doesn't turn it into success: both checks still say "not
  // finished", so a server that survives a failed hook stays unhealthy.
  for (const char* hook : {"fails", "throws"}) {
    EXPECT_EQ(Get(*s, std::string("/healthz/poststarthook/") + hook).body, "internal server error: not finished\n")
        << hook;
  }
  base::MutexLock l(mu);
  EXPECT_EQ(told.size(), 2u);  // the hook cut short by the stop is no failure
}

TEST(Delegation, UnknownPathsTravelInwardAndTheIndexListsEveryServer) {
  std::atomic<int> chain_runs{0};
  // Wraps the default filter chain so that each pass through any server's chain is counted. The
  // same counter goes into all three servers, which is how a request filtered more than once would
  // show.
  auto counting = [&](Config c) {
    c.BuildHandlerChain = [&chain_runs](http::Handler director, const Config& cfg) {
      auto inner = DefaultBuildHandlerChain(std::move(director), cfg);
      return http::Handler([&chain_runs, inner](http::ServerRequest& r, http::ResponseWriter& w) {
        ++chain_runs;
        inner(r, w);
      });
    };
    return c;
  };
  auto inner = Build(counting(TestConfig()), "inner");
  // Registers the path outside the REST container, on the plain multiplexer. Each of the two inner
  // servers gets a path of its own, so that a body or an index entry can be traced to the server
  // it came from.
  inner->Handler().NonRESTMux().Handle("/inner-only", [](http::ServerRequest&, http::ResponseWriter& w) {
    (void)w.Send(http::PlainError(200, "inner"));
  });
  auto middle = Build(counting(TestConfig()), "middle", inner);
  middle->Handler().NonRESTMux().Handle("/middle-only", [](http::ServerRequest&, http::ResponseWriter& w) {
    (void)w.Send(http::PlainError(200, "middle"));
  });
  Config oc = counting(TestConfig());
  oc.EnableMetrics = true;
  auto outer = Build(std::move(oc), "outer", middle);
  inner->PrepareRun();
  middle->PrepareRun();
  outer->PrepareRun();

  auto r = Get(*outer, "/inner-only");
  // The request is unknown to the outer and middle servers and falls through to the inner one.
  // PlainError ends its text with a newline, hence "inner\n".
  EXPECT_EQ(r.body, "inner\n");
  EXPECT_EQ(chain_runs, 1);  // the filter chain ran once, in the outermost server

  auto missing = Get(*outer, "/nothing");
  EXPECT_EQ(missing.status, 404);
  // A path nobody knows is answered by the innermost server, so the listing in the 404 holds that
  // server's paths and not those of the middle one it passed through.
  EXPECT_NE(missing.body.find("\"/inner-only\""), std::string::npos) << missing.body;
  EXPECT_EQ(missing.body.find("\"/middle-only\""), std::string::npos) << missing.body;

  // The index at "/" is answered by the outermost server and covers the whole chain: a path from
  // the inner server, one from the middle, and "/metrics", which is enabled on the outer server
  // alone.
  auto index = Get(*outer, "/");
  EXPECT_EQ(index.status, 200);
  for (auto p : {"/inner-only", "/middle-only", "/metrics", "/healthz"}) {
    EXPECT_NE(index.body.find(std::string("\"") + p + "\""), std::string::npos) << p << index.body;
  }
}

// DELETE /metrics clears the server's request and storage metrics, not
// the counters of the process's other components.
TEST(Metrics, ResetClearsRequestAndStorageMetricsOnly) {
  // Stands for a component that merely shares the process-wide registry. The initialiser registers
  // it once, and its value must survive the reset below.
  static auto other = [] {
    auto c = base::metrics::NewCounter({.Name = "genericserver_test_other_total", .Help = "Another component's."});
    base::metrics::DefaultRegistry().MustRegister(c);
    return c;
  }();
  endpoints::metrics::Register();
  storage::hoard::metrics::Register();
  other->Add(5);
  // Creates a request series labelled with the resource "pods", whose presence and later absence
  // in the exposition text show whether the reset worked. The cache hit recorded next does the
  // same for the storage metrics.
  endpoints::metrics::Monitor("GET", "pods", "", "curl", "application/json", 200, base::clock::SteadyTime(),
                              base::clock::RealClock::Get());
  storage::hoard::metrics::ObserveCacheHit();
  // Without a value above zero here, the comparison with 0 after the reset would pass even if
  // nothing had been cleared.
  ASSERT_GT(storage::hoard::metrics::CacheHits(), 0);

  Config c = TestConfig();
  c.EnableMetrics = true;
  c.EnableProfiling = true;
  auto s = Build(std::move(c));
  auto before = Get(*s, "/metrics").body;
  ASSERT_NE(before.find("resource=\"pods\""), std::string::npos) << before;

  // Get sends only GET requests, so the DELETE is put together by hand and passed to the same
  // handler.
  auto r = http::MakeServerRequest(http::Request{http::bh::verb::delete_, "/metrics", 11});
  http::ResponseRecorder del;
  s->Handler().ServeHTTP(*r, del);
  EXPECT_EQ(del.body, "metrics reset\n");
  auto after = Get(*s, "/metrics").body;
  EXPECT_EQ(after.find("resource=\"pods\""), std::string::npos) << after;
  EXPECT_EQ(storage::hoard::metrics::CacheHits(), 0);
  EXPECT_NE(after.find("genericserver_test_other_total 5"), std::string::npos) << after;
}

TEST(Delegation, DelegateChecksJoinUnlessTheNameIsConfiguredAndHooksAreShared) {
  auto inner = Build(TestConfig(), "inner");
  // The inner "ping" always fails, and its name is also one the outer server has from its
  // configuration. The outer server keeps its own and takes over "disk" from the delegate.
  ASSERT_TRUE(inner->AddHealthzChecks({healthz::NamedCheck("ping", [](const http::ServerRequest&) {
                                         return base::Unavailable("shadowed");
                                       }),
                                       healthz::NamedCheck("disk", [](const http::ServerRequest&) {
                                         return base::OkStatus();
                                       })})
                  .ok());
  ASSERT_TRUE(inner->AddPostStartHook("inner-hook", [](const PostStartHookContext&) { return base::OkStatus(); }).ok());
  auto outer = Build(TestConfig(), "outer", inner);
  std::vector<std::string> names;
  for (const auto& c : outer->HealthzChecks()) names.push_back(c->Name());
  // Three names, not four: "ping" appears once. The check for "inner-hook" comes along with the
  // hook, so the outer server isn't healthy until its delegate's hook has finished.
  EXPECT_EQ(names, (std::vector<std::string>{"ping", "disk", "poststarthook/inner-hook"}));
  EXPECT_TRUE(outer->IsHookRegistered("inner-hook"));
}

// The informers are started by one hook along a chain: a server whose
// delegate registered it already keeps the delegate's, and running the
// outer server's hooks starts the inner server's informers only.
TEST(Delegation, TheInformerStartHookIsRegisteredOnceAlongTheChain) {
  constexpr const char* kHook = "generic-apiserver-start-informers";
  // A server with no informers to start has no such hook, so the registrations below come from
  // setting StartSharedInformers.
  EXPECT_FALSE(Build(TestConfig(), "plain")->IsHookRegistered(kHook));

  std::promise<void> inner_started;
  std::atomic<int> inner_starts{0}, outer_starts{0};
  Config ic = TestConfig();
  ic.StartSharedInformers = [&](std::stop_token) {
    // Setting a promise twice throws, so only the first start sets it. A second start would then
    // show up in the count checked below and not as an exception on the hook's thread.
    if (++inner_starts == 1) inner_started.set_value();
  };
  auto inner = Build(std::move(ic), "inner");
  EXPECT_TRUE(inner->IsHookRegistered(kHook));

  Config oc = TestConfig();
  oc.StartSharedInformers = [&](std::stop_token) { ++outer_starts; };
  auto outer = Build(std::move(oc), "outer", inner);
  EXPECT_TRUE(outer->IsHookRegistered(kHook));

  // Only the outer server is prepared and run. The inner server's informers start because its hook
  // was taken over when the outer server was built.
  outer->PrepareRun();
  std::stop_source stop;
  outer->RunPostStartHooks(stop.get_token());
  inner_started.get_future().wait();
  // Every hook has run once the outer server's health check passes.
  while (Get(*outer, "/healthz").body != "ok") std::this_thread::yield();
  EXPECT_EQ(inner_starts, 1);
  // The outer function is dropped, not merged: with the name already registered by the delegate,
  // it isn't called. Whoever chains servers must have the innermost one start everything that is
  // needed.
  EXPECT_EQ(outer_starts, 0);
  stop.request_stop();
}

// At the end of a chain, an unknown path gets the index with 404; with the
// index off, the multiplexer's own answer.
TEST(Delegation, UnknownPathsAtTheEndOfAChain) {
  auto with_index = Build(TestConfig());
  auto listed = Get(*with_index, "/nothing");
  EXPECT_EQ(listed.status, 404);
  // The test adds no routes, so "/apis" in the listing is one the server installs by itself.
  EXPECT_NE(listed.body.find("\"/apis\""), std::string::npos) << listed.body;

  Config c = TestConfig();
  c.EnableIndex = false;
  auto without = Build(std::move(c));
  auto plain = Get(*without, "/nothing");
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.body, "404 page not found\n");
  // With the index off, "/" gets no special treatment and is just another unknown path.
  EXPECT_EQ(Get(*without, "/").status, 404);
}

// The root must match up to the end of a path segment: "/api" claims "/api/v1/pods" but not
// "/apis" or "/apiextensions", and "/apis/apps" doesn't claim "/apis/appsx". The root "/apis" is
// the exception, claiming only itself with or without a trailing slash. Were it a plain prefix, it
// would take "/apis/apps" away from the group's own web service.
TEST(Director, WhichWebServiceClaimsAPath) {
  struct Case {
    std::string root, path;
    bool claims;
  } cases[] = {{"/apis", "/apis", true},         {"/apis", "/apis/", true},
               {"/apis", "/apis/apps", false},   {"/apis", "/apisx", false},
               {"/api", "/api/v1/pods", true},   {"/api", "/apis", false},
               {"/api", "/apiextensions", false}, {"/apis/apps", "/apis/apps/v1/deployments", true},
               {"/apis/apps", "/apis/appsx", false}, {"/version", "/version", true}};
  for (const auto& c : cases) EXPECT_EQ(ServiceClaims(c.root, c.path), c.claims) << c.root << " " << c.path;
}

// A claimed path that no route of the web service takes is answered with a
// Status object, which clients tell apart by its reason.
TEST(Director, RouteSelectionFailuresAreStatusObjects) {
  auto s = Build(TestConfig());
  auto ws = std::make_shared<webservice::WebService>("/api");
  // One route that can fail to match in three ways: by its path, its method or the type it
  // produces. "/api/v1/pods" matches the path with name set to "pods", so the cases using it get
  // as far as the method or the Accept header.
  ws->Add({.method = "GET",
           .path = "/v1/{name}",
           .handler = [](http::ServerRequest&, http::ResponseWriter& w, const webservice::PathParams&) {
             (void)w.Send(http::PlainError(200, "ok"));
           },
           .produces = {"application/json"}});
  s->Handler().RESTContainer().Add(ws);
  const struct {
    http::bh::verb method;
    std::string target, accept;
    int code;
    // The 406 case has an empty reason and a generic message that carries the code. A client can
    // recognise this one only by its code.
    std::string reason, message;
  } cases[] = {
      {http::bh::verb::get, "/api/v2/pods/x", "", 404, "NotFound", "the server could not find the requested resource"},
      {http::bh::verb::post, "/api/v1/pods", "", 405, "MethodNotAllowed",
       "the server does not allow this method on the requested resource"},
      {http::bh::verb::get, "/api/v1/pods", "text/html", 406, "",
       "the server responded with the status code 406 but did not return more information"},
  };
  for (const auto& c : cases) {
    auto r = http::MakeServerRequest(http::Request{c.method, c.target, 11});
    // The header is left out when the case names none, which is different from sending an empty
    // one: no Accept header means that any type will do.
    if (!c.accept.empty()) r->msg.set(http::bh::field::accept, c.accept);
    http::ResponseRecorder rec;
    s->Handler().ServeHTTP(*r, rec);
    EXPECT_EQ(rec.status, c.code) << c.target;
    // The error is JSON even for the request that accepts only text/html. A client that was
    // refused over its Accept header still gets a Status it can parse.
    EXPECT_EQ(rec.header[http::bh::field::content_type], "application/json") << c.target;
    machinery::apis::meta::v1::Status st;
    ASSERT_TRUE(machinery::reflect::FromJson(rec.body, &st).ok()) << rec.body;
    EXPECT_EQ(st.Status_, "Failure") << rec.body;
    EXPECT_EQ(st.Code, c.code) << rec.body;
    EXPECT_EQ(st.Reason, c.reason) << rec.body;
    EXPECT_EQ(st.Message, c.message) << rec.body;
  }
}

TEST(Complete, ExternalAddressFromThePublicAddress) {
  struct Case {
    std::string external, pub;
    int port;
    std::string want;
  } cases[] = {{"", "", 443, ""},
               {"", "10.0.0.1", 443, "10.0.0.1:443"},
               {"", "10.0.0.1", 0, "10.0.0.1"},
               {"", "fd00::1", 443, "[fd00::1]:443"},
               {"set.example:1", "10.0.0.1", 443, "set.example:1"}};
  for (const auto& c : cases) {
    Config cfg = TestConfig();
    cfg.ExternalAddress = c.external;
    cfg.PublicAddress = c.pub;
    cfg.ReadWritePort = c.port;
    EXPECT_EQ(std::move(cfg).Complete().config->ExternalAddress, c.want) << c.pub;
  }
}

TEST(Complete, SwaggerBaseURLFromTheExternalAddress) {
  struct Case {
    bool secure;
    std::string preset, want;
  } cases[] = {{true, "", "https://10.0.0.1:443"}, {false, "", "http://10.0.0.1:443"}, {true, "https://kept", "https://kept"}};
  for (const auto& c : cases) {
    Config cfg = TestConfig();
    cfg.PublicAddress = "10.0.0.1";
    if (c.secure) cfg.SecureServing = std::make_shared<SecureServingInfo>();
    auto swagger = std::make_shared<routes::SwaggerConfig>(routes::DefaultSwaggerConfig());
    // An address chosen in advance is kept as it is, so completing the configuration fills gaps
    // and doesn't overwrite.
    swagger->WebServicesUrl = c.preset;
    cfg.SwaggerConfig = swagger;
    EXPECT_EQ(std::move(cfg).Complete().config->SwaggerConfig->WebServicesUrl, c.want) << c.secure << c.preset;
  }
  // Nothing to complete without Swagger settings.
  EXPECT_EQ(TestConfig().Complete().config->SwaggerConfig, nullptr);
}

// What authenticates a request before its body is read (a token webhook,
// say) waits no longer than the request may take, and the deadline ends
// what it waits for: on a thread that asks once and on one that asks again
// after its first request ended.
TEST(BodyAdmission, TheFiltersAskedBeforeTheBodyRunUnderTheRequestsDeadline) {
  // An authenticator that notes the deadline it is called with and, if told to, waits until its
  // context ends. The fields it writes are mutable because the interface's method is const.
  struct Timed final : authentication::authenticator::Request {
    bool waits = false;
    mutable std::optional<base::clock::SteadyTime> deadline;
    mutable base::Status ended;
    authentication::authenticator::Response AuthenticateRequest(const endpoints::request::Context& ctx,
                                                                http::ServerRequest&) const override {
      deadline = ctx.Deadline();
      if (waits) {
        // Nobody else can reach this mutex and condition variable, and the predicate stays false.
        // The wait can therefore end only through the context or after ten seconds.
        base::Mutex mu;
        base::CondVar cv;
        base::MutexLock lock(mu);
        // Bounded, so that a deadline nothing watches fails the test.
        (void)cv.WaitUntil(lock, ctx.Done(), std::chrono::steady_clock::now() + 10s, [] { return false; });
        // Read after the wait: if the deadline ended it, the context carries the deadline error.
        // If the ten seconds ran out first, the context hasn't ended and the check on this value
        // fails.
        ended = ctx.Err();
      }
      return authentication::authenticator::Response::NotRecognised();
    }
  };
  // Returns the admission built from a configuration that differs from the usual one only in its
  // authenticator and timeout. That configuration is local to the call, while the returned
  // callable is used after it is gone.
  auto ask = [](std::shared_ptr<Timed> auth, base::clock::Duration timeout) {
    Config cfg = TestConfig();
    cfg.Authenticator = auth;
    cfg.RequestTimeout = timeout;
    return BodyAdmission(cfg);
  };
  auto post = [] {
    return http::MakeServerRequest(http::Request{http::bh::verb::post, "/api/v1/namespaces/a/configmaps", 11});
  };
  auto auth = std::make_shared<Timed>();
  auto admit = ask(auth, 7s);
  auto req = post();
  // The deadline is set somewhere inside the call to admit, so the test brackets it: no earlier
  // than this moment plus 7 seconds, and no later than the moment after the call plus 7 seconds.
  const auto before = base::clock::RealClock::Get().SteadyNow();
  (void)admit(*req);
  ASSERT_TRUE(auth->deadline.has_value()) << "asked with no deadline";
  EXPECT_GE(*auth->deadline, before + 7s);
  EXPECT_LE(*auth->deadline, base::clock::RealClock::Get().SteadyNow() + 7s);

  auto waits = std::make_shared<Timed>();
  waits->waits = true;
  // At 50 ms the deadline falls far inside the authenticator's ten-second bound, so a wait that is
  // cut short can be told from one that ran out.
  auto admit_waiting = ask(waits, 50ms);
  // Both rounds run on the same thread. The second must see its own deadline pass, which would
  // fail if whatever watches deadlines were good for just one request per thread.
  for (int i = 0; i < 2; ++i) {
    auto r = post();
    (void)admit_waiting(*r);
    EXPECT_TRUE(base::Is(waits->ended, endpoints::request::kDeadlineExceeded)) << i << ": " << waits->ended.message();
  }
}

// The request's own chain takes up what the filters asked before its body
// found (its user, its request info, the authorizer's leave) only where the
// same question gets the same answer: a request whose credentials the
// authenticator took out of other headers, one that impersonates another
// user, or one the admission refused, is asked again.
TEST(BodyAdmission, TheChainAsksAgainOnlyWhatTheAdmissionDidNotSettle) {
  // Counts how often it is asked and accepts every request as alice, so the count alone shows
  // whether the chain reused the admission's answer. The counter is mutable because the method is
  // const.
  struct Counting final : authentication::authenticator::Request {
    mutable std::atomic<int> asked{0};
    authentication::authenticator::Response AuthenticateRequest(const endpoints::request::Context&,
                                                                http::ServerRequest& r) const override {
      ++asked;
      // Consumed as a front proxy's headers are: taken out of the request.
      if (r.msg.find("X-Remote-User") != r.msg.end()) r.msg.erase("X-Remote-User");
      return authentication::authenticator::Response::Authenticated(std::make_shared<authentication::user::DefaultInfo>(
          "alice", "1", std::vector<std::string>{"system:masters", "system:authenticated"}));
    }
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool deny_first;  // the admission's authorization refuses; the chain's allows
    // The totals cover admission and chain together. For the first case 1 and 1 mean the chain
    // asked nothing again. With X-Remote-User the first call removes the header, the request is no
    // longer the one that was asked about, and both questions are put twice. A refusal is likewise
    // not reused, giving 2 and 2.
    int authentications, authorizations;
  } cases[] = {
      {"settled by the admission", {{"Authorization", "Bearer t"}}, false, 1, 1},
      {"credentials taken from another header", {{"X-Remote-User", "bob"}}, false, 2, 2},
      // The impersonation's own two checks, then the request's as the other user.
      {"impersonating", {{"Impersonate-User", "carol"}}, false, 1, 4},
      {"refused by the admission", {}, true, 2, 2},
  };
  for (const Case& c : cases) {
    auto auth = std::make_shared<Counting>();
    auto authorizations = std::make_shared<std::atomic<int>>(0);
    Config cfg = TestConfig();
    cfg.Authenticator = auth;
    cfg.Authorizer = authorization::authorizer::MakeAuthorizerFunc(
        [authorizations, deny = c.deny_first](const endpoints::request::Context&,
                                              const authorization::authorizer::Attributes&) {
          // The increment is the left operand, so it happens on every call whatever deny says.
          // Only the very first call, which is the admission's, can be refused; by the time the
          // chain asks, the count is 1 and the answer is Allow.
          return (*authorizations)++ == 0 && deny ? authorization::authorizer::Decision::Deny("first")
                                                   : authorization::authorizer::Decision::Allow();
        });
    // The admission and the chain are built from the same configuration, so they share the
    // authenticator, the authorizer and the context mapper. The counts would mean nothing if
    // either had its own.
    auto admit = BodyAdmission(cfg);
    std::string seen_user, seen_verb;
    // Starts as true so that the final check passes only if the innermost handler really ran and
    // found no credentials.
    bool saw_credentials = true;
    http::Handler chain = DefaultBuildHandlerChain(
        [&, contexts = cfg.RequestContextMapper](http::ServerRequest& r, http::ResponseWriter& w) {
          // The mapper gives the context that the chain attached to this request. The innermost
          // handler reads the user and the verb from it, as a real API handler would.
          auto ctx = contexts->Get(r);
          seen_user = ctx && ctx->User() ? ctx->User()->GetName() : "";
          seen_verb = ctx && ctx->Info() ? ctx->Info()->Verb : "";
          saw_credentials = r.msg.find(http::bh::field::authorization) != r.msg.end() ||
                            r.msg.find("X-Remote-User") != r.msg.end();
          (void)w.Send(http::PlainError(201, "made"));
        },
        cfg);
    auto req = http::MakeServerRequest(http::Request{http::bh::verb::post, "/api/v1/namespaces/a/configmaps", 11});
    ASSERT_TRUE(req.ok());
    for (const auto& [k, v] : c.headers) req->msg.set(k, v);
    // An engaged result means that the body may be read, an empty one that the admission refused.
    // The refusal isn't final: the chain below decides anew and lets the same request through.
    EXPECT_EQ(admit(*req).has_value(), !c.deny_first) << c.name;
    http::ResponseRecorder rec;
    // This must be the same request object the admission saw, since its findings are taken up for
    // that request. A fresh copy would make the chain ask everything again.
    chain(*req, rec);
    EXPECT_EQ(rec.status, 201) << c.name << ": " << rec.body;
    EXPECT_EQ(auth->asked, c.authentications) << c.name;
    EXPECT_EQ(*authorizations, c.authorizations) << c.name;
    // After impersonation the handler sees carol, even though the authenticator said alice. In the
    // other cases the user is the authenticated one.
    EXPECT_EQ(seen_user, c.headers.size() == 1 && c.headers[0].first == "Impersonate-User" ? "carol" : "alice")
        << c.name;
    EXPECT_EQ(seen_verb, "create") << c.name;
    // The first case sends a bearer token that the authenticator leaves in place, so it is the
    // chain that removes the Authorization header before the request gets to the handler.
    EXPECT_FALSE(saw_credentials) << c.name;
  }
}

// A request whose answer waits on a remote's review (its token's, its
// access's, its impersonation's) has its body read first, holding no thread:
// the admission starts no review and makes none on its thread, and the
// body's share is its user's, or its sender's while no one is known yet.
TEST(BodyAdmission, AReviewThatWouldWaitLetsTheBodyBeReadFirst) {
  namespace authn = authentication::authenticator;
  namespace authz = authorization::authorizer;
  // Tells apart two things that mustn't happen during admission: a review begun in the background
  // and one answered on the calling thread.
  struct Counts {
    std::atomic<int> started{0}, on_thread{0};
  };
  // Asks for a wait where it may, else answers on the caller's thread.
  using Later = endpoints::request::Later;
  // Models a remote review. It returns true when the caller has to give a provisional answer
  // because a wait was asked for, and false when the review was done on the spot. A null Later
  // means that waiting isn't possible here.
  auto review = [](Later* later, const void* by, const std::shared_ptr<Counts>& counts) {
    if (later == nullptr) {
      ++counts->on_thread;
      return false;
    }
    // The first one to ask for a wait keeps it, and wait_by records who that was. A later reviewer
    // finds the slot taken and still reports its answer as pending.
    if (!later->wait) {
      later->wait_by = by;
      // Storing the function starts nothing; the review would begin only when someone calls it.
      // That is what lets the test tell a requested review from a started one. It holds the counts
      // by value, so they live as long as it does.
      later->wait = [counts](Later::Resumed) -> std::shared_ptr<void> {
        ++counts->started;
        return nullptr;
      };
    }
    return true;
  };
  // Asks for a review only when the request carries an Authorization header; otherwise it knows
  // alice at once. That lets the cases without a token get as far as the authorizer.
  struct Reviewing final : authn::Request {
    std::function<bool(endpoints::request::Later*, const void*)> review;
    authn::Response AuthenticateRequest(const endpoints::request::Context&, http::ServerRequest& r) const override {
      if (r.msg.find(http::bh::field::authorization) != r.msg.end() && review(authn::CurrentLater(), this)) {
        return authn::Response::NotRecognised();
      }
      return authn::Response::Authenticated(std::make_shared<authentication::user::DefaultInfo>(
          "alice", "1", std::vector<std::string>{"system:authenticated"}));
    }
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* reviewed_verb;  // the authorizer's review, for this verb
    const char* owner;
  } cases[] = {
      {"a token review", {{"Authorization", "Bearer t"}}, nullptr, "addr:10.1.2.3"},
      {"an access review", {}, "create", "alice"},
      {"an impersonation review", {{"Impersonate-User", "carol"}}, "impersonate", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = std::make_shared<Counts>();
    auto auth = std::make_shared<Reviewing>();
    const bool token = !c.reviewed_verb;
    auth->review = [&, counts, token](endpoints::request::Later* l, const void* by) { return token && review(l, by, counts); };
    // Only its address matters, as the identity of the reviewer passed to the Later. The
    // authenticator passes its own this pointer for the same purpose.
    static const int kAuthorizer = 0;
    Config cfg = TestConfig();
    cfg.Authenticator = auth;
    cfg.Authorizer = authz::MakeAuthorizerFunc(
        [&, counts, verb = std::string(c.reviewed_verb ? c.reviewed_verb : "")](
            const endpoints::request::Context&, const authz::Attributes& a) {
          // The Deny here is only a placeholder while the review is pending. The admission has to
          // look at the wait that was asked for before it takes this as a refusal, or the body
          // would be turned away.
          if (a.GetVerb() == verb && review(authz::CurrentLater(), &kAuthorizer, counts)) return authz::Decision::Deny();
          return authz::Decision::Allow();
        });
    auto admit = BodyAdmission(cfg);
    auto req = http::MakeServerRequest(http::Request{http::bh::verb::post, "/api/v1/namespaces/a/configmaps", 11});
    ASSERT_TRUE(req.ok());
    req->conn.remote_addr = "10.1.2.3:40000";
    // Announces a body that isn't part of the request yet, which is the situation the admission is
    // meant for.
    req->msg.set(http::bh::field::content_length, "100");
    for (const auto& [k, v] : c.headers) req->msg.set(k, v);
    std::optional<http::AnswerOwner> owner = admit(*req);
    // The body is admitted even though the authenticator or the authorizer gave no positive
    // answer: undecided must not be treated as refused.
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->name, c.owner);
    // Zero here means that each reviewer was offered a Later, as a null one would have raised this
    // count. Zero on the next line means that the stored wait function wasn't called.
    EXPECT_EQ(counts->on_thread, 0);
    EXPECT_EQ(counts->started, 0);
    // The chain then has the body whole and may wait holding no thread.
    EXPECT_NE(req->admitted, nullptr);
  }
}

TEST(Complete, LoopbackTokenAuthenticatesAsTheServerAndIsAllowedEverything) {
  // Recognises nobody and is paired with an authorizer that denies everything, so any success
  // below must come from what Complete put in front of it.
  struct Never final : authentication::authenticator::Request {
    authentication::authenticator::Response AuthenticateRequest(const endpoints::request::Context&,
                                                                http::ServerRequest&) const override {
      return authentication::authenticator::Response::NotRecognised();
    }
  };
  Config cfg = TestConfig();
  // The token has to be set before Complete, which reads it to decide whether to wrap the
  // authenticator.
  cfg.LoopbackClientConfig->BearerToken = "loop-token";
  cfg.Authenticator = std::make_shared<Never>();
  cfg.Authorizer = authorization::authorizerfactory::NewAlwaysDenyAuthorizer();
  auto done = std::move(cfg).Complete().config;
  auto req = http::MakeServerRequest(http::Request{http::bh::verb::get, "/", 11});
  req->msg.set(http::bh::field::authorization, "Bearer loop-token");
  auto resp = done->Authenticator->AuthenticateRequest({}, *req);
  ASSERT_TRUE(resp.Succeeded());
  EXPECT_EQ(resp.user->GetName(), "system:apiserver");
  EXPECT_EQ(resp.user->GetGroups(), (std::vector<std::string>{"system:masters"}));
  EXPECT_EQ(resp.user->GetUID().size(), 36u);
  // Differs from the right token only in the case of its last letter. The token is compared
  // exactly, unlike the scheme word checked next.
  req->msg.set(http::bh::field::authorization, "Bearer loop-tokeN");
  EXPECT_FALSE(done->Authenticator->AuthenticateRequest({}, *req).Succeeded());
  // Read as every bearer token is: the scheme word in any case, one space.
  req->msg.set(http::bh::field::authorization, "bearer loop-token");
  EXPECT_TRUE(done->Authenticator->AuthenticateRequest({}, *req).Succeeded());
  // With a second space, what follows the scheme no longer equals the token, so the request falls
  // through to the authenticator that knows nobody.
  req->msg.set(http::bh::field::authorization, "Bearer  loop-token");
  EXPECT_FALSE(done->Authenticator->AuthenticateRequest({}, *req).Succeeded());

  // Without a token nothing is wrapped.
  Config plain = TestConfig();
  auto auth = std::make_shared<Never>();
  plain.Authenticator = auth;
  plain.Authorizer = authorization::authorizerfactory::NewAlwaysDenyAuthorizer();
  // Compares pointers: with an empty loopback token the configured authenticator must be the very
  // same object, not a wrapper that behaves alike. A wrapper comparing against an empty token
  // would be a risk in itself.
  EXPECT_EQ(std::move(plain).Complete().config->Authenticator.get(), auth.get());
}

TEST(Config, RequestInfoResolverAndLoopbackHostPort) {
  auto f = NewRequestInfoResolver(TestConfig());
  EXPECT_EQ(f->APIPrefixes, (std::set<std::string, std::less<>>{"api", "apis"}));
  EXPECT_EQ(f->GrouplessAPIPrefixes, (std::set<std::string, std::less<>>{"api"}));
  auto any = LoopbackHostPort("0.0.0.0:8443");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->second, "8443");
  EXPECT_TRUE(any->first == "localhost" || any->first.starts_with("127.")) << any->first;
  auto v6 = LoopbackHostPort("[::]:6443");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->first, "::");
  EXPECT_EQ(LoopbackHostPort("8443").status().message(), "invalid server bind address: \"8443\"");

  SecureServingInfo none;
  none.BindAddress = "127.0.0.1:1";
  // With no certificate configured there is no secure port for a loopback client to reach. This
  // isn't an error: the status is ok and the configuration null, so callers must check both.
  auto nothing = none.NewLoopbackClientConfig("t", "ca");
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, nullptr);
  SecureServingInfo sni;
  sni.BindAddress = "0.0.0.0:6443";
  // A certificate for server names is enough by itself; no default certificate is set here.
  sni.SNICerts.push_back({{"a.crt", "a.key"}, {"a"}});
  auto lc = sni.NewLoopbackClientConfig("tok", "ca-pem");
  ASSERT_TRUE(lc.ok() && *lc);
  EXPECT_TRUE((*lc)->Host.starts_with("https://") && (*lc)->Host.ends_with(":6443")) << (*lc)->Host;
  // The client connects to a loopback address but expects this name in the server's certificate,
  // so the certificate served to it has to carry the same name.
  EXPECT_EQ((*lc)->ServerName, "apiserver-loopback-client");
  EXPECT_EQ((*lc)->BearerToken, "tok");
  EXPECT_EQ((*lc)->QPS, 50);
  EXPECT_EQ((*lc)->Burst, 100);
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name make the path unique, so test processes running side by
    // side don't remove each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("genericserver-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto pair = client::util::cert::GenerateSelfSignedCertKey("127.0.0.1", {}, {"localhost"});
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "tls.crt").string(), pair->cert, 0600).ok());
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "tls.key").string(), pair->key, 0600).ok());
    ca_ = pair->cert;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string ca_;
};

TEST_F(ServeTest, ApplyClientCertTakesAReadableCAFileOnlyWithSecureServing) {
  const std::string ca = (dir_ / "tls.crt").string();
  Config plain = TestConfig();
  // Without secure serving no handshake could ask for a certificate, so the call succeeds and does
  // nothing. In particular it doesn't create the serving settings.
  EXPECT_TRUE(plain.ApplyClientCert(ca).ok());
  EXPECT_EQ(plain.SecureServing, nullptr);

  Config c = TestConfig();
  c.SecureServing = std::make_shared<SecureServingInfo>();
  EXPECT_TRUE(c.ApplyClientCert("").ok());
  EXPECT_EQ(c.SecureServing->ClientCA, "");
  ASSERT_TRUE(base::WriteFileAtomic((dir_ / "junk.pem").string(), "not a certificate\n", 0600).ok());
  // One file can't be read and one holds no certificate. Both give the same error prefix, and
  // neither changes the authorities held so far, so a failed call leaves the configuration usable.
  for (const std::string bad : {(dir_ / "missing.pem").string(), (dir_ / "junk.pem").string()}) {
    auto st = c.ApplyClientCert(bad);
    EXPECT_TRUE(st.message().starts_with("unable to load client CA file: ")) << bad << ": " << st.message();
    EXPECT_EQ(c.SecureServing->ClientCA, "") << bad;
  }
  ASSERT_TRUE(c.ApplyClientCert(ca).ok());
  // Parsing the stored text again shows that ClientCA holds the certificate itself and not the
  // path of the file.
  auto taken = client::util::cert::ParseCertsPEM(c.SecureServing->ClientCA);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->size(), 1u);
}

// The subjects of the authorities a server names in its certificate request,
// one line each, as a client that sends no certificate sees them.
std::vector<std::string> AcceptableClientCAs(int port) {
  // Stays empty when the connection or the handshake fails, just as when the server names no
  // authority.
  std::vector<std::string> out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Only the list of authorities is of interest, so the server's own certificate isn't verified
  // and no trust needs to be set up.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // TLS 1.3 sends the request after the server's finished message: one
    // read past the handshake takes it in.
    SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    if (SSL_connect(ssl) == 1) {
      // The list belongs to the SSL object and must not be freed here. The names are copied into
      // strings before SSL_free makes it invalid.
      if (STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl)) {
        for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
          char line[256];
          X509_NAME_oneline(sk_X509_NAME_value(names, i), line, sizeof line);
          out.emplace_back(line);
        }
      }
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object doesn't close
    // it. It is closed separately, on the path where the connect failed as well.
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST_F(ServeTest, EveryClientCAFileIsAnAuthorityTheHandshakeNames) {
  base::http::testing::TestPki pki;
  // The client CA file, then the request-header client CA file.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> names;
  };
  const std::string ca = pki.ca.cert_file, other = pki.other_ca.cert_file;
  // The names come in the order in which the files were applied, and a file applied twice is named
  // once: {ca, ca} gives a single "/CN=test-ca". With no file the handshake names nobody.
  const std::vector<Case> cases = {
      {{}, {}},
      {{ca}, {"/CN=test-ca"}},
      {{ca, other}, {"/CN=test-ca", "/CN=other-ca"}},
      {{other, ca}, {"/CN=other-ca", "/CN=test-ca"}},
      {{ca, ca}, {"/CN=test-ca"}},
  };
  for (const auto& tc : cases) {
    Config c = TestConfig();
    c.SecureServing = std::make_shared<SecureServingInfo>();
    c.SecureServing->BindAddress = "127.0.0.1:0";
    c.SecureServing->Cert = {pki.server.cert_file, pki.server.key_file};
    // Each call adds to the authorities already taken; it doesn't replace them. If it did, the
    // two-file cases would name only the last one.
    for (const auto& f : tc.files) ASSERT_TRUE(c.ApplyClientCert(f).ok()) << f;
    auto s = Build(std::move(c));
    std::stop_source stop;
    ASSERT_TRUE(s->PrepareRun().NonBlockingRun(stop.get_token()).ok());
    EXPECT_EQ(AcceptableClientCAs(s->EffectiveSecurePort()), tc.names) << tc.files.size();
    // A client of either authority is served; one of neither, too (the
    // authenticator judges it).
    for (const auto* leaf : {&pki.client, &pki.stranger}) {
      http::TlsFiles tls = pki.ClientFiles(leaf);
      http::Client client({.tls = tls});
      auto url = "https://127.0.0.1:" + std::to_string(s->EffectiveSecurePort()) + "/healthz";
      auto res = client.Do(url, http::Request{http::bh::verb::get, "/healthz", 11});
      ASSERT_TRUE(res.ok()) << res.status().message();
      EXPECT_EQ(res->body(), "ok");
    }
    stop.request_stop();
  }
}

TEST_F(ServeTest, ServesOverTLSOnAChosenPortUntilStopped) {
  Config c = TestConfig();
  c.SecureServing = std::make_shared<SecureServingInfo>();
  c.SecureServing->BindAddress = "127.0.0.1:0";
  c.SecureServing->Cert = {(dir_ / "tls.crt").string(), (dir_ / "tls.key").string()};
  auto s = Build(std::move(c));
  // The configured port is 0, which leaves the choice to the system. The real port is known only
  // once the server listens, so this reads 0 until the run.
  EXPECT_EQ(s->EffectiveSecurePort(), 0);
  std::stop_source stop;
  // Set up before the run, so that the line logged while the listener starts isn't missed.
  base::testing::LogCapture log;
  ASSERT_TRUE(s->PrepareRun().NonBlockingRun(stop.get_token()).ok());
  int port = s->EffectiveSecurePort();
  ASSERT_GT(port, 0);
  // The start message gives the address as configured, port 0 included, whereas the stop message
  // at the end gives the port really in use.
  EXPECT_TRUE(log.Has("Serving securely on 127.0.0.1:0"));
  http::Client client({.tls = http::TlsFiles{.trusted_ca_pem = ca_}});
  auto url = "https://127.0.0.1:" + std::to_string(port);
  auto res = client.Do(url + "/healthz", http::Request{http::bh::verb::get, "/healthz", 11});
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->body(), "ok");
  auto big = http::Request{http::bh::verb::get, "/healthz", 11};
  // Forty headers of 50,000 bytes make about 2 MB, more than the server takes.
  for (int i = 0; i < 40; ++i) big.insert("X-Big-" + std::to_string(i), std::string(50000, 'a'));
  auto refused = client.Do(url + "/healthz", std::move(big));
  // The server may answer 431 or close the connection while the client is still sending, in which
  // case the client sees an error and no response. Which one happens depends on timing.
  EXPECT_TRUE(!refused.ok() || refused->result_int() == 431);
  stop.request_stop();
  // Once stopped, a new connection is refused or closed by the server; it
  // is never left queued on a listener nobody accepts on (a client would
  // wait for its handshake until its own timeout).
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The stop takes effect some time after it is requested, so early attempts may still be
  // accepted. The loop goes on until one is refused or reset, which shows that the listener is
  // gone.
  for (bool ended = false; !ended;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // Refused, or queued and reset before connect returned.
      EXPECT_TRUE(errno == ECONNREFUSED || errno == ECONNRESET) << std::strerror(errno);
      ended = true;
    } else {
      // Accepted before the stop and served: the server closes it. Queued
      // and dropped: reset, at the latest when bytes arrive for it (a
      // client speaks first). Neither within a minute: left waiting.
      (void)::send(fd, "x", 1, MSG_NOSIGNAL);
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1) << "a connection after the stop was left waiting";
      char byte;
      // Only a reset ends the loop. An orderly close gives 0 without an error: the connection was
      // accepted before the stop, so it says nothing about the listener and another attempt
      // follows.
      ended = ::recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
    }
    ::close(fd);
  }
  // A stop asked for ends serving quietly: logged, the process goes on.
  EXPECT_TRUE(log.WaitFor("Stopped listening on 127.0.0.1:" + std::to_string(port), std::chrono::minutes(1)));
}

TEST_F(ServeTest, RunFailsWhenTheAddressIsTaken) {
  // This listener holds the port for the whole test. Using its actual address makes the conflict
  // certain, where a fixed port number would depend on the machine.
  auto held = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(held.ok());
  Config c = TestConfig();
  c.SecureServing = std::make_shared<SecureServingInfo>();
  c.SecureServing->BindAddress = http::LocalAddress(*held);
  c.SecureServing->Cert = {(dir_ / "tls.crt").string(), (dir_ / "tls.key").string()};
  auto s = Build(std::move(c));
  std::stop_source stop;
  // The address conflict comes back as the result of the run, so the listener is opened before
  // NonBlockingRun returns and not later on a serving thread.
  auto st = s->PrepareRun().NonBlockingRun(stop.get_token());
  EXPECT_TRUE(st.message().starts_with("failed to listen on " + http::LocalAddress(*held) + ": ")) << st.message();
  ::close(*held);
}

}  // namespace
}  // namespace unicorv::server::server

namespace unicorv::server::server {
namespace {

// The audit backend starts with the run, before any post-start hook; one
// that cannot start fails the run and no hook is started.
TEST(AuditBackendStart, StartsBeforeTheHooksAndAFailureStopsTheRun) {
  // Counts its starts and returns the status it was given, so one class plays both the working and
  // the failing backend. The count is atomic because the hook reads it from its own thread.
  struct Backend final : audit::Backend {
    explicit Backend(base::Status st) : result(std::move(st)) {}
    void ProcessEvents(std::span<const apis::audit::Event* const>) override {}
    base::Status Run(std::stop_token) override {
      runs.fetch_add(1);
      return result;
    }
    base::Status result;
    std::atomic<int> runs{0};
  };
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing backend" : "working backend");
    auto backend = std::make_shared<Backend>(fails ? base::Unavailable("no audit service") : base::OkStatus());
    Config c = TestConfig();
    c.AuditBackend = backend;
    auto s = Build(std::move(c));
    std::promise<int> hook_saw;
    auto seen = hook_saw.get_future();
    ASSERT_TRUE(s->AddPostStartHook("probe", [&](const PostStartHookContext&) {
                   // Records the count as it was when the hook ran. Reading it after the run would
                   // show 1 in either order and prove nothing.
                   hook_saw.set_value(backend->runs.load());
                   return base::OkStatus();
                 }).ok());
    std::stop_source stop;
    base::Status st = s->PrepareRun().NonBlockingRun(stop.get_token());
    EXPECT_EQ(backend->runs.load(), 1);
    if (fails) {
      EXPECT_EQ(st.message(), "failed to run the audit backend: no audit service");
      // The hooks were never started: another one may still be added.
      EXPECT_TRUE(s->AddPostStartHook("later", [](const PostStartHookContext&) { return base::OkStatus(); }).ok());
    } else {
      ASSERT_TRUE(st.ok()) << st.message();
      // Blocks until the hook's thread has stored its value. This belongs in the success branch
      // alone: in the failing case the hook isn't started and the wait would not end.
      EXPECT_EQ(seen.get(), 1);  // the backend ran before the hook did
    }
    stop.request_stop();
  }
}

TEST(NotifyServiceManager, SendsReadyOnceAndRemovesTheVariable) {
  // The variable may be set in the environment the tests are started from, so it is cleared before
  // the case with nobody to notify.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager().ok());  // nothing to tell

  std::string path = std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()) + ".sock");
  // Binding fails if the file exists, as it could after an aborted run under the same process id.
  std::filesystem::remove(path);
  // A datagram socket keeps the message in its queue once it is bound, so the notification can be
  // sent first and read afterwards on the same thread. One recv returns one whole message.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts out zeroed, so the path copied without its terminator is still followed by
  // a zero byte.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ASSERT_TRUE(NotifyServiceManager().ok());
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A failed recv returns -1. Turning that into length 0 makes the comparison fail cleanly, where
  // the raw value would become an enormous string length.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "READY=1\n");
  ::close(fd);
  // Closing a Unix socket leaves its file behind, so it is removed separately.
  std::filesystem::remove(path);
}

// A service manager that cannot be told is logged; the server runs all the
// same, and the variable is gone so no later server tries again.
TEST(NotifyServiceManager, AFailedNotificationIsLoggedAndTheRunSucceeds) {
  auto dir = std::filesystem::temp_directory_path() / ("notify-none-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The directory exists but no socket was ever bound in it, so sending fails at once.
  setenv("NOTIFY_SOCKET", (dir / "nobody.sock").c_str(), 1);
  auto s = Build(TestConfig());
  base::testing::LogCapture log;
  std::stop_source stop;
  // The run has to succeed although the notification failed. The configuration has no secure
  // serving, so no certificate or port is needed for this.
  EXPECT_TRUE(s->PrepareRun().NonBlockingRun(stop.get_token()).ok());
  auto lines = log.Lines();
  // Only the start of the line is compared, as what follows describes the particular error. Other
  // lines logged during the run are ignored.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Unable to send systemd daemon successful start message: ");
  })) << "the failure is told";
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  stop.request_stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace unicorv::server::server
