#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/http/detach_testing.h"
#include "hoard/hoardserver/api/v2http/fake_server_for_test.h"
#include "hoard/hoardserver/api/v2http/handlers.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/store/path.h"

namespace unicorv::hoard::hoardserver::api::v2http {
namespace {

using namespace std::chrono_literals;

constexpr const char* kForm = "application/x-www-form-urlencoded";

struct KeyCase {
  Call call;
  int status;
  std::string body;  // exact, with the trailing newline
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class KeysTest : public HandlerTest {};

// One conversation with the endpoint; each case sees the tree the cases
// before it left.
TEST_F(KeysTest, Protocol) {
  const std::vector<KeyCase> cases = {
      // The root directory, with and without the trailing slash.
      {{"GET", "/v2/keys"}, 200, R"({"action":"get","node":{"dir":true}})" "\n",
       {{"X-Hoard-Index", "0"}, {"X-Raft-Index", "7"}, {"X-Raft-Term", "2"}, {"X-Hoard-Cluster-ID", "abc"},
        {"Content-Type", "application/json"}}},
      {{"GET", "/v2/keys/"}, 200, R"({"action":"get","node":{"dir":true}})" "\n"},
      // A new key is created (201, no prevNode); setting it again is 200.
      {{"PUT", "/v2/keys/foo", "value=bar", kForm}, 201,
       R"({"action":"set","node":{"key":"/foo","value":"bar","modifiedIndex":1,"createdIndex":1}})" "\n",
       {{"X-Hoard-Index", "1"}}},
      {{"PUT", "/v2/keys/foo?value=baz"}, 200,
       R"({"action":"set","node":{"key":"/foo","value":"baz","modifiedIndex":2,"createdIndex":2},)"
       R"("prevNode":{"key":"/foo","value":"bar","modifiedIndex":1,"createdIndex":1}})" "\n"},
      // Tree errors name the key as the client sent it.
      {{"PUT", "/v2/keys/foo?value=x&prevExist=false"}, 412,
       R"({"errorCode":105,"message":"Key already exists","cause":"/foo","index":2})" "\n",
       {{"X-Hoard-Index", "2"}, {"X-Hoard-Cluster-ID", "abc"}}},
      {{"PUT", "/v2/keys/missing?value=x&prevExist=true"}, 404,
       R"({"errorCode":100,"message":"Key not found","cause":"/missing","index":2})" "\n"},
      {{"PUT", "/v2/keys/foo?value=cas&prevExist=true&prevValue=baz"}, 200,
       R"({"action":"compareAndSwap","node":{"key":"/foo","value":"cas","modifiedIndex":3,"createdIndex":2},)"
       R"("prevNode":{"key":"/foo","value":"baz","modifiedIndex":2,"createdIndex":2}})" "\n"},
      {{"PUT", "/v2/keys/foo?value=up&prevExist=true"}, 200,
       R"({"action":"update","node":{"key":"/foo","value":"up","modifiedIndex":4,"createdIndex":2},)"
       R"("prevNode":{"key":"/foo","value":"cas","modifiedIndex":3,"createdIndex":2}})" "\n"},
      // In-order keys.
      {{"POST", "/v2/keys/queue", "value=a", kForm}, 201,
       R"({"action":"create","node":{"key":"/queue/00000000000000000005","value":"a","modifiedIndex":5,"createdIndex":5}})" "\n"},
      {{"POST", "/v2/keys/queue", "value=b", kForm}, 201,
       R"({"action":"create","node":{"key":"/queue/00000000000000000006","value":"b","modifiedIndex":6,"createdIndex":6}})" "\n"},
      // Parameter errors: 400 with index 0, nothing reaches the tree.
      {{"PUT", "/v2/keys/foo?refresh=true&value=x&ttl=5"}, 400,
       R"({"errorCode":211,"message":"Value provided on refresh","cause":"A value was provided on a refresh","index":0})" "\n",
       {{"X-Hoard-Index", "0"}}},
      {{"PUT", "/v2/keys/foo?refresh=true"}, 400,
       R"({"errorCode":212,"message":"A TTL must be provided on refresh","cause":"No TTL value set","index":0})" "\n"},
      {{"PUT", "/v2/keys/foo?value=x&ttl=-1"}, 400,
       R"({"errorCode":202,"message":"The given TTL in POST form is not a number","cause":"invalid value for \"ttl\"","index":0})" "\n"},
      {{"PUT", "/v2/keys/foo?value=x&ttl=abc"}, 400,
       R"({"errorCode":202,"message":"The given TTL in POST form is not a number","cause":"invalid value for \"ttl\"","index":0})" "\n"},
      {{"PUT", "/v2/keys/foo?value=x&prevIndex="}, 400,
       R"({"errorCode":203,"message":"The given index in POST form is not a number","cause":"invalid value for \"prevIndex\"","index":0})" "\n"},
      {{"GET", "/v2/keys/foo?waitIndex="}, 400,
       R"({"errorCode":203,"message":"The given index in POST form is not a number","cause":"invalid value for \"waitIndex\"","index":0})" "\n"},
      {{"DELETE", "/v2/keys/foo?prevValue="}, 400,
       R"({"errorCode":201,"message":"PrevValue is Required in POST form","cause":"\"prevValue\" cannot be empty","index":0})" "\n"},
      {{"GET", "/v2/keys/foo?recursive=yes"}, 400,
       R"({"errorCode":209,"message":"Invalid field","cause":"invalid value for \"recursive\"","index":0})" "\n"},
      {{"PUT", "/v2/keys/foo?value=x&prevExist=yes"}, 400,
       R"({"errorCode":209,"message":"Invalid field","cause":"invalid value for prevExist","index":0})" "\n"},
      {{"PUT", "/v2/keys/foo?value=x&wait=true"}, 400,
       R"({"errorCode":209,"message":"Invalid field","cause":"\"wait\" can only be used with GET requests","index":0})" "\n"},
      {{"HEAD", "/v2/keys/foo?wait=true"}, 400,
       R"({"errorCode":209,"message":"Invalid field","cause":"\"wait\" can only be used with GET requests","index":0})" "\n"},
      {{"GET", "/v2/keys/foo?value=%zz"}, 400,
       R"({"errorCode":210,"message":"Invalid POST form","cause":"invalid URL escape \"%zz\"","index":0})" "\n"},
      {{"PUT", "/v2/keys/foo", "value=%", kForm}, 400,
       R"({"errorCode":210,"message":"Invalid POST form","cause":"invalid URL escape \"%\"","index":0})" "\n"},
      // An empty ttl means no expiry.
      {{"PUT", "/v2/keys/e?value=1&ttl="}, 201,
       R"({"action":"set","node":{"key":"/e","value":"1","modifiedIndex":7,"createdIndex":7}})" "\n"},
      // Only the action when noValueOnSuccess is set; still 201 for a new key.
      {{"PUT", "/v2/keys/nv?value=1&noValueOnSuccess=true"}, 201, R"({"action":"set"})" "\n"},
      // Form body first, then the query; only the first value counts.
      {{"PUT", "/v2/keys/fb?value=query", "value=form", "application/x-www-form-urlencoded; charset=utf-8"}, 201,
       R"({"action":"set","node":{"key":"/fb","value":"form","modifiedIndex":9,"createdIndex":9}})" "\n"},
      {{"PUT", "/v2/keys/fb?value=one&value=two"}, 200,
       R"({"action":"set","node":{"key":"/fb","value":"one","modifiedIndex":10,"createdIndex":10},)"
       R"("prevNode":{"key":"/fb","value":"form","modifiedIndex":9,"createdIndex":9}})" "\n"},
      // A body of another type is not read.
      {{"PUT", "/v2/keys/fb?value=q", "value=ignored", "text/plain"}, 200, "*"},
      // HTML-sensitive characters are escaped in every JSON string.
      {{"PUT", "/v2/keys/h%3Ci%3E?value=%3Ca%26b%3E"}, 201,
       R"({"action":"set","node":{"key":"/h\u003ci\u003e","value":"\u003ca\u0026b\u003e","modifiedIndex":12,"createdIndex":12}})" "\n"},
      // Quorum wins over wait: a plain read.
      {{"GET", "/v2/keys/e?quorum=true&wait=true"}, 200,
       R"({"action":"get","node":{"key":"/e","value":"1","modifiedIndex":7,"createdIndex":7}})" "\n"},
      {{"DELETE", "/v2/keys/foo?prevIndex=1"}, 412, "*"},
      {{"DELETE", "/v2/keys/foo?prevValue=up"}, 200,
       R"({"action":"compareAndDelete","node":{"key":"/foo","modifiedIndex":13,"createdIndex":2},)"
       R"("prevNode":{"key":"/foo","value":"up","modifiedIndex":4,"createdIndex":2}})" "\n"},
      {{"DELETE", "/v2/keys/queue"}, 403,
       R"({"errorCode":102,"message":"Not a file","cause":"/queue","index":13})" "\n"},
      {{"DELETE", "/v2/keys/queue?dir=true"}, 403,
       R"({"errorCode":108,"message":"Directory not empty","cause":"/queue","index":13})" "\n"},
      {{"DELETE", "/v2/keys/queue?recursive=true"}, 200, "*"},
      // A trailing slash is dropped by the cleaning of the key.
      {{"GET", "/v2/keys/e/"}, 200,
       R"({"action":"get","node":{"key":"/e","value":"1","modifiedIndex":7,"createdIndex":7}})" "\n"},
      // Unclean paths are redirected before the endpoint sees them.
      {{"GET", "/v2/keys//e?x=1"}, 301, "*", {{"Location", "/v2/keys/e?x=1"}}},
      {{"GET", "/v2/keys/a/../../../0/version"}, 301, "*", {{"Location", "/0/version"}}},
      // A refused method: no cluster ID header.
      {{"PATCH", "/v2/keys/foo"}, 405, "Method Not Allowed\n",
       {{"Allow", "HEAD,GET,PUT,POST,DELETE"}, {"X-Hoard-Cluster-ID", "<none>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target + " " + c.call.body);
    auto rec = Serve(c.call);
    EXPECT_EQ(rec.status, c.status);
    if (c.body != "*") EXPECT_EQ(rec.body, c.body);
    for (const auto& [k, v] : c.headers) EXPECT_EQ(Header(rec, k), v) << k;
    if (c.status != 405 && c.status != 301) EXPECT_EQ(Header(rec, "X-Hoard-Cluster-ID"), "abc");
  }
}

TEST_F(KeysTest, ServerFailuresAreRaftInternalErrors) {
  server_->fail = ErrRequestTimedOut();
  auto rec = Serve({"PUT", "/v2/keys/foo?value=x"});
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body,
            R"({"errorCode":300,"message":"Raft Internal Error","cause":"hoardserver: request timed out","index":0})" "\n");
  EXPECT_EQ(Header(rec, "X-Hoard-Index"), "0");
}

