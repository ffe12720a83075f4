// A get or list at a version the watch cache has not reached waits for it
// without its handler thread: the handler returns unanswered and the answer
// comes once the cache is there. A writer that cannot answer later waits
// on its thread as before.
#include <gtest/gtest.h>

#include <future>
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

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
