/*
 * Checks the keys client in three stages, with no network: the requests that the key actions
 * build, the decoding of answers, and the loop of a watcher. Where a client is needed, a
 * ScriptedClient is loaded with answers first, hands them out in the order they were queued, and
 * keeps each request in `sent` for the test to inspect. The watcher tests also replace the pause
 * between polls with a callback, so they run without real delays. An answer has to be queued
 * before the call that will consume it.
 */
#include "hoard/client/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hoard/client/test_util.h"

namespace unicorv::hoard::client {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedClient;

// Returns a marker rather than an empty string for a missing header, so the tables can tell "not
// sent" from "sent empty".
std::string Header(const base::http::Request& m, base::http::bh::field f) {
  auto it = m.find(f);
  return it == m.end() ? "<none>" : std::string(it->value());
}

// Each row builds one action and compares the whole request. URLs are compared as text, so the
// order of the query parameters counts: they are expected sorted by name, with those of the
// endpoint merged in, as in "recursive=false&sorted=false&x=1".
TEST(KeysRequestTest, Building) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<HTTPAction>()> make;
    const char* endpoint;
    const char* method;
    const char* url;
    const char* content_type;
    const char* body;
  };
  // Takes all three flags because a get is expected to write each of them into the query, even
  // when it is false.
  auto get = [](std::string key, bool rec, bool sorted, bool quorum) {
    auto a = std::make_unique<GetAction>();
    a->Prefix = "/v2/keys";
    a->Key = std::move(key);
    a->Recursive = rec;
    a->Sorted = sorted;
    a->Quorum = quorum;
    return a;
  };
  // Starts from key "/k" with value "v" and lets the row change the rest, so a row shows just what
  // differs from a plain set.
  auto set = [](std::function<void(SetAction&)> f) {
    auto a = std::make_unique<SetAction>();
    a->Prefix = "/v2/keys";
    a->Key = "/k";
    a->Value = "v";
    f(*a);
    return a;
  };
  const Case cases[] = {
      {"get defaults", [&] { return get("foo", false, false, false); }, "http://h:1", "GET",
       "http://h:1/v2/keys/foo?quorum=false&recursive=false&sorted=false", "<none>", ""},
      {"get keeps trailing slash, collapses repeats", [&] { return get("foo//bar/", true, true, true); },
       "http://h:1", "GET", "http://h:1/v2/keys/foo/bar/?quorum=true&recursive=true&sorted=true", "<none>", ""},
      {"endpoint path and query kept", [&] { return get("/a", false, false, false); }, "http://h:1/pre?x=1",
       "GET", "http://h:1/pre/v2/keys/a?quorum=false&recursive=false&sorted=false&x=1", "<none>", ""},
      {"create", [&] { return set([](SetAction& a) { a.PrevExist = "false"; }); }, "http://h:1", "PUT",
       "http://h:1/v2/keys/k?prevExist=false", "application/x-www-form-urlencoded", "value=v"},
      {"dir drops value and prevValue", [&] {
         // For a directory neither the value nor the previous value may reach the request. The
         // form content type is still expected although the body ends up empty.
         return set([](SetAction& a) {
           a.Dir = true;
           a.PrevValue = "old";
         });
       },
       "http://h:1", "PUT", "http://h:1/v2/keys/k?dir=true", "application/x-www-form-urlencoded", ""},
      {"conditions and options", [&] {
         // Covers how the fields are split: conditions and noValueOnSuccess travel in the query,
         // while refresh, ttl and value go in the form body.
         return set([](SetAction& a) {
           // The blank and the ampersand need escaping; a bare "&" would end the parameter early.
           // The expected form is "o+l%26d".
           a.PrevValue = "o l&d";
           a.PrevIndex = 7;
           a.NoValueOnSuccess = true;
           a.Refresh = true;
           // Time to live is sent in whole seconds with the fraction cut off: 1500ms gives ttl=1,
           // and 400ms in the next row gives ttl=0, which is still sent. A negative one is left
           // out.
           a.TTL = 1500ms;
         });
       },
       "http://h:1", "PUT", "http://h:1/v2/keys/k?noValueOnSuccess=true&prevIndex=7&prevValue=o+l%26d",
       "application/x-www-form-urlencoded", "refresh=true&ttl=1&value=v"},
      {"ttl below a second", [&] { return set([](SetAction& a) { a.TTL = 400ms; }); }, "http://h:1", "PUT",
       "http://h:1/v2/keys/k", "application/x-www-form-urlencoded", "ttl=0&value=v"},
      {"negative ttl sends none", [&] { return set([](SetAction& a) { a.TTL = -1s; }); }, "http://h:1", "PUT",
       "http://h:1/v2/keys/k", "application/x-www-form-urlencoded", "value=v"},
      {"delete", [] {
         auto a = std::make_unique<DeleteAction>();
         // No leading slash here, yet the path must come out as "/v2/keys/d", the same as with
         // one.
         a->Prefix = "v2/keys";
         a->Key = "d";
         a->Dir = true;
         a->Recursive = true;
         a->PrevIndex = 3;
         return a;
       },
       "http://h:1", "DELETE", "http://h:1/v2/keys/d?dir=true&prevIndex=3&recursive=true",
       "application/x-www-form-urlencoded", ""},
      {"wait", [] {
         // The wait index is left unset and still appears in the query, as waitIndex=0.
         auto a = std::make_unique<WaitAction>();
         a->Prefix = "/v2/keys";
         a->Key = "/w";
         return a;
       },
       "http://h:1", "GET", "http://h:1/v2/keys/w?recursive=false&wait=true&waitIndex=0", "<none>", ""},
      {"create in order", [] {
         auto a = std::make_unique<CreateInOrderAction>();
         a->Prefix = "/v2/keys";
         // Dir is a path here, not the flag that it is in a set or delete. The key name is left to
         // the server, so the URL stops at the directory.
         a->Dir = "/queue";
         a->Value = "job";
         a->TTL = 2s;
         return a;
       },
       "http://h:1?x=1", "POST", "http://h:1/v2/keys/queue?x=1", "application/x-www-form-urlencoded",
       "ttl=2&value=job"},
      {"empty prefix", [] {
         // With no prefix the key alone forms the path, with a single slash put before it.
         auto a = std::make_unique<GetAction>();
         a->Key = "token/_config/size";
         return a;
       },
       "http://h:1", "GET", "http://h:1/token/_config/size?quorum=false&recursive=false&sorted=false", "<none>",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The action is a temporary that is gone after this statement, so the request it returns must
    // own all it carries.
    auto r = c.make()->HTTPRequest(*types::ParseURL(c.endpoint));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(std::string(r->Msg.method_string()), c.method);
    EXPECT_EQ(r->URL.String(), c.url);
    EXPECT_EQ(Header(r->Msg, base::http::bh::field::content_type), c.content_type);
    EXPECT_EQ(r->Msg.body(), c.body);
  }
}

