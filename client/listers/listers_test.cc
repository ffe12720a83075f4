#include <gtest/gtest.h>

#include <algorithm>

#include "client/listers/apps/v1beta1/listers.h"
#include "client/listers/core/v1/listers.h"
#include "client/listers/batch/v1/listers.h"
#include "client/listers/extensions/v1beta1/listers.h"
#include "client/listers/policy/v1beta1/listers.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::client::listers {
namespace {

namespace cache = tools::cache;
namespace api = ::unicorv::pkg::api::v1;
namespace ext = ::unicorv::pkg::apis::extensions::v1beta1;
using Labels = std::map<std::string, std::string>;

std::shared_ptr<cache::Indexer> NewCache() {
  return cache::NewIndexer(cache::MetaNamespaceKeyFunc, {{cache::kNamespaceIndex, cache::MetaNamespaceIndexFunc}});
}

template <typename T>
void Put(cache::Indexer& idx, T obj) {
  ASSERT_TRUE(idx.Add(cache::Item(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(std::move(obj))))).ok());
}

template <typename T>
T Named(std::string ns, std::string name, Labels labels = {}) {
  T t;
  t.ObjectMeta.Namespace = std::move(ns);
  t.ObjectMeta.Name = std::move(name);
  t.ObjectMeta.Labels = std::move(labels);
  return t;
}

