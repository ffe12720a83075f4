// The internal listers as the internal informers hand them out: what a
// missing object is called, and the lookups of the objects that select a
// pod (or a replica set) over the internal records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "machinery/api/errors/errors.h"
#include "pkg/client/informers/informers_generated/internalversion/factory.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion {
namespace {

namespace api = ::unicorv::pkg::api;
namespace apps = ::unicorv::pkg::apis::apps;
namespace batch = ::unicorv::pkg::apis::batch;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace policy = ::unicorv::pkg::apis::policy;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using Error = ::unicorv::machinery::util::errors::Error;
using Labels = std::map<std::string, std::string>;
using ::unicorv::machinery::labels::Selector;

// Makes a factory whose informers are never started, so nothing is sent to the address and each
// cache holds just what a test puts there. The result is constructed directly in the caller,
// without a move.
SharedInformerFactory NewFactory() {
  ::unicorv::client::rest::Config c;
  c.Host = "http://127.0.0.1:1";
  return SharedInformerFactory(*CS::NewForConfig(c), std::chrono::nanoseconds(0));
}

// `obj` put straight into the cache of `typed`'s informer.
template <class Typed, class T>
void Hold(const Typed& typed, T obj) {
  // Informer() hands out the factory's shared informer, creating it if needed, so what is added
  // here shows up in listers taken from the same factory before or after. The object is stored as
  // const because readers share it. A failed assertion leaves this helper only, and the calling
  // test goes on.
  ASSERT_TRUE(typed.Informer()
                  ->GetIndexer()
                  ->Add(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(std::move(obj))))
                  .ok());
}

// Builds a T with nothing but its metadata set. The Spec keeps its defaults, which the lookup
// tests rely on when they need an object whose selector was never assigned. Cluster-scoped objects
// such as nodes pass "" as the namespace.
template <typename T>
T Named(std::string ns, std::string name, Labels labels = {}) {
  T t;
  t.ObjectMeta.Namespace = std::move(ns);
  t.ObjectMeta.Name = std::move(name);
  t.ObjectMeta.Labels = std::move(labels);
  return t;
}

// Reduces a lister's result to sorted names, so a comparison does not hang on the order in which
// the cache yields objects. Duplicates are kept, so an object returned twice would still make a
// test fail.
template <typename T>
std::vector<std::string> Names(const std::vector<T>& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.push_back(t->ObjectMeta.Name);
  std::sort(out.begin(), out.end());
  return out;
}

