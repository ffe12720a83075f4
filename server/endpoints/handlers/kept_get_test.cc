// A GET whose answer is the object the watch cache holds is written from
// the object's kept bytes; every answer must be byte for byte the one the
// usual path (read, decode, encode) gives. Each case serves one request
// through a getter that only gets (the usual path) and through the store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/endpoints/handlers/cached_store_testing.h"
#include "server/endpoints/handlers/kept_get.h"

namespace unicorv::server::endpoints::handlers {
namespace {

using namespace cachedtest;  // NOLINT(build/namespaces)

// The usual path: a getter that cannot hand out the stored object.
class PlainGetter final : public registry::rest::Getter {
 public:
  explicit PlainGetter(std::shared_ptr<const Store> s) : s_(std::move(s)) {}
  ObjectPtr New() const override { return s_->New(); }
  ObjectResult Get(const request::Context& ctx, const std::string& name,
                   const registry::rest::metav1::GetOptions& o) const override {
    return s_->Get(ctx, name, o);
  }

 private:
  std::shared_ptr<const Store> s_;
};

struct Answers {
  http::ResponseRecorder plain, kept;
};

Answers ServeBoth(Env& env, const RequestScope& scope, const testing::Req& r) {
  Answers a;
  a.plain = Serve(GetResource(std::make_shared<PlainGetter>(env.store()), nullptr, scope), r);
  a.kept = Serve(GetResource(env.store(), nullptr, scope), r);
  return a;
}

void ExpectSame(const Answers& a) {
  EXPECT_EQ(a.kept.status, a.plain.status) << a.kept.body;
  EXPECT_EQ(a.kept.header[http::bh::field::content_type], a.plain.header[http::bh::field::content_type]);
  EXPECT_EQ(a.kept.body, a.plain.body);
}

void FillPods(Env& env) {
  env.Put(Pod("ns", "a", "n1", {{"app", "web"}}));
  env.Put(Pod("other", "d", "n2"));
}

TEST(KeptGetTest, APodFromTheCacheIsTheUsualAnswersBytes) {
  const RequestScope scope = testing::PodScope();
  const std::string a = "/api/v1/namespaces/ns/pods/a";
  struct Case {
    std::string name, target, accept;
    int status;
    bool keeps;  // whether the pod keeps the answer's bytes
  };
  const std::vector<Case> cases = {
      {"json", a, "", 200, true},
      {"protobuf", a, kProtobuf, 200, true},
      {"any media type", a, "*/*", 200, true},
      {"pretty by accept", a, "application/json;pretty=1", 200, true},
      {"another namespace", "/api/v1/namespaces/other/pods/d", "", 200, true},
      {"pretty by query", a + "?pretty=1", "", 200, false},
      {"with a version", a + "?resourceVersion=0", kProtobuf, 200, false},
      {"yaml", a, "application/yaml", 200, false},
      {"metadata form", a, "application/json;as=PartialObjectMetadata;g=meta.cvz.internal;v=v1alpha1", 200, false},
      {"table, which this scope does not serve", a, "application/json;as=Table;g=meta.cvz.internal;v=v1alpha1", 406,
       false},
      {"not acceptable", a, "text/html", 406, false},
      {"missing", "/api/v1/namespaces/ns/pods/none", "", 404, false},
      {"missing protobuf", "/api/v1/namespaces/ns/pods/none", kProtobuf, 404, false},
      {"the name in another namespace", "/api/v1/namespaces/other/pods/a", "", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.target + " " + c.accept);
    Env env(Pods());
    FillPods(env);
    const testing::Req r{.target = c.target, .accept = c.accept};
    Answers first = ServeBoth(env, scope, r);
    ExpectSame(first);
    EXPECT_EQ(first.plain.status, c.status) << first.plain.body;
    EXPECT_EQ(env.KeptForms() > 0, c.keeps);
    // Again, from the kept bytes alone where they are kept.
    Answers again = ServeBoth(env, scope, r);
    ExpectSame(again);
    EXPECT_EQ(again.kept.body, first.plain.body);
  }
}

// A changed, a deleted and a re-created pod, through the cache and behind
// it (written to the storage the cache has not caught up with yet): never
// the bytes of an older object.
TEST(KeptGetTest, AChangedDeletedOrNewPodIsNeverAnsweredWithOlderBytes) {
  const RequestScope scope = testing::PodScope();
  for (const std::string accept : {"", kProtobuf}) {
    SCOPED_TRACE(accept);
    Env env(Pods());
    env.Put(Pod("ns", "a", "n1", {{"v", "1"}}));
    const testing::Req r{.target = "/api/v1/namespaces/ns/pods/a", .accept = accept};
    Answers before = ServeBoth(env, scope, r);
    ExpectSame(before);
    ASSERT_EQ(before.kept.status, 200);

    env.Put(Pod("ns", "a", "n1", {{"v", "2"}}), true);
    Answers changed = ServeBoth(env, scope, r);
    ExpectSame(changed);
    EXPECT_NE(changed.kept.body, before.kept.body);

    env.Remove("pods/ns/a");
    Answers deleted = ServeBoth(env, scope, r);
    ExpectSame(deleted);
    EXPECT_EQ(deleted.kept.status, 404);

    env.Put(Pod("ns", "a", "n2"));
    Answers recreated = ServeBoth(env, scope, r);
    ExpectSame(recreated);
    EXPECT_NE(recreated.kept.body, changed.kept.body);

    // Written to the storage while the cache gets no events: it holds the
    // older object, or none, or one the storage no longer has.
    env.raw().HoldEvents(true);
    auto out = Pods().new_obj();
    auto err = env.raw().GuaranteedUpdate({}, "pods/ns/a", out, false, nullptr, storage::SimpleUpdate([](ObjectPtr) {
                                            return std::pair{Pod("ns", "a", "n2", {{"v", "3"}}), storage::Error()};
                                          }),
                                          nullptr);
    ASSERT_FALSE(err) << err.Text();
    Answers behind = ServeBoth(env, scope, r);
    ExpectSame(behind);
    EXPECT_NE(behind.kept.body, recreated.kept.body);
    ASSERT_FALSE(env.raw().Create({}, "pods/ns/fresh", Pod("ns", "fresh", "n1"), Pods().new_obj(), 0));
    Answers fresh = ServeBoth(env, scope, {.target = "/api/v1/namespaces/ns/pods/fresh", .accept = accept});
    ExpectSame(fresh);
    EXPECT_EQ(fresh.kept.status, 200);
    ASSERT_FALSE(env.raw().Delete({}, "pods/ns/a", Pods().new_obj(), nullptr));
    Answers gone = ServeBoth(env, scope, r);
    ExpectSame(gone);
    EXPECT_EQ(gone.kept.status, 404);
    env.raw().HoldEvents(false);
  }
}

// One handler answers GETs of every form in turn, and a form it worked out
// for one Accept header or client is never the answer to another: each is
// the usual path's bytes, also past the forms the handler keeps.
TEST(KeptGetTest, OneHandlerAnswersEachRequestInItsOwnForm) {
  const RequestScope scope = testing::PodScope();
  Env env(Pods());
  FillPods(env);
  const http::Handler plain = GetResource(std::make_shared<PlainGetter>(env.store()), nullptr, scope);
  const http::Handler kept = GetResource(env.store(), nullptr, scope);
  struct Case {
    std::string target, accept, agent;
  };
  const std::string a = "/api/v1/namespaces/ns/pods/a";
  std::vector<Case> cases = {
      {a, "", ""},
      {a, kProtobuf, ""},
      {a, "", "curl/8.0"},  // indented for curl
      {a, "application/json;pretty=1", ""},
      {a, "application/yaml", ""},
      {a, "text/html", ""},
      {a, kProtobuf, "curl/8.0"},
      {a + "?pretty=0", "", "curl/8.0"},
      {"/api/v1/namespaces/other/pods/d", "", ""},
      {"/api/v1/namespaces/ns/pods/none", kProtobuf, ""},
  };
  for (size_t i = 0; i < internal::KeptForms::kMaxForms + 2; ++i) {
    cases.push_back({a, fmt::format("application/json, text/x-{}", i), ""});
  }
  auto serve = [](const http::Handler& h, const Case& c) {
    http::ServerRequest req = testing::MakeRequest({.target = c.target, .accept = c.accept});
    if (!c.agent.empty()) req.msg.set(http::bh::field::user_agent, c.agent);
    http::ResponseRecorder w;
    h(req, w);
    return w;
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("round {}: {} accept '{}' agent '{}'", round, c.target, c.accept, c.agent));
      ExpectSame({serve(plain, c), serve(kept, c)});
    }
  }
  EXPECT_GT(env.KeptForms(), 0u);
}

