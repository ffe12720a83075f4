/*
 * Runs the namespace lifecycle plugin against a fake cache, a fake live client and a clock the
 * tests control. Both fakes count their reads, so a test can check which source an answer came
 * from as well as whether the request was admitted. Tests on the fixture seed the two namespace
 * maps or set an error, send requests through the plugin and compare errors and counters. The last
 * test does without the fixture and builds the plugin through the registry, to check what
 * initialization demands.
 */
#include "server/plugin/pkg/admission/namespace/lifecycle/admission.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/api/errors/errors.h"
#include "server/admission/testing/stepping_clock.h"
#include "server/admission/attributes.h"

namespace unicorv::server::plugin::pkg::admission::namespace_::lifecycle {
namespace {

namespace apierrors = machinery::api::errors;
namespace v1 = ::unicorv::pkg::api::v1;
using admission::AttributesRecord;
using admission::Error;
using admission::Operation;
using namespace std::chrono_literals;

using ::unicorv::server::admission::testing::SteppingClock;

initializer::NamespacePtr Ns(const std::string& name, const std::string& phase) {
  auto ns = std::make_shared<v1::Namespace>();
  ns->ObjectMeta.Name = name;
  ns->Status.Phase = phase;
  return ns;
}

// Both fakes answer a missing name with this same error, so its text, such as namespaces "nowhere"
// not found, can be compared whole whichever source produced it.
Error NotFound(const std::string& name) { return apierrors::ToError(apierrors::NewNotFound({"", "namespaces"}, name)); }

// Stands in for the informer cache. A read is counted before anything else, so failed and missing
// lookups count too, and a set err wins over any seeded namespace.
struct FakeLister : initializer::NamespaceLister {
  initializer::NamespaceResult Get(const std::string& name) const override {
    ++reads;
    if (err) return {nullptr, err};
    // Matches one read number exactly and leaves the map alone: with 2, the first read misses, the
    // second finds the namespace, and a third would miss again unless the map holds it.
    if (reads == appear_on_read) return {Ns(name, "Active"), {}};
    auto it = namespaces.find(name);
    if (it == namespaces.end()) return {nullptr, NotFound(name)};
    return {it->second, {}};
  }
  std::map<std::string, initializer::NamespacePtr> namespaces;
  Error err;
  int appear_on_read = -1;  // a missing namespace shows up on this read
  // Mutable because Get is const in the interface yet has to count.
  mutable int reads = 0;
};

// The live source. It is kept apart from the lister so that a test can make the two disagree, or
// require that this one was never asked.
struct FakeClient : initializer::ExternalClientSet {
  initializer::NamespaceResult GetNamespace(const admission::request::Context&, const std::string& name) override {
    ++reads;
    if (err) return {nullptr, err};
    auto it = namespaces.find(name);
    if (it == namespaces.end()) return {nullptr, NotFound(name)};
    return {it->second, {}};
  }
  std::map<std::string, initializer::NamespacePtr> namespaces;
  Error err;
  int reads = 0;
};

// The default name "web" is part of the expected messages in the tests below, so changing it
// breaks those comparisons.
AttributesRecord PodIn(const std::string& ns, Operation op, const std::string& name = "web") {
  return AttributesRecord({"", "v1", "Pod"}, ns, name, {"", "v1", "pods"}, "", op, nullptr, nullptr, nullptr);
}
// A namespace object is addressed by its own name, and the request's namespace field stays empty.
AttributesRecord NamespaceOp(const std::string& name, Operation op) {
  return AttributesRecord({"", "v1", "Namespace"}, "", name, {"", "v1", "namespaces"}, "", op, nullptr, nullptr,
                          nullptr);
}

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest()
      : plugin_(std::set<std::string>{"default", "corv-system", "corv-public"}, &clock_),
        lister_(std::make_shared<FakeLister>()),
        client_(std::make_shared<FakeClient>()) {
    // The lambda reads synced_ on each call, so a test can flip the flag after the plugin is built
    // and the next check sees it.
    plugin_.SetNamespaceLister(lister_, [this] { return synced_; });
    plugin_.SetExternalCorvClientSet(client_);
  }
  Error Admit(const AttributesRecord& a) { return plugin_.Admit(admission::request::Context(), a); }