// Every lister names a missing object by its kind's group and lower-case
// kind word, as clients and admission plugins read it back: the text, the
// reason and the details.
TEST(InternalListersTest, EveryListerNamesWhatIsMissing) {
  // Nothing is put into this factory's caches, so each Get below has to miss.
  auto f = NewFactory();
  auto core = f.Core().InternalVersion();
  auto adm = f.Admissionregistration().InternalVersion();
  auto apps_ = f.Apps().InternalVersion();
  auto batch_ = f.Batch().InternalVersion();
  auto ext_ = f.Extensions().InternalVersion();
  auto rbac = f.Rbac().InternalVersion();
  // One lister's expected wording. The resource field holds the singular word that is expected
  // both in the text and as the Kind in the details.
  struct Case {
    std::string group, resource;
    std::function<Error()> get;  // a Get of the name "x"
  };
  const std::string rbac_group = "rbac.authorization.cvz.internal";
  // Two shapes occur. Cluster-scoped kinds are asked directly, and namespaced ones go through the
  // lister for "ns". In both, second picks the error out of the returned pair. The word is not
  // always a trimmed plural, as "endpoints" stays whole, and "networkpolicy" appears twice with
  // only the group to tell the two apart. The lambdas capture the locals above by reference, which
  // is fine as they are called within this test.
  const Case cases[] = {
      {"", "componentstatus", [&] { return core.ComponentStatuses().Lister().Get("x").second; }},
      {"", "configmap", [&] { return core.ConfigMaps().Lister().ConfigMaps("ns").Get("x").second; }},
      {"", "endpoints", [&] { return core.Endpoints().Lister().Endpoints("ns").Get("x").second; }},
      {"", "event", [&] { return core.Events().Lister().Events("ns").Get("x").second; }},
      {"", "limitrange", [&] { return core.LimitRanges().Lister().LimitRanges("ns").Get("x").second; }},
      {"", "namespace", [&] { return core.Namespaces().Lister().Get("x").second; }},
      {"", "node", [&] { return core.Nodes().Lister().Get("x").second; }},
      {"", "persistentvolume", [&] { return core.PersistentVolumes().Lister().Get("x").second; }},
      {"", "persistentvolumeclaim",
       [&] { return core.PersistentVolumeClaims().Lister().PersistentVolumeClaims("ns").Get("x").second; }},
      {"", "pod", [&] { return core.Pods().Lister().Pods("ns").Get("x").second; }},
      {"", "podtemplate", [&] { return core.PodTemplates().Lister().PodTemplates("ns").Get("x").second; }},
      {"", "replicationcontroller",
       [&] { return core.ReplicationControllers().Lister().ReplicationControllers("ns").Get("x").second; }},
      {"", "resourcequota", [&] { return core.ResourceQuotas().Lister().ResourceQuotas("ns").Get("x").second; }},
      {"", "secret", [&] { return core.Secrets().Lister().Secrets("ns").Get("x").second; }},
      {"", "service", [&] { return core.Services().Lister().Services("ns").Get("x").second; }},
      {"", "serviceaccount", [&] { return core.ServiceAccounts().Lister().ServiceAccounts("ns").Get("x").second; }},
      {"admissionregistration.cvz.internal", "externaladmissionhookconfiguration",
       [&] { return adm.ExternalAdmissionHookConfigurations().Lister().Get("x").second; }},
      {"admissionregistration.cvz.internal", "initializerconfiguration",
       [&] { return adm.InitializerConfigurations().Lister().Get("x").second; }},
      {"apps", "controllerrevision",
       [&] { return apps_.ControllerRevisions().Lister().ControllerRevisions("ns").Get("x").second; }},
      {"apps", "statefulset", [&] { return apps_.StatefulSets().Lister().StatefulSets("ns").Get("x").second; }},
      {"autoscaling", "horizontalpodautoscaler",
       [&] {
         return f.Autoscaling().InternalVersion().HorizontalPodAutoscalers().Lister().HorizontalPodAutoscalers("ns").Get(
             "x").second;
       }},
      {"batch", "cronjob", [&] { return batch_.CronJobs().Lister().CronJobs("ns").Get("x").second; }},
      {"batch", "job", [&] { return batch_.Jobs().Lister().Jobs("ns").Get("x").second; }},
      {"certificates.cvz.internal", "certificatesigningrequest",
       [&] { return f.Certificates().InternalVersion().CertificateSigningRequests().Lister().Get("x").second; }},
      {"extensions", "daemonset", [&] { return ext_.DaemonSets().Lister().DaemonSets("ns").Get("x").second; }},
      {"extensions", "deployment", [&] { return ext_.Deployments().Lister().Deployments("ns").Get("x").second; }},
      {"extensions", "ingress", [&] { return ext_.Ingresses().Lister().Ingresses("ns").Get("x").second; }},
      {"extensions", "networkpolicy",
       [&] { return ext_.NetworkPolicies().Lister().NetworkPolicies("ns").Get("x").second; }},
      {"extensions", "podsecuritypolicy", [&] { return ext_.PodSecurityPolicies().Lister().Get("x").second; }},
      {"extensions", "replicaset", [&] { return ext_.ReplicaSets().Lister().ReplicaSets("ns").Get("x").second; }},
      {"extensions", "thirdpartyresource", [&] { return ext_.ThirdPartyResources().Lister().Get("x").second; }},
      {"networking.cvz.internal", "networkpolicy",
       [&] {
         return f.Networking().InternalVersion().NetworkPolicies().Lister().NetworkPolicies("ns").Get("x").second;
       }},
      {"policy", "poddisruptionbudget",
       [&] {
         return f.Policy().InternalVersion().PodDisruptionBudgets().Lister().PodDisruptionBudgets("ns").Get("x").second;
       }},
      {rbac_group, "clusterrole", [&] { return rbac.ClusterRoles().Lister().Get("x").second; }},
      {rbac_group, "clusterrolebinding", [&] { return rbac.ClusterRoleBindings().Lister().Get("x").second; }},
      {rbac_group, "role", [&] { return rbac.Roles().Lister().Roles("ns").Get("x").second; }},
      {rbac_group, "rolebinding", [&] { return rbac.RoleBindings().Lister().RoleBindings("ns").Get("x").second; }},
      {"settings.cvz.internal", "podpreset",
       [&] { return f.Settings().InternalVersion().PodPresets().Lister().PodPresets("ns").Get("x").second; }},
      {"storage.cvz.internal", "storageclass",
       [&] { return f.Storage().InternalVersion().StorageClasses().Lister().Get("x").second; }},
  };
  for (const Case& c : cases) {
    const Error err = c.get();
    // The group is joined with a dot only when there is one: "deployment" in extensions becomes
    // "deployment.extensions", while "pod" in the core group stays "pod".
    const std::string qualified = c.group.empty() ? c.resource : c.resource + "." + c.group;
    ASSERT_TRUE(machinery::api::errors::IsNotFound(err)) << qualified << ": " << err.Text();
    EXPECT_EQ(err.Text(), qualified + " \"x\" not found");
    const auto* st = machinery::api::errors::AsStatusError(err);
    // Asserted and not merely expected, because the lines below dereference both the status and
    // its details.
    ASSERT_TRUE(st != nullptr && st->ErrStatus.Details) << qualified;
    EXPECT_EQ(st->ErrStatus.Code, 404) << qualified;
    EXPECT_EQ(st->ErrStatus.Details->Group, c.group) << qualified;
    // The Kind detail carries the bare lower-case word without the group, so for a deployment it
    // is "deployment" and not "deployment.extensions".
    EXPECT_EQ(st->ErrStatus.Details->Kind, c.resource) << qualified;
    EXPECT_EQ(st->ErrStatus.Details->Name, "x") << qualified;
  }
}

