/*
 * Exercises the client handler in two ways: RoutesTest passes calls straight to it through Serve,
 * and LoopbackTest puts the same handler behind a real HTTP server and talks to it with a client.
 * In both, the tests steer a fake server through server_, setting fields such as its leader,
 * failure or storage fault before a call and checking the answer afterwards. The log level and the
 * metrics registry belong to the process, not to a fixture, so tests that touch them must restore
 * the level or avoid exact counts.
 */
#include <gtest/gtest.h>
#include "base/log.h"

#include <thread>

#include "base/metrics/metrics.h"
#include "hoard/hoardserver/api/v2http/fake_server_for_test.h"
#include "hoard/hoardserver/vars.h"

namespace unicorv::hoard::hoardserver::api::v2http {
namespace {

class RoutesTest : public HandlerTest {};

TEST_F(RoutesTest, HealthVersionStatsMachines) {
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;
    std::string content_type;
  };
  server_->members.push_back(server_->members[0]);
  server_->members[1].set_id(0x99);
  server_->members[1].clear_clienturls();
  server_->members[1].add_clienturls("http://a:1");
  const std::vector<Case> cases = {
      {"healthy", {"GET", "/health"}, 200, R"({"health": "true"})", "<none>"},
      {"health by POST", {"POST", "/health"}, 405, "Method Not Allowed\n", "text/plain; charset=utf-8"},
      {"version", {"GET", "/version"}, 200, R"({"hoardserver":"3.1.5","hoardcluster":"3.1.0"})", "application/json"},
      {"not the leader", {"GET", "/v2/stats/leader"}, 403, R"({"message":"not current leader"})", "application/json"},
      {"self", {"GET", "/v2/stats/self"}, 200, R"({"name":"default"})", "application/json"},
      {"machines", {"GET", "/v2/machines"}, 200, "http://a:1, http://localhost:2379", "<none>"},
      {"no such route", {"GET", "/v2/stats/"}, 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"no such route either", {"GET", "/v2"}, 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Serve(c.call);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(Header(rec, "Content-Type"), c.content_type);
  }
  EXPECT_EQ(Header(Serve({"POST", "/health"}), "Allow"), "GET");
  auto store = Serve({"GET", "/v2/stats/store"});
  EXPECT_EQ(store.body, server_->tree->JsonStats());

  // From here each way to be unhealthy is tried alone, and the state is put back in between.
  // Without a leader the handler answers before it sends any read.
  server_->leader = 0;
  auto sick = Serve({"GET", "/health"});
  EXPECT_EQ(sick.status, 503);
  // The failure body ends in a line break, which the healthy body does not have, because it is
  // written as a plain error.
  EXPECT_EQ(sick.body, "{\"health\": \"false\"}\n");
  // The leader has to be back first, or the handler would stop at the leader check and never reach
  // the failing quorum read.
  server_->leader = 0x1234;
  server_->fail = base::DeadlineExceeded("hoardserver: request timed out");
  EXPECT_EQ(Serve({"GET", "/health"}).status, 503);
  server_->fail.reset();
  // The quotes in the message are deliberate input: they must come back escaped inside the JSON
  // reason.
  server_->storage_fault = base::DataLoss("storage fault: wal save: \"member/wal\": fdatasync failed");
  auto faulted = Serve({"GET", "/health"});
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body,
            "{\"health\":\"false\",\"reason\":\"storage fault: wal save: \\\"member/wal\\\": fdatasync failed\"}\n");
  server_->storage_fault = base::OkStatus();

