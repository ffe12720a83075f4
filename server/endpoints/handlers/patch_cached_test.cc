// PATCH through the registry store and the watch cache, over a storage that
// starts each update from the cache's copy as the version-3 store does.
#include <gtest/gtest.h>

#include <string>

#include "pkg/api/register.h"
#include "server/endpoints/handlers/cached_store_testing.h"
#include "server/registry/rest/strategy.h"

namespace unicorv::server::endpoints::handlers {
namespace {

using namespace cachedtest;  // NOLINT(build/namespaces)

class PodUpdates final : public registry::rest::SchemeTyper, public registry::rest::RESTUpdateStrategy {
 public:
  PodUpdates() : registry::rest::SchemeTyper(&api::Scheme()) {}
  bool NamespaceScoped() const override { return true; }
  bool AllowCreateOnUpdate() const override { return false; }
  bool AllowUnconditionalUpdate() const override { return true; }
  void PrepareForUpdate(const registry::rest::Context&, runtime::Object&, runtime::Object&) const override {}
  registry::rest::FieldErrorList ValidateUpdate(const registry::rest::Context&, runtime::Object&,
                                                runtime::Object&) const override {
    return {};
  }
  void Canonicalize(runtime::Object&) const override {}
};

class PatchCachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.raw().StartFromSuggestions(true);
    env_.store()->UpdateStrategy = std::make_shared<PodUpdates>();
    auto pod = Pod("ns", "a", "n1");
    pod->As<api::Pod>()->ObjectMeta.UID = "uid-a";
    env_.Put(pod);
  }
  http::ResponseRecorder Annotate(const std::string& key, const std::string& value) {
    const RequestScope scope = testing::PodScope();
    return Serve(PatchResource(env_.store(), scope, nullptr, scope.Convertor),
                 {.method = "PATCH",
                  .target = "/api/v1/namespaces/ns/pods/a",
                  .body = R"({"metadata":{"annotations":{")" + key + R"(":")" + value + R"("}}})",
                  .content_type = "application/merge-patch+json"});
  }
  std::map<std::string, std::string> Stored() {
    auto out = runtime::MakeObject(api::Pod{});
    EXPECT_FALSE(env_.raw().Get({}, "pods/ns/a", "", out, false));
    return out->As<api::Pod>()->ObjectMeta.Annotations;
  }
  Env env_{Pods()};
};

// While the cache has not yet seen this server's answered writes, a client's
// next patch of its own key would be checked against a copy without its own
// last write, which then reads as someone else's change of that key.
TEST_F(PatchCachedTest, AClientsNextPatchIsNotCheckedAgainstACopyOlderThanItsOwnWrite) {
  env_.raw().HoldEvents(true);
  for (const std::string v : {"1", "2", "3"}) {
    auto w = Annotate("mine", v);
    EXPECT_EQ(w.status, 200) << w.body;
  }
  auto theirs = Annotate("theirs", "x");
  EXPECT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_EQ(Stored().at("mine"), "3");
  EXPECT_EQ(Stored().at("theirs"), "x");
  env_.raw().HoldEvents(false);
}

// A change the cache has not seen (written behind it), of a key the patch
// does not touch: the patch started from the cache's copy is applied again
// over the stored object, and both changes stay.
TEST_F(PatchCachedTest, AnotherWritersChangeBehindTheCacheIsKept) {
  env_.raw().HoldEvents(true);
  auto other = runtime::MakeObject(api::Pod{});
  ASSERT_FALSE(env_.raw().GuaranteedUpdate(
      {}, "pods/ns/a", other, false, nullptr, storage::SimpleUpdate([](ObjectPtr cur) {
        cur->As<api::Pod>()->ObjectMeta.Annotations["theirs"] = "x";
        return std::pair{cur, storage::Error()};
      }),
      nullptr));
  auto w = Annotate("mine", "1");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Stored().at("theirs"), "x");
  EXPECT_EQ(Stored().at("mine"), "1");
  env_.raw().HoldEvents(false);
}

// The same key changed behind the cache: the patch cannot be applied again
// over the stored object, and the answer says why, with both versions.
TEST_F(PatchCachedTest, AnotherWritersChangeOfTheSameKeyIsAMeaningfulConflict) {
  env_.raw().HoldEvents(true);
  auto other = runtime::MakeObject(api::Pod{});
  ASSERT_FALSE(env_.raw().GuaranteedUpdate(
      {}, "pods/ns/a", other, false, nullptr, storage::SimpleUpdate([](ObjectPtr cur) {
        cur->As<api::Pod>()->ObjectMeta.Annotations["mine"] = "theirs";
        return std::pair{cur, storage::Error()};
      }),
      nullptr));
  auto w = Annotate("mine", "1");
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_NE(w.body.find(R"(Operation cannot be fulfilled on pods \"a\": there is a meaningful conflict )"
                        R"((firstResourceVersion: \")"),
            std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find(R"(currentResourceVersion: \")"), std::string::npos) << w.body;
  EXPECT_EQ(Stored().at("mine"), "theirs");
  env_.raw().HoldEvents(false);
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
