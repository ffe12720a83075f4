/*
 * Exercises the cluster client and the keys client through their public interface, mostly against
 * real HTTP servers on loopback. A typical test starts servers with a scripted handler, builds a
 * client over their URLs, and sends small fixed actions through Do or calls Sync or AutoSync. The
 * outcome is read from both sides: the client's answer, failure text and endpoint list, and the
 * servers' hit counts and recorded headers. Because the client may reorder its endpoints, tests
 * either ask it for the order or make the endpoints behave alike. Where timing matters, latches,
 * promises and stop tokens order the handler against the test, not sleeps.
 */
#include "base/mutex.h"
#include "hoard/client/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <latch>

#include "base/testing/held_port.h"
#include "hoard/client/keys.h"
#include "hoard/client/test_util.h"

namespace unicorv::hoard::client {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
namespace bh = base::http::bh;

// A plain GET of a path, wait or not.
class PathAction : public HTTPAction {
 public:
  explicit PathAction(std::string path, std::string query = "") : path_(std::move(path)), query_(std::move(query)) {}
  base::Result<ActionRequest> HTTPRequest(const types::URL& ep) const override {
    // Scheme and host stay those of the endpoint; path and query are replaced. The copy leaves the
    // action unchanged, so it can build a request again for the next endpoint.
    types::URL u = ep;
    u.Path = path_;
    u.RawQuery = query_;
    base::http::Request m;
    m.method(bh::verb::get);
    m.version(11);
    return ActionRequest{u, std::move(m)};
  }

 private:
  std::string path_, query_;
};

base::http::Response Reply(unsigned status, std::string body = "ok") {
  base::http::Response r;
  r.result(status);
  r.body() = std::move(body);
  return r;
}

// A server whose status the test sets, counting the requests it gets.
struct StatusServer {
  // Atomic because the handler reads it on a server thread while the test may set a new status
  // between calls.
  std::atomic<unsigned> status{200};
  std::atomic<int> hits{0};
  std::string last_auth;
  base::Mutex mu;
  // Declared last, so it is constructed after the members its handler uses and destroyed before
  // them.
  LoopbackServer server{[this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    ++hits;
    {
      base::MutexLock lk(mu);
      auto it = r.msg.find(bh::field::authorization);
      // A request without the header stores an empty string, so credentials seen on an earlier
      // request do not linger.
      last_auth = it == r.msg.end() ? "" : std::string(it->value());
    }
    (void)w.Send(Reply(status.load()));
  }};
};

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed New is recorded as a
// test failure and the caller gets null.
std::unique_ptr<Client> MustNew(Config cfg) {
  auto c = New(std::move(cfg));
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

// A loopback address nothing listens on, held until the test process ends.
std::string ClosedEndpoint() {
  // A deque grows at the end without moving its elements, so the ports already held stay where
  // they are. Every call holds one more port, which gives two calls two different addresses.
  static std::deque<base::testing::HeldPort> held;
  return held.emplace_back().url();
}

TEST(ClusterClientTest, MovesOnFromServerErrorsAndPinsTheEndpointThatAnswered) {
  StatusServer s[3];
  std::map<std::string, StatusServer*> by_url;
  std::vector<std::string> eps;
  for (auto& x : s) {
    ASSERT_TRUE(x.server.ok());
    eps.push_back(x.server.URL());
    by_url[x.server.URL()] = &x;
  }
  auto c = MustNew({.Endpoints = eps});
  // The client's list may be in another order than eps. The test reads that order and uses by_url
  // to find the server that will be tried first.
  auto order = c->Endpoints();
  ASSERT_EQ(order.size(), 3u);
  by_url[order[0]]->status = 503;

  // The first endpoint answers 503, which is not below 500, so Do goes on to the second and
  // returns its 200. Each of the two has then had one request.
  auto r = c->Do(Context(), PathAction("/x"));
  ASSERT_TRUE(r.ok()) << FailureText(r.failure());
  EXPECT_EQ(r->result_int(), 200u);
  EXPECT_EQ(r->body(), "ok");
  EXPECT_EQ(by_url[order[0]]->hits, 1);
  EXPECT_EQ(by_url[order[1]]->hits, 1);

  ASSERT_TRUE(c->Do(Context(), PathAction("/x")).ok());
  EXPECT_EQ(by_url[order[0]]->hits, 1);  // the next call starts at the second
  EXPECT_EQ(by_url[order[1]]->hits, 2);

  // 4xx answers are answers.
  by_url[order[1]]->status = 404;
  // 404 is below 500, so the pinned endpoint's answer is returned as a success and no other
  // endpoint is tried.
  r = c->Do(Context(), PathAction("/x"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->result_int(), 404u);
}

TEST(ClusterClientTest, EveryEndpointFailing) {
  const std::vector<std::string> eps{ClosedEndpoint(), ClosedEndpoint()};
  auto c = MustNew({.Endpoints = eps});
  auto r = c->Do(Context(), PathAction("/x"));
  auto* ce = r.failure_as<ClusterError>();
  ASSERT_NE(ce, nullptr);
  ASSERT_EQ(ce->Errors.size(), 2u);
  // Builds the expected texts from the single errors. For errors a and b, Error() is the head,
  // then "; error #0: a" and "; error #1: b", each ended by a newline; Detail() has the same
  // entries without the head and the "; ".
  std::string want = std::string(kErrClusterUnreachable);
  std::string detail;
  for (int i = 0; i < 2; ++i) {
    want += fmt::format("; error #{}: {}\n", i, ce->Errors[i].message());
    detail += fmt::format("error #{}: {}\n", i, ce->Errors[i].message());
  }
  EXPECT_EQ(ce->Error(), want);
  EXPECT_EQ(ce->Detail(), detail);

  StatusServer s;
  s.status = 502;
  // With a single endpoint the failure is still a ClusterError, holding one entry. A 502 is
  // reported with its reason phrase, whereas a 500 is reported as a member that has no leader.
  c = MustNew({.Endpoints = {s.server.URL()}});
  r = c->Do(Context(), PathAction("/x"));
  ASSERT_NE(r.failure_as<ClusterError>(), nullptr);
  EXPECT_THAT(FailureText(r.failure()),
              ::testing::HasSubstr("client: hoard member " + s.server.URL() + " returns server error [Bad Gateway]"));
}

TEST(ClusterClientTest, OneShotRequestsAreNotRepeated) {
  StatusServer s[2];
  auto c = MustNew({.Endpoints = {s[0].server.URL(), s[1].server.URL()}});
  // Both servers fail, so the one attempt meets a 500 whichever endpoint comes first. For the same
  // reason the hits are checked as a sum.
  s[0].status = s[1].status = 500;
  auto r = c->Do(Context().OneShot(), PathAction("/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(s[0].hits + s[1].hits, 1);
  EXPECT_THAT(FailureText(r.failure()), ::testing::MatchesRegex("client: hoard member .* has no leader"));

  auto refused = MustNew({.Endpoints = {ClosedEndpoint(), ClosedEndpoint()}});
  // The same rule for a connection that fails before there is any status.
  r = refused->Do(Context().OneShot(), PathAction("/x"));
  ASSERT_NE(r.failure_as<base::Status>(), nullptr);  // the first failure, not a cluster error
}

TEST(ClusterClientTest, NeedsEndpoints) {
  auto c = New({});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "client: no endpoints available");
  // The port is not a number, so the URL does not parse and New fails as a whole.
  auto bad = New({.Endpoints = {"http://h:port"}});
  EXPECT_FALSE(bad.ok());

  auto ok = MustNew({.Endpoints = {"http://127.0.0.1:1"}});
  // The refused empty list must leave the old endpoint in place, which the next line checks. No
  // request is sent, so nothing needs to listen there.
  EXPECT_FALSE(ok->SetEndpoints({}).ok());
  EXPECT_THAT(ok->Endpoints(), ::testing::ElementsAre("http://127.0.0.1:1"));
}

TEST(ClusterClientTest, Redirects) {
  std::atomic<int> hits{0};
  // The handler needs the server's own URL, which is known only once the server exists. It is
  // captured by reference and must be filled in before the first request.
  std::string self;
  LoopbackServer loop([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    ++hits;
    auto res = Reply(307, "");
    if (r.path == "/badlocation") {
      // "%zz" is not a valid percent escape, so this Location cannot be parsed as a URL.
      res.set(bh::field::location, "http://h/%zz");
    } else if (r.path != "/nolocation") {
      res.set(bh::field::location, self + "/again");
    }
    (void)w.Send(std::move(res));
  });
  self = loop.URL();

  auto c = MustNew({.Endpoints = {self}});
  auto r = c->Do(Context(), PathAction("/x"));
  EXPECT_THAT(FailureText(r.failure()), ::testing::HasSubstr("client: too many redirects"));
  // The policy gets the number of requests already made and fails above 10. After the 10th answer
  // it sees 10 and lets the chain go on; after the 11th it sees 11 and ends it, so the server
  // counts 11.
  EXPECT_EQ(hits, 11);

  hits = 0;
  // A policy that never objects leaves only the client's own cap, which ends the chain after 100
  // requests.
  c = MustNew({.Endpoints = {self}, .CheckRedirect = [](int) { return base::OkStatus(); }});
  r = c->Do(Context(), PathAction("/x"));
  EXPECT_THAT(FailureText(r.failure()), ::testing::HasSubstr("client: too many redirect checks"));
  EXPECT_EQ(hits, 100);

  r = c->Do(Context(), PathAction("/nolocation"));
  EXPECT_THAT(FailureText(r.failure()), ::testing::HasSubstr("Location header not set"));

  r = c->Do(Context(), PathAction("/badlocation"));
  EXPECT_THAT(FailureText(r.failure()), ::testing::HasSubstr("Location header not valid URL: http://h/%zz"));
}

TEST(ClusterClientTest, CredentialsStayWithTheirHost) {
  StatusServer other;  // on another loopback address: another host
  // Listens on a second loopback address, so a redirect to it changes the host. The body reports
  // whether the request carried credentials, which lets the test read from the answer what the
  // last hop sent.
  LoopbackServer far([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    (void)w.Send(Reply(200, r.msg[bh::field::authorization].empty() ? "none" : "sent"));
  }, "127.0.0.2:0");
  ASSERT_TRUE(far.ok());
  std::string self;
  LoopbackServer redirector([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.path == "/here") {
      (void)w.Send(Reply(200, r.msg[bh::field::authorization].empty() ? "none" : "sent"));
      return;
    }
    auto res = Reply(302, "");
    // "/same" stays on this server and must keep the credentials; every other path leads to the
    // far server and must lose them.
    res.set(bh::field::location, r.path == "/same" ? self + "/here" : far.URL() + "/there");
    (void)w.Send(std::move(res));
  });
  self = redirector.URL();

  auto c = MustNew({.Endpoints = {other.server.URL()}, .Username = "user", .Password = "pass"});
  ASSERT_TRUE(c->Do(Context(), PathAction("/x")).ok());
  EXPECT_EQ(other.last_auth, "Basic dXNlcjpwYXNz");

  c = MustNew({.Endpoints = {self}, .Username = "user", .Password = "pass"});
  auto same = c->Do(Context(), PathAction("/same"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->body(), "sent");
  auto away = c->Do(Context(), PathAction("/away"));
  ASSERT_TRUE(away.ok());
  EXPECT_EQ(away->body(), "none");

  // Never in clear to another machine: refused before anything is sent.
  c = MustNew({.Endpoints = {"http://192.0.2.1:2379"}, .Username = "user", .Password = "pass"});
  // The endpoint is not loopback and uses plain HTTP. Since the refusal comes before any
  // connection, the test needs no reachable machine and waits for no dial time-out.
  auto plain = c->Do(Context(), PathAction("/x"));
  EXPECT_THAT(FailureText(plain.failure()), ::testing::HasSubstr("refusing to send credentials over plain HTTP"));
}

// A PUT of a fixed body.
class BodyAction : public HTTPAction {
 public:
  explicit BodyAction(std::string body) : body_(std::move(body)) {}
  base::Result<ActionRequest> HTTPRequest(const types::URL& ep) const override {
    types::URL u = ep;
    u.Path = "/x";
    base::http::Request m;
    m.method(bh::verb::put);
    m.version(11);
    // Copied rather than moved, because the action may be asked for the same request again on
    // another attempt or redirect hop.
    m.body() = body_;
    return ActionRequest{u, std::move(m)};
  }

 private:
  std::string body_;
};

TEST(ClusterClientTest, CurlTraceQuotesTheBody) {
  StatusServer s;
  auto c = MustNew({.Endpoints = {s.server.URL()}});
  SetCurlTraceEnabled(true);
  ::testing::internal::CaptureStderr();
  auto r = c->Do(Context(), BodyAction("v=\xc3\xa9\a\"q\""));
  std::string trace = ::testing::internal::GetCapturedStderr();
  // The switch is process-wide, so it is turned off before the first assertion that can leave the
  // test; otherwise later tests would be traced too.
  SetCurlTraceEnabled(false);
  ASSERT_TRUE(r.ok()) << FailureText(r.failure());
  // Printable UTF-8 as it is; a control byte and the quotes escaped.
  EXPECT_THAT(trace, ::testing::HasSubstr("cURL Command: curl -X PUT " + s.server.URL() +
                                          "/x -d \"v=\xc3\xa9\\a\\\"q\\\"\"\n"));
  EXPECT_EQ(s.hits, 1);  // the traced request is still sent
}

TEST(ClusterClientTest, WaitValueIsCheckedBeforeSending) {
  StatusServer s;
  auto c = MustNew({.Endpoints = {s.server.URL()}});
  // OneShot returns the bare failure. Without it the text would begin with the ClusterError head
  // and StartsWith would not match.
  auto r = c->Do(Context().OneShot(), PathAction("/x", "wait=yes"));
  EXPECT_THAT(FailureText(r.failure()), ::testing::StartsWith("wrong wait value yes ("));
  EXPECT_EQ(s.hits, 0);
}

TEST(ClusterClientTest, HeaderTimeoutCutsOnlyRequestsThatDoNotWait) {
  // Tells the test that the watch has reached the server, so its wait has begun before the slow
  // request is sent.
  std::latch watch_entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LoopbackServer slow([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.path == "/watch") {
      watch_entered.count_down();
      released.wait();
      (void)w.Send(Reply(200, "event"));
      return;
    }
    // Never answers until the client hangs up.
    base::Mutex m;
    base::CondVar cv;
    base::MutexLock lk(m);
    // The predicate is never true, so only r.gone, signalled when the client hangs up, ends the
    // wait and lets the handler return.
    cv.Wait(lk, r.gone, [] { return false; });
  });
  auto c = MustNew({.Endpoints = {slow.URL()}, .HeaderTimeoutPerRequest = 20ms});
  auto watch = std::async(std::launch::async, [&] { return c->Do(Context(), PathAction("/watch", "wait=true")); });
  watch_entered.wait();

  auto r = c->Do(Context(), PathAction("/slow"));
  // EXPECT rather than ASSERT: leaving the test here would skip release.set_value(), and the
  // destructor of the std::async future would then block on a watch that is never answered.
  EXPECT_THAT(FailureText(r.failure()),
              ::testing::HasSubstr("client: endpoint " + slow.URL() + " exceeded header timeout"));
  // The watch has now waited longer than the header time-out.
  release.set_value();
  auto w = watch.get();
  ASSERT_TRUE(w.ok()) << FailureText(w.failure());
  EXPECT_EQ(w->body(), "event");
}

TEST(ClusterClientTest, CancelWhileReadingTheBody) {
  std::latch first_chunk(1);
  LoopbackServer streaming([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    (void)w.StartStream(200, {});
    (void)w.WriteChunk("part");
    // Counted down only after the header and a first chunk are written, so the cancellation
    // arrives while the body is still unfinished.
    first_chunk.count_down();
    base::Mutex m;
    base::CondVar cv;
    base::MutexLock lk(m);
    cv.Wait(lk, r.gone, [] { return false; });
  });
  // The same server is listed twice so that there is a next endpoint to try. The exact text
  // "context canceled", without the ClusterError head, shows that cancellation ends the whole call
  // instead of counting as one failed attempt.
  auto c = MustNew({.Endpoints = {streaming.URL(), streaming.URL()}});
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] { return c->Do(Context(stop.get_token()), PathAction("/s")); });
  first_chunk.wait();
  stop.request_stop();
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FailureText(r.failure()), "context canceled");
}

TEST(ClusterClientTest, DeadlineEndsTheCall) {
  LoopbackServer never([&](base::http::ServerRequest& r, base::http::ResponseWriter&) {
    base::Mutex m;
    base::CondVar cv;
    base::MutexLock lk(m);
    cv.Wait(lk, r.gone, [] { return false; });
  });
  // No header time-out is set, so the context's deadline is the only bound. As with cancellation,
  // the second endpoint must not turn the result into a ClusterError.
  auto c = MustNew({.Endpoints = {never.URL(), never.URL()}});
  auto r = c->Do(Context::WithTimeout(20ms), PathAction("/s"));
  EXPECT_EQ(FailureText(r.failure()), "context deadline exceeded");
}

// Answers /v2/members with the given client URLs, one member each, and
// /v2/members/leader with the member at `leader`.
struct MembersServer {
  std::vector<std::string> client_urls;
  std::string leader_url;  // empty: the leader names no client URL
  unsigned leader_status = 200;
  int lists = 0;           // member lists asked for
  int lists_answered = -1;  // past this many lists, 500 (-1: every one answered)
  // Guards the fields above, which tests change between syncs while the server is running. The
  // handler holds it for the whole request, so one answer never mixes old and new values.
  base::Mutex mu;
  LoopbackServer server{[this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    base::MutexLock lk(mu);
    // The count goes up only when lists_answered is not negative, since && stops at the first
    // false operand; with -1, lists stays 0. With 3, lists one to three pass and the fourth gives
    // 4 > 3 and a 500. Leader requests are not counted.
    if (r.path != "/v2/members/leader" && lists_answered >= 0 && ++lists > lists_answered) {
      (void)w.Send(Reply(500, "{}"));
      return;
    }
    if (r.path == "/v2/members/leader") {
      std::string urls = leader_url.empty() ? "" : "\"" + leader_url + "\"";
      (void)w.Send(Reply(leader_status, R"({"id":"1","name":"l","clientURLs":[)" + urls + "]}"));
      return;
    }
    // The doubled braces in the format are literal ones. The first member becomes id "1" and name
    // "m0", since ids count from 1 and names from 0.
    std::string body = R"({"members":[)";
    for (size_t i = 0; i < client_urls.size(); ++i) {
      if (i) body += ",";
      body += fmt::format(R"({{"id":"{}","name":"m{}","clientURLs":["{}"]}})", i + 1, i, client_urls[i]);
    }
    (void)w.Send(Reply(200, body + "]}"));
  }};
};

TEST(ClusterClientTest, SyncShuffled) {
  MembersServer ms;
  const std::string self = ms.server.URL();
  ms.client_urls = {self, "http://127.0.0.1:1", "http://127.0.0.1:2"};
  // Same URLs as the member list but in another order, so the first Sync shows that the comparison
  // ignores order.
  auto c = MustNew({.Endpoints = {self, "http://127.0.0.1:2", "http://127.0.0.1:1"}});
  // Make the member server the pinned endpoint so Sync reaches it first.
  ASSERT_TRUE(c->Do(Context(), PathAction("/v2/members")).ok());
  const auto before = c->Endpoints();
  ASSERT_TRUE(c->Sync(Context()).ok());
  EXPECT_EQ(c->Endpoints(), before);  // the same set: nothing changes

  {
    base::MutexLock lk(ms.mu);
    ms.client_urls.push_back("http://127.0.0.1:3");
  }
  ASSERT_TRUE(c->Sync(Context()).ok());
  auto after = c->Endpoints();
  // A changed set is stored in random order, so the copy is sorted before comparing. The sort is
  // by text, not by port number: a port such as 32768 comes after 3 because "3" is its prefix.
  std::sort(after.begin(), after.end());
  EXPECT_THAT(after, ::testing::ElementsAre("http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:3", self));
}

TEST(ClusterClientTest, SyncLeaderFirst) {
  MembersServer ms;
  const std::string self = ms.server.URL();
  ms.client_urls = {"http://127.0.0.1:1", self};
  ms.leader_url = self;
  auto c = MustNew({.Endpoints = {self}, .SelectionMode = EndpointSelectionLeaderFirst});
  ASSERT_TRUE(c->Sync(Context()).ok());
  // In leader-first mode the list keeps the members' order; the leader is pinned in its place, not
  // moved to the front.
  EXPECT_THAT(c->Endpoints(), ::testing::ElementsAre("http://127.0.0.1:1", self));
  // The leader is pinned: a call goes straight to it, not to the dead first.
  ASSERT_TRUE(c->Do(Context().OneShot(), PathAction("/v2/members")).ok());

  // A leader outside the list pins the first endpoint.
  {
    base::MutexLock lk(ms.mu);
    // The live server is now first and the other address is dead, so the one-shot call below
    // succeeds only if the first endpoint is the pinned one.
    ms.client_urls = {self, "http://127.0.0.1:1"};
    ms.leader_url = "http://127.0.0.1:9";
  }
  ASSERT_TRUE(c->Sync(Context()).ok());
  EXPECT_THAT(c->Endpoints(), ::testing::ElementsAre(self, "http://127.0.0.1:1"));
  ASSERT_TRUE(c->Do(Context().OneShot(), PathAction("/v2/members")).ok());

  // No leader to be found: the endpoints stay as they are.
  const auto before = c->Endpoints();
  {
    base::MutexLock lk(ms.mu);
    // The member list changes as well, so a Sync that stored it before finding the leader would
    // show up as a difference from before.
    ms.client_urls = {self, "http://127.0.0.1:2"};
    ms.leader_status = 500;
  }
  EXPECT_EQ(FailureText(c->Sync(Context()).failure()), "client: no leader endpoint available");
  EXPECT_EQ(c->Endpoints(), before);
  {
    base::MutexLock lk(ms.mu);
    ms.leader_status = 200;
    ms.leader_url.clear();  // a leader without a client URL
  }
  EXPECT_EQ(FailureText(c->Sync(Context()).failure()), "client: no leader endpoint available");
  EXPECT_EQ(c->Endpoints(), before);

  // SelectionMode is a plain int and New accepts any value here; the unknown mode is reported only
  // when Sync has to use it.
  auto bad = MustNew({.Endpoints = {self}, .SelectionMode = 7});
  EXPECT_EQ(FailureText(bad->Sync(Context()).failure()), "invalid endpoint selection mode: 7");
}