TEST(ParseKeyRequestTest, ExpiryAndTheStorePrefix) {
  FakeClock clock{kStart};
  auto parse = [&](const std::string& target) { return ParseKeyRequest(MakeRequest({"PUT", target}), clock); };
  auto r = parse("/v2/keys/a?value=v&ttl=5");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->req.expiration(), (clock.Now() + std::chrono::seconds(5)).time_since_epoch().count());
  EXPECT_EQ(r->req.path(), "/1/a");
  EXPECT_FALSE(r->req.has_prevexist());
  EXPECT_FALSE(r->req.has_refresh());
  r = parse("/v2/keys/a?ttl=5&refresh=true&prevExist=true");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->req.refresh());
  EXPECT_TRUE(r->req.prevexist());
  // An expiry past what the record holds is refused, not wrapped around.
  r = parse("/v2/keys/a?ttl=18446744073709551615");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ErrorCode, error::EcodeTTLNaN);
  // Even a path that was not redirected never leaves "/1".
  r = parse("/v2/keys/../0/version");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ErrorCode, error::EcodeInvalidForm);
  EXPECT_EQ(r.error().Cause, "incorrect key prefix");
  // A form body over the limit is refused.
  auto big = MakeRequest({"POST", "/v2/keys/q", std::string(kMaxRequestBodyBytes + 1, 'a'), kForm});
  auto t = ParseKeyRequest(big, clock);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Cause, "http: POST too large");
}

// A garbled Content-Type on a write is a form error; a sound one of any
// type is taken, and only a form body is read.
TEST(ParseKeyRequestTest, ContentTypeOfAWriteMustParse) {
  FakeClock clock{kStart};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text/plain; charset", "mime: invalid media parameter"},
      {"text/plain; charset=", "mime: invalid media parameter"},
      {"text/plain; charset=\"utf-8", "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "mime: duplicate parameter name"},
      {"/json", "mime: no media type"},
      {"application/", "mime: expected token after slash"},
      {"text/plain x", "mime: unexpected content after media subtype"},
      {"text/plain; a=1 b", "mime: invalid media parameter"},
      {"text/plain", ""},
      {"text/plain;", ""},
      {"text/plain; charset=\"a;b\"; ;", ""},
      {"octets", ""},
      {"application/x-www-form-urlencoded ; charset=utf-8", "form"},
  };
  for (const auto& [ct, want] : cases) {
    SCOPED_TRACE(ct);
    auto r = ParseKeyRequest(MakeRequest({"PUT", "/v2/keys/a?value=q", "value=form", ct}), clock);
    if (want.empty() || want == "form") {
      ASSERT_TRUE(r.ok()) << r.error().Cause;
      EXPECT_EQ(r->req.val(), want.empty() ? "q" : "form");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().ErrorCode, error::EcodeInvalidForm);
    EXPECT_EQ(r.error().Cause, want);
  }
  // Reads take no body, whatever its type says.
  EXPECT_TRUE(ParseKeyRequest(MakeRequest({"GET", "/v2/keys/a", "", "text/plain; charset"}), clock).ok());
}