// Pins which calls are marked one_shot. Create, for instance, demands that the key be absent, so a
// repeat of one that had already taken effect would run into its own key.
TEST(KeysRequestTest, OneShotOnlyWhereARepeatCouldDoHarm) {
  ScriptedClient c;
  // One answer for each of the six calls below; the body is the least that decodes as success.
  for (int i = 0; i < 6; ++i) c.Answer(200, R"({"action":"get"})");
  auto keys = NewKeysAPI(&c);
  Context ctx;
  ASSERT_TRUE(keys->Create(ctx, "/a", "1").ok());
  ASSERT_TRUE(keys->Update(ctx, "/a", "2").ok());
  ASSERT_TRUE(keys->Delete(ctx, "/a").ok());
  ASSERT_TRUE(keys->Get(ctx, "/a").ok());
  ASSERT_TRUE(keys->CreateInOrder(ctx, "/q", "x").ok());
  SetOptions o;
  o.PrevExist = "false";
  ASSERT_TRUE(keys->Set(ctx, "/a", "3", o).ok());
  std::vector<bool> one_shot;
  for (const auto& s : c.sent) one_shot.push_back(s.one_shot);
  // In call order: Create, Update, Delete, Get, CreateInOrder, then Set with a PrevExist
  // condition.
  EXPECT_THAT(one_shot, ::testing::ElementsAre(true, false, true, false, false, true));
  // Create and Update differ in their condition: the first demands an absent key, the second an
  // existing one.
  EXPECT_EQ(c.sent[0].req.URL.RawQuery, "prevExist=false");
  EXPECT_EQ(c.sent[1].req.URL.RawQuery, "prevExist=true");
}

// Builds an answer by hand for the decoder. Headers default to none, which is how the tests get an
// answer without an index.
HTTPResponse Answer(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
  HTTPResponse r;
  r.result(status);
  for (auto& [k, v] : h) r.set(k, v);
  r.body() = std::move(body);
  return r;
}

TEST(KeysResponseTest, Decoding) {
  // The adjacent raw strings join into one JSON text. Node and previous node differ in value, so a
  // mix-up of the two would show.
  auto ok = UnmarshalHTTPResponse(Answer(
      201,
      R"({"action":"set","node":{"key":"/a","value":"1","dir":false,"nodes":[{"key":"/a/b","dir":true}],)"
      R"("modifiedIndex":12,"createdIndex":10,"ttl":5,"expiration":"2026-01-01T00:00:00Z"},)"
      R"("prevNode":{"key":"/a","value":"0"}})",
      {{"X-Hoard-Index", "13"}, {"X-Hoard-Cluster-ID", "cafe"}}));
  ASSERT_TRUE(ok.ok()) << FailureText(ok.failure());
  EXPECT_EQ(ok->Action, "set");
  ASSERT_TRUE(ok->Node.has_value());
  // The text form leaves out the value, the directory flag and the child nodes.
  EXPECT_EQ(ok->Node->String(), "{Key: /a, CreatedIndex: 10, ModifiedIndex: 12, TTL: 5}");
  EXPECT_EQ(ok->Node->Nodes.size(), 1u);
  EXPECT_TRUE(ok->Node->Nodes[0].Dir);
  ASSERT_TRUE(ok->Node->Expiration);
  // 1767225600 is 2026-01-01T00:00:00Z in seconds since the Unix epoch.
  EXPECT_EQ(ok->Node->Expiration->time_since_epoch(), std::chrono::seconds(1767225600));
  EXPECT_EQ(ok->PrevNode->Value, "0");
  // Comes from the header, not from the node, whose modifiedIndex is 12.
  EXPECT_EQ(ok->Index, 13u);
  EXPECT_EQ(ok->ClusterID, "cafe");

  // An expiry in any zone and to the nanosecond is the instant it names.
  auto zoned = UnmarshalHTTPResponse(
      Answer(200, R"({"action":"get","node":{"key":"/a","expiration":"2026-01-01T02:00:00.000000005+02:00"}})"));
  ASSERT_TRUE(zoned.ok()) << FailureText(zoned.failure());
  ASSERT_TRUE(zoned->Node->Expiration);
  // 02:00 at offset +02:00 is midnight UTC, so the seconds equal those above and just the 5
  // nanoseconds are added.
  EXPECT_EQ(zoned->Node->Expiration->time_since_epoch(), std::chrono::seconds(1767225600) + 5ns);

  auto no_index = UnmarshalHTTPResponse(Answer(200, R"({"action":"get"})"));
  ASSERT_TRUE(no_index.ok());
  // A missing index header reads as 0 and is no error, unlike a malformed one in the table below.
  EXPECT_EQ(no_index->Index, 0u);

  struct Bad {
    unsigned status;
    const char* body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // A bad body, a bad index header and an error status each have their own text. A bad date at any
  // depth fails the whole answer. Server errors print as "code: message (cause) [index]", where
  // absent fields show as 0 or empty, and an error status whose body is not JSON gives the JSON
  // error instead.
  const Bad bad[] = {
      {200, "", {}, "client: response body is empty"},
      {200, "<html>", {}, std::string(ErrInvalidResponseJSON().message())},
      {200, R"({"node":{"modifiedIndex":"x"}})", {}, std::string(ErrInvalidResponseJSON().message())},
      {200, R"({"node":{"key":"/a","expiration":"tomorrow"}})", {}, std::string(ErrInvalidResponseJSON().message())},
      {200, R"({"node":{"key":"/a","expiration":"2026-13-01T00:00:00Z"}})", {},
       std::string(ErrInvalidResponseJSON().message())},
      {200, R"({"node":{"key":"/a","nodes":[{"key":"/a/b","expiration":"2026-01-01"}]}})", {},
       std::string(ErrInvalidResponseJSON().message())},
      {200, R"({"action":"get"})", {{"X-Hoard-Index", "12a"}}, "parsing \"12a\": invalid syntax"},
      {200, R"({"action":"get"})", {{"X-Hoard-Index", "1\"2"}}, "parsing \"1\\\"2\": invalid syntax"},
      {200, R"({"action":"get"})", {{"X-Hoard-Index", "99999999999999999999"}},
       "parsing \"99999999999999999999\": value out of range"},
      {404, R"({"errorCode":100,"message":"Key not found","cause":"/foo","index":7})", {},
       "100: Key not found (/foo) [7]"},
      {400, R"({"message":"only a message"})", {}, "0: only a message () [0]"},
      {502, "<html>bad gateway</html>", {}, std::string(ErrInvalidResponseJSON().message())},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    auto r = UnmarshalHTTPResponse(Answer(b.status, b.body, b.headers));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(FailureText(r.failure()), b.want);
  }
  // Nesting far deeper than any key path is refused, not decoded on an ever
  // deeper stack.
  std::string deep = R"({"node":)";
  // Each round opens an object and an array, so 5000 rounds nest some 10,000 levels. The second
  // loop closes them all, which keeps the text well-formed: the refusal has to come from the
  // depth, not from a syntax error.
  for (int i = 0; i < 5000; ++i) deep += R"({"nodes":[)";
  deep += "{}";
  for (int i = 0; i < 5000; ++i) deep += "]}";
  deep += "}";
  EXPECT_EQ(FailureText(UnmarshalHTTPResponse(Answer(200, deep)).failure()), ErrInvalidResponseJSON().message());

  auto e = UnmarshalHTTPResponse(Answer(404, R"({"errorCode":100,"message":"Key not found"})"));
  // Callers can get at the typed error and branch on its code, not just read its text.
  ASSERT_NE(e.failure_as<Error>(), nullptr);
  EXPECT_EQ(e.failure_as<Error>()->Code, 100);
}

TEST(KeysWatcherTest, AdvancesItsIndexAndBacksOffOnEmptyAnswers) {
  ScriptedClient c;
  std::vector<std::chrono::nanoseconds> waits;
  // Takes the place of the pause: it notes the requested length and returns true at once, which
  // tells the watcher to go on polling.
  auto keys = NewKeysAPIWithPrefix(&c, "/v2/keys", [&](const Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return true;
  });
  WatcherOptions o;
  // The watcher asks for the first index after this one, so 7 turns into waitIndex=8.
  o.AfterIndex = 7;
  o.Recursive = true;
  auto w = keys->MakeWatcher("/dir", o);
  for (int i = 0; i < 8; ++i) c.Answer(200, "");
  c.Answer(200, R"({"action":"set","node":{"key":"/dir/x","modifiedIndex":12}})");
  c.Answer(404, R"({"errorCode":401,"message":"The event in requested index is outdated and cleared"})");
  c.Answer(200, R"({"action":"set","node":{"key":"/dir/y","modifiedIndex":20}})");

  Context ctx;
  // This one call uses up nine answers: it polls through the eight empty ones and returns with the
  // event.
  auto r = w->Next(ctx);
  ASSERT_TRUE(r.ok()) << FailureText(r.failure());
  EXPECT_EQ(r->Node->Key, "/dir/x");
  ASSERT_EQ(c.sent.size(), 9u);
  // Empty answers must not move the index, or events in between would be skipped.
  for (const auto& s : c.sent) {
    EXPECT_EQ(s.req.URL.RawQuery, "recursive=true&wait=true&waitIndex=8");
  }
  // Capped exponential back-off with jitter between the empty answers.
  ASSERT_EQ(waits.size(), 8u);
  for (size_t i = 0; i < waits.size(); ++i) {
    // The cap doubles from 100ms: 100, 200, 400, 800, 1600, 3200, then 5000 twice, since 6400 and
    // 12800 exceed the limit. Each wait must lie between half its cap and the cap.
    auto cap = std::min<std::chrono::nanoseconds>(100ms * (1 << i), 5s);
    EXPECT_GE(waits[i], cap / 2) << i;
    EXPECT_LE(waits[i], cap) << i;
  }

  auto err = w->Next(ctx);
  ASSERT_NE(err.failure_as<Error>(), nullptr);
  EXPECT_EQ(err.failure_as<Error>()->Code, 401);
  // The event had modifiedIndex 12, so the next wait starts at 13.
  EXPECT_EQ(c.sent.back().req.URL.RawQuery, "recursive=true&wait=true&waitIndex=13");

  ASSERT_TRUE(w->Next(ctx).ok());  // the failed wait left the index as it was
  EXPECT_EQ(c.sent.back().req.URL.RawQuery, "recursive=true&wait=true&waitIndex=13");

  auto from_now = keys->MakeWatcher("/x");
  c.Answer(200, R"({"action":"set","node":{"key":"/x","modifiedIndex":30}})");
  ASSERT_TRUE(from_now->Next(ctx).ok());
  // Without options the index sent is 0, not 0 + 1, so a fresh watcher does not ask for index 1.
  EXPECT_EQ(c.sent.back().req.URL.RawQuery, "recursive=false&wait=true&waitIndex=0");
}

// A success answer that carries no node names no event to move past: the
// watcher reports it and asks for the same index again, whatever index the
// answer's header gives.
TEST(KeysWatcherTest, AnAnswerWithoutANodeKeepsTheWaitIndex) {
  ScriptedClient c;
  auto keys = NewKeysAPIWithPrefix(&c, "/v2/keys", [](const Context&, std::chrono::nanoseconds) { return true; });
  WatcherOptions o;
  o.AfterIndex = 4;
  auto w = keys->MakeWatcher("/x", o);
  // The index 40 in the header is bait: a watcher that trusted it would ask for 41 next.
  c.Answer(200, R"({"action":"get"})", {{"X-Hoard-Index", "40"}});
  c.Answer(200, R"({"action":"set"})");
  c.Answer(200, R"({"action":"set","node":{"key":"/x","modifiedIndex":6}})", {{"X-Hoard-Index", "40"}});
  Context ctx;
  for (int i = 0; i < 2; ++i) {
    auto r = w->Next(ctx);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(FailureText(r.failure()), ErrInvalidResponseJSON().message()) << i;
  }
  auto r = w->Next(ctx);
  ASSERT_TRUE(r.ok()) << FailureText(r.failure());
  EXPECT_EQ(r->Node->ModifiedIndex, 6u);
  ASSERT_EQ(c.sent.size(), 3u);
  // All three requests ask for 5, that is AfterIndex 4 plus one; the event at 6 would have been
  // missed had either earlier answer moved the index.
  for (const auto& s : c.sent) EXPECT_EQ(s.req.URL.RawQuery, "recursive=false&wait=true&waitIndex=5");
}

TEST(KeysWatcherTest, StopsWaitingWhenTheContextEnds) {
  ScriptedClient c;
  c.Answer(200, "");
  std::stop_source stop;
  auto keys = NewKeysAPIWithPrefix(&c, "/v2/keys", [&](const Context&, std::chrono::nanoseconds) {
    // Acts as a pause cut short: the context is cancelled during the wait, and false tells the
    // watcher to give up.
    stop.request_stop();
    return false;
  });
  auto r = keys->MakeWatcher("/x")->Next(Context(stop.get_token()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FailureText(r.failure()), "context canceled");
  // No second request may follow the cancelled pause.
  EXPECT_EQ(c.sent.size(), 1u);
}

}  // namespace
}  // namespace unicorv::hoard::client