  // Declared before plugin_, which is constructed with its address; members are built in this
  // order and destroyed in reverse, so the clock outlives the plugin.
  SteppingClock clock_;
  Lifecycle plugin_;
  std::shared_ptr<FakeLister> lister_;
  std::shared_ptr<FakeClient> client_;
  bool synced_ = true;
};

// One table covers the rules that depend only on the operation, the object and the namespace's
// phase. The fixture is shared by all cases, so state left in the plugin by one case is still
// there for the next.
TEST_F(LifecycleTest, Decisions) {
  lister_->namespaces = {{"team", Ns("team", "Active")}, {"ending", Ns("ending", "Terminating")}};
  // The live client gets the same namespaces as the cache, so a fallback to a live read gives the
  // same answer and "nowhere" is missing from both.
  client_->namespaces = lister_->namespaces;
  struct Case {
    const char* what;
    AttributesRecord attrs;
    int code;  // 0: accepted
    std::string message;
  };
  std::vector<Case> cases = {
      {"delete of a permanent namespace", NamespaceOp("default", Operation::kDelete), 403,
       R"(namespaces "default" is forbidden: this namespace may not be deleted)"},
      {"delete of corv-system", NamespaceOp("corv-system", Operation::kDelete), 403,
       R"(namespaces "corv-system" is forbidden: this namespace may not be deleted)"},
      {"a pod named default", PodIn("team", Operation::kDelete, "default"), 0, ""},
      {"create a namespace", NamespaceOp("new", Operation::kCreate), 0, ""},
      {"create in an active namespace", PodIn("team", Operation::kCreate), 0, ""},
      {"create in a missing namespace", PodIn("nowhere", Operation::kCreate), 404, R"(namespaces "nowhere" not found)"},
      {"update in a missing namespace", PodIn("nowhere", Operation::kUpdate), 404, R"(namespaces "nowhere" not found)"},
      {"create in a terminating namespace", PodIn("ending", Operation::kCreate), 403,
       R"(pods "web" is forbidden: unable to create new content in namespace ending because it is being terminated.)"},
      {"update in a terminating namespace", PodIn("ending", Operation::kUpdate), 0, ""},
      {"delete in a terminating namespace", PodIn("ending", Operation::kDelete), 0, ""},
      {"access review in a missing namespace",
       AttributesRecord({"authorization.cvz.internal", "v1", "LocalSubjectAccessReview"}, "nowhere", "",
                        {"authorization.cvz.internal", "v1", "localsubjectaccessreviews"}, "", Operation::kCreate,
                        nullptr, nullptr, nullptr),
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = Admit(c.attrs);
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    // Unwraps the status to reach the numeric code. The ASSERT after it ends the whole test on
    // null, because the next line dereferences the pointer.
    const auto* st = apierrors::AsStatusError(err);
    ASSERT_NE(st, nullptr) << err.Text();
    EXPECT_EQ(st->ErrStatus.Code, c.code);
    EXPECT_EQ(err.Text(), c.message);
  }
  EXPECT_FALSE(plugin_.Handles(Operation::kConnect));
  EXPECT_TRUE(plugin_.Handles(Operation::kCreate));
}

// Follows one namespace through three stages on the same counters, so the expected reads add up: 0
// after the create, 2 lister reads after the second request, and the first live read only in the
// third.
TEST_F(LifecycleTest, NamespaceOutsideTheCacheIsLookedUpOnce) {
  // Creating a namespace reads nothing.
  EXPECT_FALSE(Admit(NamespaceOp("fresh", Operation::kCreate)));
  EXPECT_EQ(lister_->reads, 0);

  // Just created: the cache shows it after the short wait; no live read.
  lister_->appear_on_read = 2;
  // The first lister read misses and the second finds the namespace, so the total of 2 shows that
  // the plugin asked the cache again before going to the client.
  EXPECT_FALSE(Admit(PodIn("fresh", Operation::kCreate)));
  EXPECT_EQ(lister_->reads, 2);
  EXPECT_EQ(client_->reads, 0);

  // Still not in the cache: the live read finds it.
  lister_->appear_on_read = -1;
  // The earlier hit was never stored in the lister's map, so the cache misses again here and only
  // the client can supply the namespace.
  client_->namespaces["fresh"] = Ns("fresh", "Active");
  EXPECT_FALSE(Admit(PodIn("fresh", Operation::kCreate)));
  EXPECT_EQ(client_->reads, 1);
}

// The cache says Active and the client says Terminating throughout, so each outcome reveals which
// of them was believed.
TEST_F(LifecycleTest, RecentlyDeletedNamespaceIsReadLive) {
  lister_->namespaces = {{"team", Ns("team", "Active")}};
  client_->namespaces = {{"team", Ns("team", "Terminating")}};
  EXPECT_FALSE(Admit(NamespaceOp("team", Operation::kDelete)));
  // The informer still shows it active; the live read says terminating.
  Error err = Admit(PodIn("team", Operation::kCreate));
  EXPECT_TRUE(apierrors::IsForbidden(err)) << err.Text();
  EXPECT_EQ(client_->reads, 1);
  // Updates read live too, and pass.
  EXPECT_FALSE(Admit(PodIn("team", Operation::kUpdate)));
  EXPECT_EQ(client_->reads, 2);
  // After 30 s the cache is trusted again.
  clock_.Step(31s);
  // The client would still answer Terminating, so acceptance together with an unchanged count of 2
  // shows that the cache decided. The step of 31 s lies just past the 30 s limit.
  EXPECT_FALSE(Admit(PodIn("team", Operation::kCreate)));
  EXPECT_EQ(client_->reads, 2);
}

// Takes the sources down one at a time: a lister error, then a live read error, then a cache that
// never syncs. The first two are internal errors and the last is a refusal.
TEST_F(LifecycleTest, Failures) {
  lister_->err = Error(base::Unavailable("cache broken"));
  Error err = Admit(PodIn("team", Operation::kCreate));
  EXPECT_TRUE(apierrors::IsInternalError(err));
  EXPECT_EQ(err.Text(), "Internal error occurred: cache broken");

  // With its error cleared, the lister has no "team" and reports it missing, which sends the
  // lookup on to the failing client.
  lister_->err = {};
  client_->err = Error(base::Unavailable("server down"));
  err = Admit(PodIn("team", Operation::kCreate));
  EXPECT_TRUE(apierrors::IsInternalError(err));

  // Not synced within 10 s.
  synced_ = false;
  // Measured on the clock given to the plugin. Nothing here steps it, so the 10 s that pass come
  // from the plugin's own waiting.
  auto start = clock_.SteadyNow();
  err = Admit(PodIn("team", Operation::kCreate));
  EXPECT_TRUE(apierrors::IsForbidden(err));
  EXPECT_EQ(err.Text(), R"(pods "web" is forbidden: not yet ready to handle request)");
  EXPECT_EQ(clock_.SteadyNow() - start, 10s);
}

TEST_F(LifecycleTest, RequestEndedWhileWaitingGetsItsOwnError) {
  // Whichever wait the request is in when it ends, it is answered with its
  // own end, not a refusal of its namespace, and nothing is read live.
  struct Case {
    const char* what;
    bool synced;
  };
  for (const Case& c : {Case{"waiting for the cache to sync", false}, Case{"waiting for a missing namespace", true}}) {
    SCOPED_TRACE(c.what);
    synced_ = c.synced;
    auto [ctx, cancel] = admission::request::WithCancel(admission::request::Context());
    // Cancelled before Admit is called, so the context has already ended when either wait begins
    // and the outcome doesn't depend on timing.
    cancel();
    Error err = plugin_.Admit(ctx, PodIn("fresh", Operation::kCreate));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), Error(ctx.Err()).Text());
    EXPECT_FALSE(apierrors::IsForbidden(err)) << err.Text();
    // The counter is not reset between the two cases, so zero must hold across both.
    EXPECT_EQ(client_->reads, 0);
  }
}