  // With no agreed cluster version the answer still has status-quo shape: the field holds
  // "not_decided" rather than being left out.
  server_->cluster_version.reset();
  EXPECT_EQ(Serve({"GET", "/version"}).body, R"({"hoardserver":"3.1.5","hoardcluster":"not_decided"})");
  server_->leader_stats = R"({"leader":"1234","followers":{}})";
  EXPECT_EQ(Serve({"GET", "/v2/stats/leader"}).body, *server_->leader_stats);
}

// The cases depend on their order, since they share the process's log level. A refused body is
// expected to leave the level of the case before it: "verbose" still finds kInfo from the "3"
// case, and the last case still finds kDebug from "d".
TEST_F(RoutesTest, LogLevel) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
    base::LogLevel level;
  };
  const std::vector<Case> cases = {
      {R"({"Level":"debug"})", 204, "", base::LogLevel::kDebug},
      {R"({"level":"w"})", 204, "", base::LogLevel::kWarning},
      {R"({"LEVEL":"3"})", 204, "", base::LogLevel::kInfo},
      {R"({"Level":"verbose"})", 400, R"({"message":"Invalid log level verbose"})", base::LogLevel::kInfo},
      {"not json", 400, R"({"message":"Invalid json body"})", base::LogLevel::kInfo},
      // Members named level in any case: the last one counts, a null keeps
      // what came before, and one of another type refuses the body.
      {R"({"Level":"debug","level":"w"})", 204, "", base::LogLevel::kWarning},
      {R"({"level":"d","LEVEL":null})", 204, "", base::LogLevel::kDebug},
      {R"({"level":5,"Level":"debug"})", 400, R"({"message":"Invalid json body"})", base::LogLevel::kDebug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = Serve({"PUT", "/config/local/log", c.body});
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.answer);
    EXPECT_EQ(base::GetLogLevel(), c.level);
  }
  // This GET is refused by the method check, so the level is not touched and Allow names PUT
  // alone.
  EXPECT_EQ(Header(Serve({"GET", "/config/local/log"}), "Allow"), "PUT");
  // Restores the level for the whole process; DiagnosticsOnlyForLoopbackOrRoot expects kInfo after
  // its refused change.
  base::SetLogLevel(base::LogLevel::kInfo);
}

TEST_F(RoutesTest, DiagnosticsOnlyForLoopbackOrRoot) {
  server_->vars.Publish("zz.test", [] { return std::string("{\"a\":1}"); });
  auto rec = Serve({"GET", "/debug/vars"});
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(Header(rec, "Content-Type"), "application/json; charset=utf-8");
  // Fixes the exact opening bytes, and with them that "cmdline" is the first entry.
  ASSERT_EQ(rec.body.rfind("{\n\"cmdline\": [", 0), 0u) << rec.body;
  // The pattern runs on to the closing brace, so it also proves that the last entry has no comma
  // after it.
  EXPECT_NE(rec.body.find(",\n\"zz.test\": {\"a\":1}\n}\n"), std::string::npos) << rec.body;
  // The memory statistics, between the command line and later names.
  const size_t mem = rec.body.find(",\n\"memstats\": {\"Alloc\":");
  ASSERT_NE(mem, std::string::npos) << rec.body;
  EXPECT_LT(mem, rec.body.find("\"zz.test\""));
  EXPECT_NE(rec.body.find("\"Resident\":", mem), std::string::npos) << rec.body;
  // A name is written as a quoted string with its quote and backslash escaped.
  server_->vars.Publish("zz.\"odd\\name", [] { return std::string("1"); });
  // The comma at the end of the pattern is meant: this name was published last but is not the last
  // entry, because a quote sorts before the "t" of "zz.test".
  EXPECT_NE(Serve({"GET", "/debug/vars"}).body.find(",\n\"zz.\\\"odd\\\\name\": 1,\n"), std::string::npos);

  Call remote{"GET", "/debug/vars"};
  remote.remote = "192.0.2.7:5000";
  EXPECT_EQ(Serve(remote).status, 401);
  Call remote_log{"PUT", "/config/local/log", R"({"Level":"debug"})"};
  remote_log.remote = "[2001:db8::1]:5000";
  EXPECT_EQ(Serve(remote_log).status, 401);
  // The 401 alone would not show that the body went unused; the unchanged level does.
  EXPECT_EQ(base::GetLogLevel(), base::LogLevel::kInfo);
  // Covers each form IsLoopback accepts: IPv6 in brackets, IPv4 mapped into IPv6, and an address
  // in the 127 block other than the usual one.
  for (const char* loopback : {"[::1]:5000", "[::ffff:127.0.0.1]:5000", "127.1.2.3:80"}) {
    Call local{"GET", "/debug/vars"};
    local.remote = loopback;
    EXPECT_EQ(Serve(local).status, 200) << loopback;
  }
  // The mapped prefix by itself must not count as loopback; the IPv4 part has to start with 127 as
  // well.
  Call mapped{"GET", "/debug/vars"};
  mapped.remote = "[::ffff:10.1.2.3]:5000";
  EXPECT_EQ(Serve(mapped).status, 401);

  // With authentication on, only root, wherever it calls from.
  ASSERT_EQ(Serve({"PUT", "/v2/auth/users/root", R"({"user":"root","password":"rootpw"})"}).status, 201);
  ASSERT_EQ(Serve({"PUT", "/v2/auth/enable"}).status, 200);
  // The same loopback call that got 200 at the start of the test is now refused, since
  // authentication replaces the address rule.
  EXPECT_EQ(Serve({"GET", "/debug/vars"}).status, 401);
  // The remote caller that was refused above now passes: with root access its address no longer
  // matters.
  remote.headers = {{"Authorization", "Basic cm9vdDpyb290cHc="}};
  EXPECT_EQ(Serve(remote).status, 200);
}