// Writes deeper than the tree keeps are refused before they reach the log;
// reads of such keys are left to the tree.
TEST(ParseKeyRequestTest, KeysDeeperThanTheTreeKeepsAreRefusedOnWrite) {
  FakeClock clock{kStart};
  // The tree path is "/1" plus `elems` elements.
  auto target = [](size_t elems) {
    std::string t = "/v2/keys";
    for (size_t i = 0; i < elems; ++i) t += "/a";
    return t + "?value=v";
  };
  const size_t at_limit = store::kMaxKeyDepth - 1;
  struct Row {
    const char* method;
    size_t elems;
    bool ok;
  } rows[] = {
      {"PUT", at_limit, true},  {"PUT", at_limit + 1, false}, {"PUT", 100 * at_limit, false},
      {"POST", at_limit - 1, true}, {"POST", at_limit, false}, {"GET", at_limit + 1, true},
  };
  for (const auto& row : rows) {
    auto r = ParseKeyRequest(MakeRequest({row.method, target(row.elems)}), clock);
    EXPECT_EQ(r.ok(), row.ok) << row.method << " " << row.elems;
    if (!r.ok()) {
      EXPECT_EQ(r.error().ErrorCode, error::EcodeInvalidField) << row.method << " " << row.elems;
      EXPECT_EQ(r.error().StatusCode(), 400);
    }
  }
}

TEST_F(KeysTest, WaitAnswersTheNextChangeOnce) {
  std::atomic<bool> watching{false};
  server_->on_watch = [&] { watching = true; };
  SyncRecorder rec;
  auto req = MakeRequest({"GET", "/v2/keys/w?wait=true"});
  std::thread t([&] { handler_(req, rec); });
  while (!watching) std::this_thread::yield();
  ASSERT_EQ(Serve({"PUT", "/v2/keys/w?value=1"}).status, 201);
  ASSERT_EQ(Serve({"PUT", "/v2/keys/w?value=2"}).status, 200);
  t.join();
  EXPECT_TRUE(rec.streamed);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(Header(rec, "X-Hoard-Index"), "0");  // where the watch started
  EXPECT_EQ(Header(rec, "X-Hoard-Cluster-ID"), "abc");
  ASSERT_EQ(rec.chunks.size(), 1u);
  EXPECT_EQ(rec.chunks[0], R"({"action":"set","node":{"key":"/w","value":"1","modifiedIndex":1,"createdIndex":1}})" "\n");
}

TEST_F(KeysTest, StreamSendsEveryChangeUntilTheClientGoes) {
  std::atomic<bool> watching{false};
  server_->on_watch = [&] { watching = true; };
  SyncRecorder rec;
  std::stop_source client;
  auto req = MakeRequest({"GET", "/v2/keys/dir?wait=true&stream=true&recursive=true"});
  req.gone = client.get_token();
  std::thread t([&] { handler_(req, rec); });
  while (!watching) std::this_thread::yield();
  EXPECT_EQ(server_->tree->JsonStats().find("\"watchers\":1") != std::string::npos, true);
  ASSERT_EQ(Serve({"PUT", "/v2/keys/dir/a?value=1"}).status, 201);
  ASSERT_EQ(Serve({"DELETE", "/v2/keys/dir/a"}).status, 200);
  rec.WaitChunks(2);
  client.request_stop();
  t.join();
  ASSERT_EQ(rec.chunks.size(), 2u);
  EXPECT_NE(rec.chunks[0].find(R"("action":"set")"), std::string::npos);
  EXPECT_NE(rec.chunks[1].find(R"("action":"delete")"), std::string::npos);
  // The watcher is gone from the tree once the client went.
  EXPECT_NE(server_->tree->JsonStats().find("\"watchers\":0"), std::string::npos);
}

// On a connection that can detach its answer, a watch holds no thread
// while it waits: the handler returns, and the events follow on the
// connection's loop.
TEST_F(KeysTest, ADetachedWatchHoldsNoThread) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "one event");
    base::http::testing::DetachingRecorder rec;
    std::stop_source client;
    auto req = MakeRequest({"GET", stream ? "/v2/keys/d?wait=true&stream=true" : "/v2/keys/d?wait=true"});
    req.gone = client.get_token();
    auto served = std::async(std::launch::async, [&] { handler_(req, rec); });
    if (served.wait_for(30s) != std::future_status::ready) {
      client.request_stop();  // lets the blocked handler go
      served.wait();
      FAIL() << "the handler waited for the watch's events";
    }
    EXPECT_EQ(rec.status, 200);
    EXPECT_NE(server_->tree->JsonStats().find("\"watchers\":1"), std::string::npos);
    ASSERT_EQ(Serve({"PUT", "/v2/keys/d?value=1"}).status, stream ? 200 : 201);
    ASSERT_EQ(Serve({"PUT", "/v2/keys/d?value=2"}).status, 200);
    if (!stream) {
      ASSERT_TRUE(rec.stream->WaitFinished());
      EXPECT_EQ(rec.stream->body(), R"({"action":"set","node":{"key":"/d","value":"1","modifiedIndex":1,"createdIndex":1}})" "\n");
    } else {
      std::string body = rec.stream->WaitBody(2 * 70);
      EXPECT_NE(body.find(R"("value":"1")"), std::string::npos) << body;
      EXPECT_NE(body.find(R"("value":"2")"), std::string::npos) << body;
      client.request_stop();  // the client went: an HTTP/2 stream's end tells only the request
    }
    // However the answer ended, the watcher is gone from the tree.
    EXPECT_NE(server_->tree->JsonStats().find("\"watchers\":0"), std::string::npos);
  }
}

TEST_F(KeysTest, WatchFromAnOldIndexAnswersFromHistory) {
  ASSERT_EQ(Serve({"PUT", "/v2/keys/h?value=1"}).status, 201);
  ASSERT_EQ(Serve({"PUT", "/v2/keys/h?value=2"}).status, 200);
  auto rec = Serve({"GET", "/v2/keys/h?wait=true&waitIndex=1"});
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, R"({"action":"set","node":{"key":"/h","value":"1","modifiedIndex":1,"createdIndex":1}})" "\n");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v2http