// The namespace lister of "" lists every namespace but finds no name (its
// key is "/" and the name); a name held only in another namespace is
// missing; a name that needs quoting is quoted.
TEST(InternalListersTest, NamespacesAndNames) {
  auto f = NewFactory();
  // The informer and lister types are written out here instead of auto, so the test also ties the
  // accessors to these named types.
  core::internalversion::PodInformer pods = f.Core().InternalVersion().Pods();
  // Two pods, cached under the keys "a/web" and "b/db". Only the first has labels, so a selector
  // that matches everything must also accept a pod with none.
  Hold(pods, Named<api::Pod>("a", "web", {{"app", "web"}}));
  Hold(pods, Named<api::Pod>("b", "db"));
  ::unicorv::pkg::client::listers::core::internalversion::PodLister lister = pods.Lister();
  ::unicorv::pkg::client::listers::core::internalversion::PodNamespaceLister in_a = lister.Pods("a");
  EXPECT_EQ(Names(lister.List(Selector::Everything()).first), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(Names(lister.Pods("").List(Selector::Everything()).first), (std::vector<std::string>{"db", "web"}));
  // The key sought is "/web", which differs from the stored "a/web". The next line looks for
  // "b/web" and misses in the same way.
  EXPECT_TRUE(machinery::api::errors::IsNotFound(lister.Pods("").Get("web").second));
  EXPECT_TRUE(machinery::api::errors::IsNotFound(lister.Pods("b").Get("web").second));
  EXPECT_EQ(in_a.Get("web").first->ObjectMeta.Name, "web");
  // The namespace does hold a pod, so it is the selector alone that empties this list.
  EXPECT_TRUE(in_a.List(Selector::Nothing()).first.empty());
  // The backslash is part of the expected text, since this is a raw string: the quote inside the
  // name comes out escaped between the outer quotes.
  EXPECT_EQ(lister.Pods("a").Get("we\"b").second.Text(), R"(pod "we\"b" not found)");
  // Two listers over one informer hand out the very same cached object.
  EXPECT_EQ(pods.Lister().Pods("a").Get("web").first, lister.Pods("a").Get("web").first);
}

// Gives a selector with label pairs and no expressions. It is always present, which differs from
// passing std::nullopt to Selecting below.
metav1::LabelSelector MatchLabels(Labels l) {
  metav1::LabelSelector s;
  s.MatchLabels = std::move(l);
  return s;
}

// For kinds whose Spec.Selector is an optional LabelSelector. std::nullopt and an empty
// LabelSelector{} are different inputs, and the lookups below tell them apart. Services and
// replication controllers are given a plain label map, so they are set up by hand.
template <typename T>
T Selecting(std::string ns, std::string name, std::optional<metav1::LabelSelector> sel) {
  T t = Named<T>(std::move(ns), std::move(name));
  t.Spec.Selector = std::move(sel);
  return t;
}

// Each lookup over the internal records: which candidates it looks at (the
// pod's namespace only, or every namespace for a pod without one), what an
// absent or empty selector means, and its words when nothing selects.
TEST(InternalListersTest, LookupsOfAPodAndOfAReplicaSet) {
  // One factory serves all the blocks below. Each block fills the caches of kinds that no other
  // block uses, so what one of them holds cannot leak into the next.
  auto f = NewFactory();
  auto core = f.Core().InternalVersion();
  const Labels web = {{"app", "web"}};
  // This pod carries app=web and is the one most lookups are asked about. The other has no labels,
  // which some lookups answer with an error and others with an ordinary result.
  const api::Pod pod = Named<api::Pod>("shop", "web-1", web);
  const api::Pod bare = Named<api::Pod>("shop", "bare");

  {  // Services: an absent selector never, an empty one every pod.
    auto services = core.Services();
    api::Service all = Named<api::Service>("shop", "all");
    // Assigning an empty map makes the selector present but empty, whereas the service named
    // "none" leaves it unassigned. The two must lead to opposite answers.
    all.Spec.Selector = Labels{};
    api::Service none = Named<api::Service>("shop", "none");
    api::Service match = Named<api::Service>("shop", "match");
    match.Spec.Selector = web;
    // Its selector fits the pod's labels, so only the namespace can keep it out of the result.
    api::Service elsewhere = Named<api::Service>("other", "elsewhere");
    elsewhere.Spec.Selector = web;
    // Hold takes its object by value, so each service is copied into the cache and the locals are
    // left as they were.
    for (auto* s : {&all, &none, &match, &elsewhere}) Hold(services, *s);
    auto [got, err] = services.Lister().GetPodServices(pod);
    ASSERT_FALSE(err) << err.Text();
    // Of the four services, "all" selects any pod of its namespace and "match" fits app=web, while
    // "none" has no selector and "elsewhere" lives in another namespace.
    EXPECT_EQ(Names(got), (std::vector<std::string>{"all", "match"}));
    // For services a pod without labels is no error. The empty selector still takes it, and
    // app=web does not.
    auto [for_bare, bare_err] = services.Lister().GetPodServices(bare);
    ASSERT_FALSE(bare_err);
    EXPECT_EQ(Names(for_bare), (std::vector<std::string>{"all"}));
  }
  {  // Replication controllers: an empty selector selects nothing.
    auto rcs = core.ReplicationControllers();
    api::ReplicationController empty = Named<api::ReplicationController>("shop", "empty");
    api::ReplicationController match = Named<api::ReplicationController>("shop", "match");
    match.Spec.Selector = web;
    // The controller named "empty" sits in the pod's own namespace, so if an empty selector were
    // read as it is for services, it would turn up next to "match".
    Hold(rcs, empty);
    Hold(rcs, match);
    auto [got, err] = rcs.Lister().GetPodControllers(pod);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Names(got), (std::vector<std::string>{"match"}));
    // A pod without labels gets its own message, in contrast to the service lookup above, which
    // returned a result for the same pod.
    EXPECT_EQ(rcs.Lister().GetPodControllers(bare).second.Text(),
              "no controllers found for pod bare because it has no labels");
    // This pod has labels that no controller selects, so the error names the pod, its namespace
    // and the labels, printed in the map[key:value] form.
    EXPECT_EQ(rcs.Lister().GetPodControllers(Named<api::Pod>("shop", "db-1", {{"app", "db"}})).second.Text(),
              "could not find controller for pod db-1 in namespace shop with labels: map[app:db]");
  }
  {  // Replica sets: only the pod's namespace; an empty namespace is its own.
    auto rss = f.Extensions().InternalVersion().ReplicaSets();
    // Two sets in one namespace with the same selector. Both must come back, so the lookup may not
    // stop at the first one that fits.
    Hold(rss, Selecting<ext::ReplicaSet>("shop", "a", MatchLabels(web)));
    Hold(rss, Selecting<ext::ReplicaSet>("shop", "b", MatchLabels(web)));
    // Present but empty, and absent from the expected names, so for replica sets an empty selector
    // selects nothing.
    Hold(rss, Selecting<ext::ReplicaSet>("shop", "empty", metav1::LabelSelector{}));
    Hold(rss, Selecting<ext::ReplicaSet>("other", "c", MatchLabels(web)));
    auto [got, err] = rss.Lister().GetPodReplicaSets(pod);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Names(got), (std::vector<std::string>{"a", "b"}));
    // The sets in "shop" and "other" do fit the labels, yet they are not considered. The empty
    // namespace prints as nothing, which explains the two blanks in a row in the expected text.
    EXPECT_EQ(rss.Lister().GetPodReplicaSets(Named<api::Pod>("", "web-1", web)).second.Text(),
              "could not find ReplicaSet for pod web-1 in namespace  with labels: map[app:web]");
  }
  {  // Stateful sets and daemon sets: an unreadable selector ends the lookup,
     // in their own words.
    metav1::LabelSelector bad;
    // "Like" is not one of the label selector operators (In, NotIn, Exists, DoesNotExist), so this
    // selector cannot be turned into a usable one.
    bad.MatchExpressions.push_back({"app", "Like", {"web"}});
    auto sss = f.Apps().InternalVersion().StatefulSets();
    // A stateful set that does fit the pod is held beside the unreadable one. The result must
    // still be empty, so an error is not accompanied by a partial list.
    Hold(sss, Selecting<apps::StatefulSet>("shop", "good", MatchLabels(web)));
    Hold(sss, Selecting<apps::StatefulSet>("shop", "bad", bad));
    auto [none, err] = sss.Lister().GetPodStatefulSets(pod);
    EXPECT_TRUE(none.empty());
    // rfind with position 0 can only match at the start, so a result of 0 means that the text
    // begins with the prefix.
    EXPECT_EQ(err.Text().rfind("invalid selector: ", 0), 0u) << err.Text();
    auto dss = f.Extensions().InternalVersion().DaemonSets();
    Hold(dss, Selecting<ext::DaemonSet>("shop", "bad", bad));
    auto [no_ds, ds_err] = dss.Lister().GetPodDaemonSets(pod);
    EXPECT_TRUE(no_ds.empty());
    EXPECT_TRUE(ds_err);
    // The daemon set lookup must fail as well, but its text must not begin with the prefix that
    // the stateful set lookup uses. Sharing one error message between the two would break this.
    EXPECT_NE(ds_err.Text().rfind("invalid selector: ", 0), 0u) << ds_err.Text();
  }
  {  // Disruption budgets: an unreadable selector is passed over.
    metav1::LabelSelector bad;
    bad.MatchExpressions.push_back({"app", "Like", {"web"}});
    // The same unreadable selector as above, with the opposite outcome: there is no error, and the
    // budget that fits is still returned. The one without a selector selects nothing.
    auto pdbs = f.Policy().InternalVersion().PodDisruptionBudgets();
    Hold(pdbs, Selecting<policy::PodDisruptionBudget>("shop", "bad", bad));
    Hold(pdbs, Selecting<policy::PodDisruptionBudget>("shop", "good", MatchLabels(web)));
    Hold(pdbs, Selecting<policy::PodDisruptionBudget>("shop", "absent", std::nullopt));
    auto [got, err] = pdbs.Lister().GetPodPodDisruptionBudgets(pod);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Names(got), (std::vector<std::string>{"good"}));
  }
  {  // Jobs: an absent selector never selects.
    auto jobs = f.Batch().InternalVersion().Jobs();
    // It shares the pod's namespace, so its missing selector is the only thing that keeps this job
    // out of the result.
    Hold(jobs, Selecting<batch::Job>("shop", "absent", std::nullopt));
    Hold(jobs, Selecting<batch::Job>("shop", "match", MatchLabels(web)));
    auto [got, err] = jobs.Lister().GetPodJobs(pod);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Names(got), (std::vector<std::string>{"match"}));
  }
  {  // Deployments of a replica set, in every namespace for one without.
    auto ds = f.Extensions().InternalVersion().Deployments();
    Hold(ds, Selecting<ext::Deployment>("shop", "d1", MatchLabels(web)));
    Hold(ds, Selecting<ext::Deployment>("other", "d2", MatchLabels(web)));
    // The replica set's own labels, not its selector, are what the deployments' selectors are
    // matched against. With its namespace empty, both "shop" and "other" are searched, unlike the
    // pod lookup over replica sets above.
    auto [got, err] = ds.Lister().GetDeploymentsForReplicaSet(Named<ext::ReplicaSet>("", "rs", web));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Names(got), (std::vector<std::string>{"d1", "d2"}));
    // A deployment is held in "shop", but a replica set without labels is turned down with a
    // message of its own.
    EXPECT_EQ(ds.Lister().GetDeploymentsForReplicaSet(Named<ext::ReplicaSet>("shop", "rs")).second.Text(),
              "no deployments found for ReplicaSet rs because it has no labels");
  }
  {  // Nodes by the caller's test.
    auto nodes = core.Nodes();
    Hold(nodes, Named<api::Node>("", "n1"));
    Hold(nodes, Named<api::Node>("", "n2"));
    auto lister = nodes.Lister();
    // The predicate receives the internal node itself, so a caller can filter on any of its fields
    // and not just on labels.
    auto [kept, err] = lister.ListWithPredicate([](const api::Node& n) { return n.ObjectMeta.Name == "n2"; });
    ASSERT_FALSE(err);
    EXPECT_EQ(Names(kept), (std::vector<std::string>{"n2"}));
    // A predicate that refuses every node yields an empty list.
    EXPECT_TRUE(lister.ListWithPredicate([](const api::Node&) { return false; }).first.empty());
  }
}

}  // namespace
}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion
