// A get or list at a version the watch cache has not reached waits for it
// without its handler thread: the handler returns unanswered and the answer
// comes once the cache is there. A writer that cannot answer later waits
// on its thread as before.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/answer_later_testing.h"
#include "server/endpoints/handlers/cached_store_testing.h"

namespace unicorv::server::endpoints::handlers {
namespace {

using namespace cachedtest;  // NOLINT(build/namespaces)

TEST(ReadLaterTest, ReadsAtAVersionNotReachedAreAnsweredOnceTheCacheIsThere) {
  Env env(Pods());
  env.Put(Pod("ns", "a", "n1"));
  const RequestScope scope = testing::PodScope();
  const http::Handler get = GetResource(env.store(), nullptr, scope);
  const http::Handler list = ListResource(env.store(), nullptr, scope, false, std::chrono::seconds(0));
  const std::string next = std::to_string(env.cache().watch_cache().ResourceVersion() + 1);
  struct Case {
    std::string name;
    const http::Handler* h;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"get", &get, "/api/v1/namespaces/ns/pods/a?resourceVersion=" + next},
      {"list", &list, "/api/v1/namespaces/ns/pods?resourceVersion=" + next},
  };
  std::vector<std::unique_ptr<http::testing::LaterRecorder>> later;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerRequest req = testing::MakeRequest({.target = c.target});
    auto& w = later.emplace_back(std::make_unique<http::testing::LaterRecorder>());
    (*c.h)(req, *w);  // returns without the cache's version
    EXPECT_FALSE(w->Started());
    EXPECT_FALSE(w->later->sent());
  }
  // Without a later answer the read waits on its own thread.
  auto on_thread = std::async(std::launch::async, [&] { return Serve(get, {.target = cases[0].target}); });

  env.Put(Pod("ns", "b", "n1"));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto sent = later[i]->later->WaitSent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->result_int(), 200) << sent->body();
    EXPECT_NE(sent->body().find("\"name\":\"a\""), std::string::npos) << sent->body();
  }
  EXPECT_NE(later[1]->later->WaitSent()->body().find("\"name\":\"b\""), std::string::npos);
  auto plain = on_thread.get();
  EXPECT_EQ(plain.status, 200) << plain.body;
}

// Reads at version 0 while the cache is behind a write answered through it,
// and reads while the cache is not filled yet, wait for it holding no
// thread; a read at version 0 that waited its whole second reads from the
// storage, and so does the next one at once while the cache stays behind.
TEST(ReadLaterTest, ReadsWaitingForACacheBehindOrNotFilledHoldNoThread) {
  const RequestScope scope = testing::PodScope();
  auto begin = [&](const http::Handler& h, const std::string& target) {
    http::ServerRequest req = testing::MakeRequest({.target = target});
    auto w = std::make_unique<http::testing::LaterRecorder>();
    h(req, *w);
    return w;
  };
  auto answered = [](http::testing::LaterRecorder& w, const std::string& name) {
    std::optional<http::Response> sent = w.later->WaitSent();
    if (!sent) return std::string("nothing sent");
    if (sent->result_int() != 200) return std::to_string(sent->result_int()) + " " + sent->body();
    return sent->body().find("\"name\":\"" + name + "\"") != std::string::npos ? std::string("ok") : sent->body();
  };
  const std::string pods = "/api/v1/namespaces/ns/pods";
  {
    SCOPED_TRACE("behind a write");
    Env env(Pods());
    env.Put(Pod("ns", "a", "n1"));
    const http::Handler get = GetResource(env.store(), nullptr, scope);
    const http::Handler list = ListResource(env.store(), nullptr, scope, false, std::chrono::seconds(0));
    env.raw().HoldEvents(true);
    auto out = Pods().new_obj();
    ASSERT_FALSE(env.cache().Create({}, "pods/ns/b", Pod("ns", "b", "n1"), out, 0));
    auto got = begin(get, pods + "/b?resourceVersion=0");
    auto listed = begin(list, pods + "?resourceVersion=0");
    EXPECT_FALSE(got->Started() || got->later->sent());
    EXPECT_FALSE(listed->Started() || listed->later->sent());
    env.raw().HoldEvents(false);
    EXPECT_EQ(answered(*got, "b"), "ok");
    EXPECT_EQ(answered(*listed, "b"), "ok");

    env.raw().HoldEvents(true);
    ASSERT_FALSE(env.cache().Create({}, "pods/ns/c", Pod("ns", "c", "n1"), out, 0));
    auto waited = begin(get, pods + "/c?resourceVersion=0");
    EXPECT_FALSE(waited->Started() || waited->later->sent());
    EXPECT_EQ(answered(*waited, "c"), "ok") << "from the storage, once the wait ran out";
    auto next = begin(get, pods + "/c?resourceVersion=0");
    EXPECT_TRUE(next->Started()) << "a read waited again for the cache given up on";
    EXPECT_EQ(next->status, 200) << next->body;
    env.raw().HoldEvents(false);
  }
  {
    SCOPED_TRACE("not filled");
    auto raw = std::make_shared<registry::generic::testing::MemoryStorage>();
    auto out = Pods().new_obj();
    ASSERT_FALSE(raw->Create({}, "pods/ns/a", Pod("ns", "a", "n1"), out, 0));
    raw->FailNext(1, storage::Error(base::Unavailable("the store is away")));  // the cache's first list
    Env env(Pods(), raw);
    const http::Handler get = GetResource(env.store(), nullptr, scope);
    auto at_version = begin(get, pods + "/a?resourceVersion=1");
    auto at_zero = begin(get, pods + "/a?resourceVersion=0");
    EXPECT_FALSE(at_version->Started() || at_version->later->sent());
    EXPECT_FALSE(at_zero->Started() || at_zero->later->sent());
    EXPECT_EQ(answered(*at_version, "a"), "ok");
    EXPECT_EQ(answered(*at_zero, "a"), "ok");
  }
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