TEST(ClusterClientTest, AutoSyncEndsWithItsContext) {
  MembersServer ms;
  ms.client_urls = {ms.server.URL()};
  auto c = MustNew({.Endpoints = {ms.server.URL()}});
  std::stop_source stop;
  // Stopped before the call, so AutoSync must return at once instead of sitting out the one-hour
  // interval.
  stop.request_stop();
  EXPECT_EQ(FailureText(c->AutoSync(Context(stop.get_token()), 1h).failure()), "context canceled");
  EXPECT_FALSE(c->AutoSync(Context(), 0s).ok());  // a zero interval would spin
}

// Sync runs again after every interval until it fails; its error ends the
// loop.
TEST(ClusterClientTest, AutoSyncRunsSyncUntilItFails) {
  MembersServer ms;
  ms.client_urls = {ms.server.URL()};
  ms.lists_answered = 3;
  auto c = MustNew({.Endpoints = {ms.server.URL()}});
  auto got = c->AutoSync(Context(), 1ms);
  ASSERT_FALSE(got.ok());
  // The failed Sync's ClusterError comes back unchanged, with one entry because there is one
  // endpoint.
  EXPECT_EQ(FailureText(got.failure()),
            fmt::format("client: hoard cluster is unavailable or misconfigured; error #0: client: hoard member {} has "
                        "no leader\n",
                        ms.server.URL()));
  base::MutexLock lk(ms.mu);
  EXPECT_EQ(ms.lists, 4);  // three syncs answered, the fourth refused
}

TEST(ClusterClientTest, KeysOverTheWire) {
  LoopbackServer store([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.path == "/v2/keys/missing") {
      auto res = Reply(404, R"({"errorCode":100,"message":"Key not found","cause":"/missing","index":3})");
      res.set(bh::field::content_type, "application/json");
      (void)w.Send(std::move(res));
      return;
    }
    // Echoes the raw request body as the node's value, so the test can see how the client encoded
    // it. The prefix "/v2/keys" has 8 characters, so substr(8) turns "/v2/keys/a" into "/a".
    auto res = Reply(r.msg.method() == bh::verb::put ? 201 : 200,
                     fmt::format(R"({{"action":"set","node":{{"key":"{}","value":"{}","modifiedIndex":4}}}})",
                                 r.path.substr(8), r.msg.body()));
    res.set("X-Hoard-Index", "4");
    (void)w.Send(std::move(res));
  });
  auto c = MustNew({.Endpoints = {store.URL()}});
  // Gets a plain pointer, so c must outlive keys; being declared first, it is destroyed last.
  auto keys = NewKeysAPI(c.get());
  auto s = keys->Set(Context(), "/a", "b c");
  ASSERT_TRUE(s.ok()) << FailureText(s.failure());
  EXPECT_EQ(s->Node->Key, "/a");
  // The body is form-encoded, which writes the space in "b c" as a plus sign.
  EXPECT_EQ(s->Node->Value, "value=b+c");
  EXPECT_EQ(s->Index, 4u);
  // The key has no leading slash, yet the request must reach "/v2/keys/missing". Do passes the 404
  // on as a success, and it is the keys client that turns its JSON into an Error.
  auto g = keys->Get(Context(), "missing");
  ASSERT_NE(g.failure_as<Error>(), nullptr);
  EXPECT_EQ(FailureText(g.failure()), "100: Key not found (/missing) [3]");
}

}  // namespace
}  // namespace unicorv::hoard::client