template <typename T>
std::vector<std::string> Names(const std::vector<Ref<T>>& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.push_back(t->ObjectMeta.Name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListerTest, NamespacesNamesAndNotFound) {
  auto idx = NewCache();
  Put(*idx, Named<api::Pod>("a", "web", {{"app", "web"}}));
  Put(*idx, Named<api::Pod>("b", "web", {{"app", "db"}}));
  Put(*idx, Named<api::Node>("", "n1"));
  core::v1::PodLister pods(idx, {"", "pod"});
  EXPECT_EQ(Names(pods.List(Selector::Everything()).first).size(), 2u);
  core::v1::PodNamespaceLister in_a = pods.Pods("a");
  EXPECT_EQ(in_a.List(Selector::Everything()).first.size(), 1u);
  EXPECT_EQ(pods.Pods("b").Get("web").first->ObjectMeta.Labels.at("app"), "db");
  auto [none, err] = pods.Pods("c").Get("web");
  EXPECT_TRUE(machinery::api::errors::IsNotFound(err));
  EXPECT_EQ(err.Text(), "pod \"web\" not found");
  core::v1::NodeLister nodes(idx, {"", "node"});
  EXPECT_EQ(nodes.Get("n1").first->ObjectMeta.Name, "n1");
  EXPECT_TRUE(nodes.ListWithPredicate([](const api::Node&) { return false; }).first.empty());
}

// A typed list stopped by a cached item without metadata keeps the records it
// gathered beside the error.
TEST(ListerTest, AStoppedListKeepsWhatItGathered) {
  // The odd item sorts last under its key.
  auto idx = cache::NewIndexer(
      [](const cache::Item& i) -> base::Result<std::string> {
        auto k = cache::MetaNamespaceKeyFunc(i);
        return k.ok() ? k : base::Result<std::string>(std::string("a/zz"));
      },
      {});
  Put(*idx, Named<api::Pod>("a", "web"));
  ASSERT_TRUE(idx->Add(cache::Item::ExplicitKey("a/zz")).ok());
  core::v1::PodLister pods(idx, {"", "pod"});
  auto [all, err] = pods.List(Selector::Everything());
  EXPECT_EQ(err.Text(), "object does not implement the Object interfaces");
  EXPECT_EQ(Names(all), std::vector<std::string>{"web"});
  core::v1::NodeLister nodes(idx, {"", "node"});
  EXPECT_TRUE(static_cast<bool>(nodes.List(Selector::Everything()).second));
}

// Readers share the cached records: two reads of one object give the same
// record, whatever the road; an empty name is quoted as such.
TEST(ListerTest, ReadsShareTheCachedRecord) {
  auto idx = NewCache();
  Put(*idx, Named<api::Pod>("a", "web", {{"app", "web"}}));
  auto node_idx = NewCache();  // one kind per cache, as an informer keeps it
  Put(*node_idx, Named<api::Node>("", "n1", {{"zone", "x"}}));
  Put(*node_idx, Named<api::Node>("", "n2"));
  core::v1::PodLister pods(idx, {"", "pod"});
  auto [first, ferr] = pods.Pods("a").Get("web");
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(pods.Pods("a").Get("web").first.get(), first.get());
  EXPECT_EQ(pods.List(Selector::Everything()).first.at(0).get(), first.get());
  EXPECT_EQ(pods.Pods("a").List(Selector::Everything()).first.at(0).get(), first.get());

  core::v1::NodeLister nodes(node_idx, {"", "node"});
  core::v1::NodeConditionPredicate zoned = [](const api::Node& n) { return n.ObjectMeta.Labels.count("zone") > 0; };
  auto [kept, kerr] = nodes.ListWithPredicate(zoned);
  ASSERT_FALSE(kerr) << kerr.Text();
  ASSERT_EQ(Names(kept), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(kept[0].get(), nodes.Get("n1").first.get());

  struct Case {
    const char* what;
    cache_Error err;
    const char* text;
  };
  for (const auto& k : std::vector<Case>{{"namespaced", pods.Pods("a").Get("").second, "pod \"\" not found"},
                                         {"cluster", nodes.Get("").second, "node \"\" not found"}}) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(machinery::api::errors::IsNotFound(k.err));
    EXPECT_EQ(k.err.Text(), k.text);
  }
}

TEST(ListerTest, ControllersAndServicesOfAPod) {
  auto idx = NewCache();
  auto rc = [](std::string ns, std::string name, Labels sel) {
    auto r = Named<api::ReplicationController>(std::move(ns), std::move(name));
    r.Spec.Selector = std::move(sel);
    return r;
  };
  Put(*idx, rc("ns", "match", {{"app", "web"}}));
  Put(*idx, rc("ns", "wider", {{"app", "web"}, {"tier", "x"}}));
  Put(*idx, rc("ns", "empty", {}));
  Put(*idx, rc("other", "elsewhere", {{"app", "web"}}));
  core::v1::ReplicationControllerLister rcs(idx, {"", "replicationcontroller"});
  auto pod = Named<api::Pod>("ns", "p", {{"app", "web"}, {"extra", "1"}});
  auto [found, err] = rcs.GetPodControllers(pod);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Names(found), (std::vector<std::string>{"match"}));
  EXPECT_EQ(rcs.GetPodControllers(Named<api::Pod>("ns", "bare")).second.Text(),
            "no controllers found for pod bare because it has no labels");
  EXPECT_EQ(rcs.GetPodControllers(Named<api::Pod>("ns", "p2", {{"app", "db"}})).second.Text(),
            "could not find controller for pod p2 in namespace ns with labels: map[app:db]");

  auto svcs_idx = NewCache();
  auto svc = [](std::string name, std::optional<Labels> sel) {
    auto s = Named<api::Service>("ns", std::move(name));
    s.Spec.Selector = std::move(sel);
    return s;
  };
  Put(*svcs_idx, svc("absent", std::nullopt));
  Put(*svcs_idx, svc("all", Labels{}));
  Put(*svcs_idx, svc("web", Labels{{"app", "web"}}));
  core::v1::ServiceLister services(svcs_idx, {"", "service"});
  EXPECT_EQ(Names(services.GetPodServices(pod).first), (std::vector<std::string>{"all", "web"}));
  EXPECT_EQ(Names(services.GetPodServices(Named<api::Pod>("ns", "bare")).first), (std::vector<std::string>{"all"}));
}

