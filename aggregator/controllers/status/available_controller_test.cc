// The "Available" decision for local and remote APIServices, and the sync
// that writes it onto a copy.
#include "aggregator/controllers/status/available_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "aggregator/controllers/loop.h"
#include "aggregator/testing/testing.h"
#include "base/testing/log_capture.h"

namespace unicorv::aggregator::controllers::status {
namespace {

using aggregator::testing::MakeAPIService;

// A delete event is the object or a tombstone holding one of the handler's
// kind; anything else is dropped with its error line.
TEST(DeletedObjectOf, TakesTheKindOrItsTombstoneAndNamesWhatItDrops) {
  namespace cache = ::unicorv::client::tools::cache;
  // Boxes a typed object the way an informer event would carry it, so one table can mix kinds.
  auto wrap = [](auto obj) { return cache::Item(cache::ObjectRef(machinery::runtime::MakeObject(obj))); };
  const cache::Item service = wrap(MakeAPIService("wardle.example", "v1alpha1", 100, 10));
  // An Endpoints object stands for the wrong kind, both bare and inside a tombstone.
  const cache::Item other = wrap(v1::Endpoints{});
  auto is_apiservice = [](const machinery::runtime::Object& o) { return o.As<apireg::APIService>() != nullptr; };
  struct Case {
    const char* what;
    cache::Item item;
    bool kept;
    std::string line;  // the start of the error line, when dropped
  } cases[] = {
      {"the object", service, true, ""},
      {"a tombstone of it", cache::Item::Tombstone("v1alpha1.wardle.example", service), true, ""},
      {"another kind", other, false, "Couldn't get object from tombstone "},
      {"a bare key", cache::Item::ExplicitKey("k"), false, "Couldn't get object from tombstone "},
      {"a tombstone of another kind", cache::Item::Tombstone("ns/e", other), false,
       "Tombstone contained object that is not expected "},
  };
  for (const Case& c : cases) {
    base::testing::LogCapture log;
    const machinery::runtime::Object* got = DeletedObjectOf(c.item, is_apiservice);
    EXPECT_EQ(got != nullptr, c.kept) << c.what;
    // The capture is made anew for each case, so these lines come from this one call.
    auto lines = log.Lines();
    if (c.kept) {
      EXPECT_TRUE(lines.empty()) << c.what;
      continue;
    }
    // Must be an ASSERT, since the next checks read lines[0].
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.what << ": " << lines[0];
    // A line longer than its fixed prefix shows that the dropped value was described, without
    // tying the test to the wording of that description.
    EXPECT_GT(lines[0].size(), c.line.size()) << c.what << ": the value is named";
  }
}

// A service or endpoints event reaches exactly the APIService objects whose
// spec.service names it, whatever their number.
TEST(GetAPIServicesFor, NamesTheObjectsPointingAtTheServiceOnly) {
  aggregator::testing::Caches caches;
  // The entries differ from the wanted service in one respect at a time: two point at wardle/api,
  // one has the same namespace but another name, one the same name in another namespace, and the
  // last is local with no service at all.
  caches.Put(MakeAPIService("wardle.example", "v1alpha1", 100, 10, "wardle/api"));
  caches.Put(MakeAPIService("wardle.example", "v1beta1", 100, 20, "wardle/api"));
  caches.Put(MakeAPIService("flunder.example", "v1", 100, 10, "wardle/other"));
  caches.Put(MakeAPIService("other.example", "v1", 100, 10, "other/api"));
  caches.Put(MakeAPIService("local.example", "v1", 100, 10));
  // Sets the namespace and name on either kind, so that a Service and an Endpoints object with
  // equal metadata can be compared.
  auto named = [](const std::string& ns, const std::string& name, auto obj) {
    obj.ObjectMeta.Namespace = ns;
    obj.ObjectMeta.Name = name;
    return machinery::runtime::MakeObject(std::move(obj));
  };
  // Written in sorted order, because the result is sorted before the comparison.
  const std::vector<std::string> both{"v1alpha1.wardle.example", "v1beta1.wardle.example"};
  struct Case {
    const char* what;
    machinery::runtime::ObjectPtr obj;
    std::vector<std::string> want;
  } cases[] = {
      {"the service", named("wardle", "api", v1::Service{}), both},
      {"its endpoints", named("wardle", "api", v1::Endpoints{}), both},
      {"a service no one names", named("wardle", "nobody", v1::Service{}), {}},
      {"the name in another namespace", named("elsewhere", "api", v1::Service{}), {}},
      {"no metadata", machinery::runtime::MakeObject(apireg::APIServiceList{}), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : GetAPIServicesFor(caches.APIServices().Lister(), *c.obj)) got.push_back(s->ObjectMeta.Name);
    // The order of the lister is not part of what is tested here.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Each row fills fresh caches, builds one APIService and compares all four text fields of the
// condition. The rows follow the order of the checks in AvailableCondition, from the local case
// through the missing objects to the passing ones, so a row fails when an earlier check wrongly
// answers first.
TEST(AvailableCondition, Rows) {
  struct Case {
    const char* what;
    std::function<void(aggregator::testing::Caches&)> setup;
    bool local;
    std::string status, reason, message;
  } cases[] = {
      {"local", [](auto&) {}, true, "True", "Local", "Local APIServices are always available"},
      {"no service", [](auto&) {}, false, "False", "ServiceNotFound", "service/api in \"wardle\" is not present"},
      {"cluster IP without endpoints", [](auto& c) { c.PutService("wardle", "api", "ClusterIP"); }, false, "False",
       "EndpointsNotFound", "cannot find endpoints for service/api in \"wardle\""},
      {"cluster IP, endpoints without subsets",
       [](auto& c) {
         // The service has to be there too, or the row would end at "ServiceNotFound" before the
         // endpoints are looked at.
         c.PutService("wardle", "api", "ClusterIP");
         c.PutEndpoints("wardle", "api", {});
       },
       false, "False", "MissingEndpoints", "endpoints for service/api in \"wardle\" have no addresses"},
      {"cluster IP, only not-ready addresses",
       [](auto& c) {
         c.PutService("wardle", "api", "ClusterIP");
         // The address goes in as the not-ready one, in the fourth argument. It must not count, so
         // the result is the same as with no subsets.
         c.PutEndpoints("wardle", "api", {}, {"10.1.0.4"});
       },
       false, "False", "MissingEndpoints", "endpoints for service/api in \"wardle\" have no addresses"},
      {"cluster IP, ready address",
       [](auto& c) {
         c.PutService("wardle", "api", "ClusterIP");
         c.PutEndpoints("wardle", "api", {"10.1.0.4"});
       },
       false, "True", "Passed", "all checks passed"},
      {"node port needs no endpoints", [](auto& c) { c.PutService("wardle", "api", "NodePort"); }, false, "True",
       "Passed", "all checks passed"},
  };
  for (const auto& c : cases) {
    // New caches for each row keep a service or endpoints put by one row from changing the answer
    // of the next.
    aggregator::testing::Caches caches;
    c.setup(caches);
    auto s = MakeAPIService("wardle.example", "v1alpha1", 100, 10, c.local ? "" : "wardle/api");
    // The listers are read directly; no controller, queue or worker takes part.
    auto cond = AvailableCondition(s, caches.core->Core().V1().Services().Lister(),
                                   caches.core->Core().V1().Endpoints().Lister());
    EXPECT_EQ(cond.Type, "Available") << c.what;
    EXPECT_EQ(cond.Status, c.status) << c.what;
    EXPECT_EQ(cond.Reason, c.reason) << c.what;
    EXPECT_EQ(cond.Message, c.message) << c.what;
  }
}

// Calls Sync by hand on a controller that was never started, with a writer that records what it
// gets. The steps build on each other: no object, then an object whose condition stays False, then
// one that turns True.
TEST(AvailableConditionController, SyncWritesACopyAndKeepsTheTransitionTime) {
  aggregator::testing::Caches caches;
  // Declared before the controller, whose writer holds a reference to it.
  std::vector<apireg::APIService> written;
  AvailableConditionController ctl(caches.APIServices(), caches.core->Core().V1().Services(),
                                   caches.core->Core().V1().Endpoints(), [&](const apireg::APIService& s) {
                                     written.push_back(s);
                                     return base::OkStatus();
                                   });
  // The caches are still empty, so Sync returns before it reaches the writer.
  EXPECT_TRUE(ctl.Sync("v1alpha1.wardle.example").ok()) << "a vanished object is no failure";
  EXPECT_TRUE(written.empty());

  auto s = MakeAPIService("wardle.example", "v1alpha1", 100, 10, "wardle/api");
  const auto long_ago = machinery::apis::meta::v1::Time::Unix(1000, 0);
  // The old condition is already False, with the reason the next Sync will find again, since no
  // service is in the caches. Only the message "old" differs.
  s.Status.Conditions = {{"Available", "False", long_ago, "ServiceNotFound", "old"}};
  caches.Put(s);
  ASSERT_TRUE(ctl.Sync(s.ObjectMeta.Name).ok());
  // Stops the test here if nothing was written, as the next lines read written[0].
  ASSERT_EQ(written.size(), 1u);
  // False to False is no transition, so the time stays at 1000 seconds after the epoch even though
  // the message is replaced.
  EXPECT_EQ(written[0].Status.Conditions[0].LastTransitionTime, long_ago);
  EXPECT_EQ(written[0].Status.Conditions[0].Message, "service/api in \"wardle\" is not present");
  auto [cached, err] = caches.APIServices().Lister().Get(s.ObjectMeta.Name);
  EXPECT_EQ(cached->Status.Conditions[0].Message, "old") << "the cache is never changed";

  // A "NodePort" service passes without endpoints, so this single addition is enough to turn the
  // condition True.
  caches.PutService("wardle", "api", "NodePort");
  ASSERT_TRUE(ctl.Sync(s.ObjectMeta.Name).ok());
  EXPECT_EQ(written[1].Status.Conditions[0].Status, "True");
  // The recording writer never updates the caches, so Sync again starts from the False condition
  // of 1000 seconds. False to True is a transition and takes the current time.
  EXPECT_NE(written[1].Status.Conditions[0].LastTransitionTime, long_ago);
}

}  // namespace
}  // namespace unicorv::aggregator::controllers::status