TEST(LifecycleSetupTest, RegistryValidatesTheSources) {
  admission::Plugins plugins;
  Register(plugins);
  EXPECT_EQ(plugins.Registered(), std::vector<std::string>{"NamespaceLifecycle"});
  // Supplies nothing, so validation has to fail on the first source it checks.
  struct None : admission::PluginInitializer {
    void Initialize(admission::Interface&) const override {}
  };
  auto none = plugins.InitPlugin("NamespaceLifecycle", "ignored: true", None());
  EXPECT_EQ(none.status().message(), "missing namespaceLister");

  struct Factory : initializer::ExternalInformerFactory {
    std::shared_ptr<const initializer::NamespaceLister> Namespaces() override { return std::make_shared<FakeLister>(); }
    std::function<bool()> NamespacesHaveSynced() override { return [] { return true; }; }
  };
  // Provides the informers but a null client. The error moves from the lister to the client, which
  // shows that the lister is checked first and that a null client counts as missing.
  initializer::PluginInitializer informers_only(nullptr, std::make_shared<Factory>(), nullptr);
  EXPECT_EQ(plugins.InitPlugin("NamespaceLifecycle", std::nullopt, informers_only).status().message(),
            "missing client");
  initializer::PluginInitializer both(std::make_shared<FakeClient>(), std::make_shared<Factory>(), nullptr);
  auto ok = plugins.InitPlugin("NamespaceLifecycle", std::nullopt, both);
  ASSERT_TRUE(ok.ok()) << ok.status().ToString();
  EXPECT_NE(*ok, nullptr);
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::admission::namespace_::lifecycle