// The redirect to the cleaned path names the same path: what the decoded
// path held escaped ("?" no query, a line break no header of its own), and
// the link in the body is HTML text.
TEST_F(RoutesTest, RedirectToTheCleanPathKeepsItsEscapes) {
  struct Case {
    std::string target, location, body;
  };
  // In the first case the path is decoded to "/v2/keys//a?b", cleaned, and escaped again, so "?"
  // returns as "%3F". In the last case the query is copied to Location as received, while in the
  // body its quotes and ampersand become HTML entities. A body of "*" is not compared.
  const std::vector<Case> cases = {
      {"/v2/keys//a%3Fb", "/v2/keys/a%3Fb", "<a href=\"/v2/keys/a%3Fb\">Moved Permanently</a>.\n\n"},
      {"/v2/keys//%0D%0AX-Injected:%201", "/v2/keys/%0D%0AX-Injected:%201", "*"},
      {"/v2//x?a=\"b'&c", "/v2/x?a=\"b'&c",
       "<a href=\"/v2/x?a=&#34;b&#39;&amp;c\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto rec = Serve({"GET", c.target});
    EXPECT_EQ(rec.status, 301);
    EXPECT_EQ(Header(rec, "Location"), c.location);
    if (c.body != "*") EXPECT_EQ(rec.body, c.body);
  }
}

TEST_F(RoutesTest, LargeBodiesAreRefusedBeforeAnythingIsDone) {
  // One byte over the limit, the smallest size that must be refused.
  std::string big(kMaxRequestBodyBytes + 1, 'x');
  auto rec = Serve({"PUT", "/v2/auth/users/alice", big});
  EXPECT_EQ(rec.status, 413);
  EXPECT_EQ(Serve({"POST", "/v2/members", big, "application/json"}).status, 413);
  // The fake records added members, so an empty list shows that the refused request never got as
  // far as the server.
  EXPECT_TRUE(server_->added.empty());
  EXPECT_EQ(Serve({"PUT", "/config/local/log", big}).status, 413);
  // The keys endpoint keeps its own answer for an oversized form.
  rec = Serve({"PUT", "/v2/keys/a", big, "application/x-www-form-urlencoded"});
  // The size check in RequestLogger lets keys paths through, and ParseForm then refuses the form
  // itself, hence 400 and not 413.
  EXPECT_EQ(rec.status, 400);
  EXPECT_NE(rec.body.find("http: POST too large"), std::string::npos);
}

// Makes one successful write, one failed write and one quorum read. The GET with quorum=true is
// counted under the method QGET, not GET.
TEST_F(RoutesTest, KeysRequestsAreCounted) {
  ASSERT_EQ(Serve({"PUT", "/v2/keys/m?value=1"}).status, 201);
  ASSERT_EQ(Serve({"PUT", "/v2/keys/m?value=1&prevExist=false"}).status, 412);
  ASSERT_EQ(Serve({"GET", "/v2/keys/m?quorum=true"}).status, 200);
  auto rec = Serve({"GET", "/metrics"});
  EXPECT_EQ(Header(rec, "Content-Type"), "text/plain; version=0.0.4");
  // The expected texts stop before the sample values, because the registry is shared by the
  // process and earlier tests may have raised the counts.
  for (const char* line : {"hoard_http_received_total{method=\"PUT\"}", "hoard_http_received_total{method=\"QGET\"}",
                           "hoard_http_failed_total{code=\"412\",method=\"PUT\"} ",
                           "hoard_http_successful_duration_seconds_bucket{method=\"PUT\",le=\"0.0005\"}",
                           "hoard_http_successful_duration_seconds_bucket{method=\"PUT\",le=\"2.048\"}"}) {
    EXPECT_NE(rec.body.find(line), std::string::npos) << line << "\n" << rec.body;
  }
}

// The same handler behind a real server on loopback.
class LoopbackTest : public HandlerTest {
 protected:
  // Port 0 lets the system choose a free port, and the URL is built from the address actually
  // bound. The socket listens before the thread starts, so a client may connect even if Serve has
  // not begun.
  void SetUp() override {
    auto srv = base::http::Server::New(handler_);
    ASSERT_TRUE(srv.ok());
    srv_ = std::move(*srv);
    auto fd = base::http::Listen("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    fd_ = *fd;
    url_ = "http://" + base::http::LocalAddress(fd_);
    serving_ = std::thread([this] { (void)srv_->Serve(fd_); });
  }
  void TearDown() override {
    (void)srv_->Stop();
    // Stop lets Serve return, so it must come before the join, and the descriptor is closed only
    // once the thread can no longer use it. A thread still joinable when the fixture is destroyed
    // would terminate the process.
    serving_.join();
    close(fd_);
  }
  base::Result<base::http::Response> Do(const std::string& method, const std::string& target) {
    base::http::Request req{base::http::bh::string_to_verb(method), target, 11};
    return client_.Do(url_ + target, std::move(req));
  }

  std::unique_ptr<base::http::Server> srv_;
  int fd_ = -1;
  std::string url_;
  std::thread serving_;
  base::http::Client client_;
};

TEST_F(LoopbackTest, KeysOverTheWire) {
  auto put = Do("PUT", "/v2/keys/a?value=1");
  ASSERT_TRUE(put.ok()) << put.status().ToString();
  EXPECT_EQ(put->result_int(), 201);
  EXPECT_EQ(put->body(), R"({"action":"set","node":{"key":"/a","value":"1","modifiedIndex":1,"createdIndex":1}})" "\n");
  EXPECT_EQ(put->at("X-Hoard-Index"), "1");
  // A HEAD answer must carry the status but no body, which only shows over a real connection.
  auto head = Do("HEAD", "/v2/keys/a");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_TRUE(head->body().empty());
  // The client hands back the 301 itself, so the test can look at Location.
  auto moved = Do("GET", "/v2/keys//a");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->result_int(), 301);
  EXPECT_EQ(moved->at("Location"), "/v2/keys/a");
}

TEST_F(LoopbackTest, StreamWatchDeliversEachChangeAsItHappens) {
  // Atomic because the callback is set off by a request running on the server's side while the
  // test thread reads the flag.
  std::atomic<bool> watching{false};
  server_->on_watch = [&] { watching = true; };
  base::http::Request req{base::http::bh::verb::get, "/v2/keys/s?wait=true&stream=true", 11};
  auto stream = client_.Open(url_ + "/v2/keys/s?wait=true&stream=true", std::move(req));
  ASSERT_TRUE(stream.ok()) << stream.status().ToString();
  // The headers came before any event.
  EXPECT_EQ((*stream)->Head().result_int(), 200);
  EXPECT_EQ((*stream)->Head().at("X-Hoard-Index"), "0");
  // The watch must be registered before the first PUT, or that change could be missed and the read
  // below would wait for it in vain.
  ASSERT_TRUE(watching);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Do("PUT", "/v2/keys/s?value=" + std::to_string(i)).ok());
    std::string got;
    // A chunk need not match an event, so pieces are gathered until a line break ends the event.
    // An empty chunk fails the test, as it would bring the loop no further.
    while (got.find('\n') == std::string::npos) {
      auto chunk = (*stream)->Next();
      ASSERT_TRUE(chunk.ok());
      ASSERT_FALSE(chunk->empty());
      got += *chunk;
    }
    EXPECT_NE(got.find("\"value\":\"" + std::to_string(i) + "\""), std::string::npos) << got;
  }
  // Drops the client's end first: a streaming watch does not finish after one event, and Stop
  // waits for running requests.
  stream->reset();
  // Shutdown waits for every request, so the watch has ended when it returns.
  (void)srv_->Stop();
  EXPECT_NE(server_->tree->JsonStats().find("\"watchers\":0"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v2http