// What an empty cache, the empty namespace, a selector and a name that
// needs quoting give.
TEST(ListerTest, EmptyCachesNamespacesAndQuotedNames) {
  auto idx = NewCache();
  core::v1::PodLister pods(idx, {"", "pod"});
  core::v1::NodeLister nodes(idx, {"", "node"});
  auto [none, nerr] = pods.List(Selector::Everything());
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(machinery::api::errors::IsNotFound(nodes.Get("n1").second));
  auto [no_nodes, perr] = nodes.ListWithPredicate([](const api::Node&) { return true; });
  EXPECT_TRUE(no_nodes.empty());
  EXPECT_FALSE(perr);

  Put(*idx, Named<api::Pod>("a", "web", {{"app", "web"}, {"tier", "front"}}));
  Put(*idx, Named<api::Pod>("b", "db", {{"app", "db"}}));
  Put(*idx, Named<api::Pod>("b", "bare"));
  Put(*idx, Named<api::Node>("", "n1"));
  // The empty namespace lists every namespace but finds no name.
  EXPECT_EQ(Names(pods.Pods("").List(Selector::Everything()).first), (std::vector<std::string>{"bare", "db", "web"}));
  EXPECT_TRUE(machinery::api::errors::IsNotFound(pods.Pods("").Get("web").second));
  EXPECT_TRUE(machinery::api::errors::IsNotFound(pods.Pods("b").Get("web").second));  // another namespace's name
  EXPECT_EQ(nodes.Get("n1").first->ObjectMeta.Name, "n1");
  struct Case {
    std::string selector;
    std::vector<std::string> names;
  };
  for (const auto& k : std::vector<Case>{{"app=web,tier=front", {"web"}}, {"app=web,tier=back", {}}, {"app", {"db", "web"}},
                                         {"!app", {"bare"}}}) {
    SCOPED_TRACE(k.selector);
    EXPECT_EQ(Names(pods.List(*machinery::labels::Parse(k.selector)).first), k.names);
  }
  EXPECT_EQ(pods.Pods("a").Get("we\"b").second.Text(), "pod \"we\\\"b\" not found");
  extensions::v1beta1::DaemonSetLister sets(idx, {"extensions", "daemonset"});
  EXPECT_EQ(sets.DaemonSets("a").Get("x").second.Text(), "daemonset.extensions \"x\" not found");
}