TEST(KeptGetTest, AnAuditOfResponseBodiesStillGetsThePod) {
  auto event = std::make_shared<apis::audit::Event>();
  const RequestScope scope = AuditedPodScope(event);
  Env env(Pods());
  FillPods(env);
  auto w = Serve(GetResource(env.store(), nullptr, scope), {.target = "/api/v1/namespaces/ns/pods/a"});
  ASSERT_EQ(w.status, 200) << w.body;
  ASSERT_TRUE(event->ResponseObject.has_value());
  EXPECT_NE(std::string(event->ResponseObject->Raw.data).find("\"name\":\"a\""), std::string::npos);
  EXPECT_EQ(env.KeptForms(), 0u);
}

TEST(KeptGetTest, AClusterScopedNodeIsTheUsualAnswersBytes) {
  const RequestScope scope = NodeScope();
  const KindSpec nodes = Nodes();
  Env env(nodes);
  api::Node n;
  n.ObjectMeta.Name = "n1";
  n.Spec.PodCIDR = "10.0.0.0/24";
  env.Put(runtime::MakeObject(std::move(n)));
  for (const std::string accept : {"", kProtobuf}) {
    SCOPED_TRACE(accept);
    Answers a = ServeBoth(env, scope, {.target = "/api/v1/nodes/n1", .accept = accept});
    ExpectSame(a);
    EXPECT_EQ(a.kept.status, 200);
  }
  EXPECT_EQ(env.KeptForms(), 2u);
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