// A pod of the empty namespace is compared with every namespace's
// services and controllers; a pod two controllers select gets both.
TEST(ListerTest, LookupsOfAPodWithoutNamespaceAndOfTwoOwners) {
  auto idx = NewCache();
  auto rc = [](std::string ns, std::string name, Labels sel) {
    auto r = Named<api::ReplicationController>(std::move(ns), std::move(name));
    r.Spec.Selector = std::move(sel);
    return r;
  };
  Put(*idx, rc("x", "one", {{"a", "1"}}));
  Put(*idx, rc("x", "two", {{"b", "2"}}));
  Put(*idx, rc("y", "three", {{"a", "1"}}));
  core::v1::ReplicationControllerLister rcs(idx, {"", "replicationcontroller"});
  auto both = Named<api::Pod>("x", "p", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(Names(rcs.GetPodControllers(both).first), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Names(rcs.GetPodControllers(Named<api::Pod>("", "p", {{"a", "1"}})).first),
            (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(rcs.GetPodControllers(Named<api::Pod>("x", "p", {{"a", "2"}})).second);

  auto svcs = NewCache();
  auto svc = [](std::string ns, std::string name, Labels sel) {
    auto s = Named<api::Service>(std::move(ns), std::move(name));
    s.Spec.Selector = std::move(sel);
    return s;
  };
  Put(*svcs, svc("x", "sx", {{"a", "1"}}));
  Put(*svcs, svc("y", "sy", {{"a", "1"}}));
  core::v1::ServiceLister services(svcs, {"", "service"});
  EXPECT_EQ(Names(services.GetPodServices(Named<api::Pod>("", "p", {{"a", "1"}})).first),
            (std::vector<std::string>{"sx", "sy"}));
  auto [none, err] = services.GetPodServices(Named<api::Pod>("z", "p", {{"a", "1"}}));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(err);
}

TEST(ListerTest, WorkloadLookupsBySelector) {
  auto idx = NewCache();
  auto rs = [](std::string ns, std::string name, std::optional<machinery::apis::meta::v1::LabelSelector> sel,
               Labels labels = {}) {
    auto r = Named<ext::ReplicaSet>(std::move(ns), std::move(name), std::move(labels));
    r.Spec.Selector = std::move(sel);
    return r;
  };
  machinery::apis::meta::v1::LabelSelector web;
  web.MatchLabels = {{"app", "web"}};
  Put(*idx, rs("ns", "a", web));
  Put(*idx, rs("ns", "b", web));
  Put(*idx, rs("ns", "empty", machinery::apis::meta::v1::LabelSelector{}));
  Put(*idx, rs("ns", "none", std::nullopt));
  extensions::v1beta1::ReplicaSetLister rsl(idx, {"extensions", "replicaset"});
  auto pod = Named<api::Pod>("ns", "p", {{"app", "web"}});
  EXPECT_EQ(Names(rsl.GetPodReplicaSets(pod).first), (std::vector<std::string>{"a", "b"}));

  machinery::apis::meta::v1::LabelSelector bad;
  bad.MatchExpressions.push_back({"app", "Near", {"web"}});
  Put(*idx, rs("ns", "bad", bad));
  auto [none, err] = rsl.GetPodReplicaSets(pod);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("invalid selector: ", 0), 0u) << err.Text();

  auto didx = NewCache();
  extensions::v1beta1::DeploymentLister deployments(didx, {"extensions", "deployment"});
  EXPECT_EQ(deployments.GetDeploymentsForReplicaSet(rs("ns", "r", web, {{"app", "web"}})).second.Text(),
            "could not find deployments set for ReplicaSet r in namespace ns with labels: map[app:web]");
}

// One owner lookup's three failures in its own words: a subject without
// labels, a candidate whose selector cannot be read, no candidate selecting
// the subject. A subject without a namespace is compared with candidates of
// every namespace, except by the pod lookups, which keep only candidates of
// the pod's own namespace.
template <typename ListerT, typename Candidate, typename Subject, typename Lookup>
void ExpectOwnerLookupTexts(const char* name, Lookup lookup, bool same_namespace_only, const std::string& no_labels,
                            const std::string& bad_selector, const std::string& none_found) {
  using LS = machinery::apis::meta::v1::LabelSelector;
  LS bad, db;
  bad.MatchExpressions.push_back({"app", "Near", {"web"}});
  db.MatchLabels = {{"app", "db"}};
  auto text = [&](std::optional<LS> sel, Labels labels, std::string ns) {
    auto idx = NewCache();
    auto c = Named<Candidate>("ns", "c");
    c.Spec.Selector = std::move(sel);
    Put(*idx, std::move(c));
    ListerT lister(idx, {"g", "r"});
    auto [found, err] = lookup(lister, Named<Subject>(std::move(ns), "s", std::move(labels)));
    EXPECT_TRUE(found.empty()) << name;
    return err.Text();
  };
  auto none_in = [&](const std::string& ns) {
    std::string t = none_found;
    return t.replace(t.find("{}"), 2, ns);
  };
  const Labels web = {{"app", "web"}};
  EXPECT_EQ(text(db, {}, "ns"), no_labels) << name;
  EXPECT_EQ(text(bad, web, "ns"), bad_selector) << name;
  EXPECT_EQ(text(db, web, "ns"), none_in("ns")) << name;
  EXPECT_EQ(text(bad, web, ""), same_namespace_only ? none_in("") : bad_selector) << name;
}

TEST(ListerTest, OwnerLookupsFailInTheirOwnWords) {
  namespace apps = ::unicorv::pkg::apis::apps::v1beta1;
  machinery::apis::meta::v1::LabelSelector bad;
  bad.MatchExpressions.push_back({"app", "Near", {"web"}});
  const std::string conversion = machinery::apis::meta::v1::LabelSelectorAsSelector(&bad).status().message();
  ASSERT_FALSE(conversion.empty());
  ExpectOwnerLookupTexts<listers::apps::v1beta1::StatefulSetLister, apps::StatefulSet, api::Pod>(
      "stateful sets of a pod", [](const auto& l, const auto& s) { return l.GetPodStatefulSets(s); }, true,
      "no StatefulSets found for pod s because it has no labels", "invalid selector: " + conversion,
      "could not find StatefulSet for pod s in namespace {} with labels: map[app:web]");
  ExpectOwnerLookupTexts<listers::extensions::v1beta1::DaemonSetLister, ext::DaemonSet, api::Pod>(
      "daemon sets of a pod", [](const auto& l, const auto& s) { return l.GetPodDaemonSets(s); }, true,
      "no daemon sets found for pod s because it has no labels", conversion,
      "could not find daemon set for pod s in namespace {} with labels: map[app:web]");
  ExpectOwnerLookupTexts<listers::extensions::v1beta1::DaemonSetLister, ext::DaemonSet, apps::ControllerRevision>(
      "daemon sets of a revision", [](const auto& l, const auto& s) { return l.GetHistoryDaemonSets(s); }, false,
      "no DaemonSet found for ControllerRevision s because it has no labels", "invalid label selector: " + conversion,
      "could not find DaemonSets for ControllerRevision s in namespace {} with labels: map[app:web]");
  ExpectOwnerLookupTexts<listers::extensions::v1beta1::DeploymentLister, ext::Deployment, ext::ReplicaSet>(
      "deployments of a replica set", [](const auto& l, const auto& s) { return l.GetDeploymentsForReplicaSet(s); },
      false, "no deployments found for ReplicaSet s because it has no labels", "invalid label selector: " + conversion,
      "could not find deployments set for ReplicaSet s in namespace {} with labels: map[app:web]");
  ExpectOwnerLookupTexts<listers::extensions::v1beta1::ReplicaSetLister, ext::ReplicaSet, api::Pod>(
      "replica sets of a pod", [](const auto& l, const auto& s) { return l.GetPodReplicaSets(s); }, true,
      "no ReplicaSets found for pod s because it has no labels", "invalid selector: " + conversion,
      "could not find ReplicaSet for pod s in namespace {} with labels: map[app:web]");
}

TEST(ListerTest, JobsAndBudgetsOfAPod) {
  namespace batchv1 = ::unicorv::pkg::apis::batch::v1;
  namespace policy = ::unicorv::pkg::apis::policy;
  using LS = machinery::apis::meta::v1::LabelSelector;
  LS web, empty, bad;
  web.MatchLabels = {{"app", "web"}};
  bad.MatchExpressions.push_back({"app", "Near", {"web"}});
  auto jobs_idx = NewCache();
  auto job = [](std::string name, std::optional<LS> sel, std::string ns = "ns") {
    auto j = Named<batchv1::Job>(std::move(ns), std::move(name));
    j.Spec.Selector = std::move(sel);
    return j;
  };
  Put(*jobs_idx, job("bad", bad));  // never blocks the others
  Put(*jobs_idx, job("empty", empty));  // selects nothing, not every pod
  Put(*jobs_idx, job("none", std::nullopt));
  Put(*jobs_idx, job("web", web));
  Put(*jobs_idx, job("web-elsewhere", web, "other"));
  listers::batch::v1::JobLister jobs(jobs_idx, {"batch", "job"});
  auto pod = Named<api::Pod>("ns", "p", {{"app", "web"}});
  auto [found, err] = jobs.GetPodJobs(pod);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Names(found), (std::vector<std::string>{"web"}));
  // A pod without a namespace finds the matching jobs of every namespace.
  auto [everywhere, everr] = jobs.GetPodJobs(Named<api::Pod>("", "p", {{"app", "web"}}));
  ASSERT_FALSE(everr) << everr.Text();
  auto names = Names(everywhere);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"web", "web-elsewhere"}));
  EXPECT_EQ(jobs.GetPodJobs(Named<api::Pod>("ns", "q", {{"app", "db"}})).second.Text(),
            "could not find jobs for pod q in namespace ns with labels: map[app:db]");
  EXPECT_EQ(jobs.GetPodJobs(Named<api::Pod>("ns", "bare")).second.Text(),
            "no jobs found for pod bare because it has no labels");

  auto pdb_idx = NewCache();
  auto pdb = [](std::string name, std::optional<LS> sel) {
    auto b = Named<policy::PodDisruptionBudget>("ns", std::move(name));
    b.Spec.Selector = std::move(sel);
    return b;
  };
  Put(*pdb_idx, pdb("bad", bad));
  Put(*pdb_idx, pdb("empty", empty));
  Put(*pdb_idx, pdb("web", web));
  listers::policy::v1beta1::PodDisruptionBudgetLister budgets(pdb_idx, {"policy", "poddisruptionbudget"});
  base::testing::LogCapture logs;
  EXPECT_EQ(Names(budgets.GetPodPodDisruptionBudgets(pod).first), (std::vector<std::string>{"web"}));
  // The unreadable selector is told once in the log and passed over.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"invalid selector: \"Near\" is not a valid pod selector operator"});
  EXPECT_EQ(budgets.GetPodPodDisruptionBudgets(Named<api::Pod>("ns", "bare")).second.Text(),
            "no PodDisruptionBudgets found for pod bare because it has no labels");
  // Only the unreadable and the empty selector could take this pod: neither does.
  auto [uncovered, uerr] = budgets.GetPodPodDisruptionBudgets(Named<api::Pod>("ns", "q", {{"app", "db"}}));
  EXPECT_TRUE(uncovered.empty());
  EXPECT_EQ(uerr.Text(), "could not find PodDisruptionBudget for pod q in namespace ns with labels: map[app:db]");
  EXPECT_FALSE(machinery::api::errors::IsNotFound(uerr));  // a plain error, not a status

  // A cache fed with another kind answers an error, not a crash.
  core::v1::PodLister wrong(pdb_idx, {"", "pod"});
  EXPECT_TRUE(wrong.List(Selector::Everything()).second);
  EXPECT_TRUE(wrong.Pods("ns").Get("web").second);
}

}  // namespace
}  // namespace unicorv::client::listers
