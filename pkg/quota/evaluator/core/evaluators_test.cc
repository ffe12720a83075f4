/*
 * Checks the core quota evaluators, the registry that collects them and the resource-list
 * arithmetic they rest on. The helpers build containers and lists from short strings, so each
 * expectation reads as a list of names and amounts. Lists are compared through Equals, which needs
 * the same set of names and equal quantities, so a surplus or absent name fails a case just as a
 * wrong amount does. The pod and object evaluators are first called directly, and then through a
 * registry whose listers return fixed objects, which covers the path from listing a namespace to
 * its summed usage.
 */
#include <gtest/gtest.h>

#include "pkg/quota/evaluator/core/object_count.h"
#include "pkg/quota/evaluator/core/pods.h"
#include "pkg/quota/evaluator/core/registry.h"

namespace unicorv::pkg::quota::evaluator::core {
namespace {

using machinery::api::resource::MustParse;
using machinery::runtime::MakeObject;

// Each container gets the same name, "c", so the expected messages tell containers apart by their
// index in the list, as in spec.containers[1].
api::Container C(ResourceList requests, ResourceList limits = {}) {
  api::Container c;
  c.Name = "c";
  c.Resources.Requests = std::move(requests);
  c.Resources.Limits = std::move(limits);
  return c;
}

// Assignment through the index operator means that a name given twice keeps the last quantity.
ResourceList RL(std::initializer_list<std::pair<const char*, const char*>> items) {
  ResourceList out;
  for (auto [k, v] : items) out[k] = MustParse(v);
  return out;
}

// Each row builds one pod and compares its whole usage. In the "requests summed" row, 100m and
// 200m give 300m under both "cpu" and "requests.cpu", while memory, set by only one container,
// stays at 1Gi.
TEST(PodUsage, Table) {
  struct Case {
    const char* what;
    std::vector<api::Container> containers, init;
    std::string phase;
    // An empty list here means that not even "pods" is charged, which is how finished pods are
    // expected to come out.
    ResourceList want;
  };
  // The two init container rows fix the rule as a maximum, not a sum: 1Gi and 3Gi give 3Gi
  // whichever side holds the larger value, never 4Gi.
  std::vector<Case> cases = {
      {"no resources", {C({})}, {}, "", RL({{"pods", "1"}})},
      {"requests summed",
       {C(RL({{"cpu", "100m"}, {"memory", "1Gi"}})), C(RL({{"cpu", "200m"}}))},
       {},
       "Running",
       RL({{"pods", "1"}, {"cpu", "300m"}, {"requests.cpu", "300m"}, {"memory", "1Gi"}, {"requests.memory", "1Gi"}})},
      {"limits", {C({}, RL({{"cpu", "1"}, {"memory", "2Gi"}}))}, {}, "",
       RL({{"pods", "1"}, {"limits.cpu", "1"}, {"limits.memory", "2Gi"}})},
      {"an init container raises the sum",
       {C(RL({{"memory", "1Gi"}}))},
       {C(RL({{"memory", "3Gi"}}))},
       "",
       RL({{"pods", "1"}, {"memory", "3Gi"}, {"requests.memory", "3Gi"}})},
      {"a smaller init container does not", {C(RL({{"memory", "3Gi"}}))}, {C(RL({{"memory", "1Gi"}}))}, "",
       RL({{"pods", "1"}, {"memory", "3Gi"}, {"requests.memory", "3Gi"}})},
      {"failed pods cost nothing", {C(RL({{"cpu", "1"}}))}, {}, "Failed", {}},
      {"succeeded pods cost nothing", {C(RL({{"cpu", "1"}}))}, {}, "Succeeded", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::Pod pod;
    pod.Spec.Containers = c.containers;
    pod.Spec.InitContainers = c.init;
    pod.Status.Phase = c.phase;
    EXPECT_TRUE(Equals(PodUsage(pod), c.want)) << Format(PodUsage(pod));
  }
}

// The two pods are opposites in both respects: `best` sets no resources and no deadline, while
// `burst` requests one cpu and has a 30 second deadline. Each scope can therefore be tried on a
// pod that fits it or on one that does not.
TEST(PodEvaluator, ScopesAndConstraints) {
  PodEvaluator e;
  api::Pod best;
  best.Spec.Containers = {C({})};
  api::Pod burst = best;
  burst.Spec.Containers = {C(RL({{"cpu", "1"}}))};
  burst.Spec.ActiveDeadlineSeconds = 30;
  auto b = MakeObject(best), u = MakeObject(burst);
  EXPECT_TRUE(e.MatchesScope("BestEffort", *b));
  EXPECT_FALSE(e.MatchesScope("NotBestEffort", *b));
  EXPECT_TRUE(e.MatchesScope("NotTerminating", *b));
  EXPECT_TRUE(e.MatchesScope("Terminating", *u));
  EXPECT_TRUE(e.MatchesScope("NotBestEffort", *u));
  // An unrecognised scope matches no pod, so a quota that carries one does not silently apply to
  // everything.
  EXPECT_FALSE(e.MatchesScope("Unknown", *u));

  // "pods" is not something a container can state, so a quota on it alone accepts a pod without
  // any resources.
  EXPECT_TRUE(e.Constraints({"pods"}, *b).ok());
  EXPECT_TRUE(e.Constraints({"requests.cpu", "pods"}, *u).ok());
  // The container sets requests.cpu, and "pods" and "secrets" are not compute names, so memory is
  // the one name left to report.
  auto s = e.Constraints({"requests.cpu", "memory", "pods", "secrets"}, *u);
  EXPECT_EQ(s.message(), "must specify memory");
  // Missing names are reported together, sorted and joined by a comma without a space.
  s = e.Constraints({"cpu", "limits.memory"}, *b);
  EXPECT_EQ(s.message(), "must specify cpu,limits.memory");

  api::ResourceQuota q;
  q.Spec.Hard = RL({{"pods", "2"}});
  q.Spec.Scopes = {"BestEffort"};
  EXPECT_TRUE(e.Matches(q, *b));
  EXPECT_FALSE(e.Matches(q, *u));
  // With the scopes removed, only the hard list can cause the mismatch: "secrets" is no resource
  // that the pod evaluator accounts for.
  q.Spec.Hard = RL({{"secrets", "2"}});
  q.Spec.Scopes = {};
  EXPECT_FALSE(e.Matches(q, *b));
}

// Expected messages are compared in full, so they fix the field path and the offending value as
// well as the refusal.
TEST(PodEvaluator, ResourcesThatWouldNotValidateAreRefusedBeforeCharging) {
  PodEvaluator e;
  struct Case {
    const char* what;
    std::vector<api::Container> containers, init;
    std::string want;  // "" for accepted
  };
  // In the "limit below request" row the first container states no cpu and would by itself lead to
  // "must specify requests.cpu". Expecting the limits message instead shows that validation comes
  // before the check for missing names.
  std::vector<Case> cases = {
      {"valid requests", {C(RL({{"cpu", "1"}}))}, {}, ""},
      {"negative request",
       {C(RL({{"cpu", "-1"}}))},
       {},
       "spec.containers[0].resources.requests[cpu]: Invalid value: \"-1\": must be greater than or equal to 0"},
      {"limit below request",
       {C({}), C(RL({{"cpu", "2"}}), RL({{"cpu", "1"}}))},
       {},
       "spec.containers[1].resources.limits: Invalid value: \"1\": must be greater than or equal to cpu request"},
      {"init container",
       {C(RL({{"cpu", "1"}}))},
       {C(RL({{"memory", "-1Gi"}}))},
       "spec.initContainers[0].resources.requests[memory]: Invalid value: \"-1Gi\": must be greater than or equal "
       "to 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::Pod pod;
    pod.Spec.Containers = c.containers;
    pod.Spec.InitContainers = c.init;
    auto s = e.Constraints({"requests.cpu", "pods"}, *MakeObject(pod));
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_EQ(s.message(), c.want);
    }
  }
}

TEST(ObjectCount, ServicesClaimsAndOthers) {
  ServiceEvaluator services;
  api::Service svc;
  svc.Spec.Type = "LoadBalancer";
  // The ports are left at their defaults, because usage depends on how many there are and not on
  // what they hold.
  svc.Spec.Ports.resize(2);
  auto usage = services.Usage(*MakeObject(svc));
  ASSERT_TRUE(usage.ok());
  EXPECT_TRUE(Equals(*usage, RL({{"services", "1"}, {"services.nodeports", "2"}, {"services.loadbalancers", "1"}})))
      << Format(*usage);
  // The two ports stay in place, so the zero node ports come from the type alone. The zero entries
  // must be present, since Equals also compares the number of names.
  svc.Spec.Type = "ClusterIP";
  usage = services.Usage(*MakeObject(svc));
  EXPECT_TRUE(Equals(*usage, RL({{"services", "1"}, {"services.nodeports", "0"}, {"services.loadbalancers", "0"}})));
  // An object of another type is an error rather than an empty usage, which would look like an
  // object that costs nothing.
  EXPECT_FALSE(services.Usage(*MakeObject(api::Pod())).ok());

  PersistentVolumeClaimEvaluator claims;
  api::PersistentVolumeClaim claim;
  claim.Spec.Resources.Requests = RL({{"storage", "5Gi"}});
  usage = claims.Usage(*MakeObject(claim));
  EXPECT_TRUE(Equals(*usage, RL({{"persistentvolumeclaims", "1"}, {"requests.storage", "5Gi"}})));
  // The result follows the order of the names passed in, not the order in which the evaluator
  // knows them.
  EXPECT_EQ(claims.MatchingResources({"pods", "requests.storage", "persistentvolumeclaims"}),
            (std::vector<std::string>{"requests.storage", "persistentvolumeclaims"}));

  auto registry = NewRegistry();
  // The exact count makes this test fail when an evaluator is added or dropped, so the list of
  // kinds below has to be kept in step.
  EXPECT_EQ(registry->Evaluators().size(), 7u);
  for (const char* kind : {"Pod", "Service", "PersistentVolumeClaim", "ReplicationController", "ResourceQuota",
                           "Secret", "ConfigMap"}) {
    EXPECT_NE(registry->Get({"", kind}), nullptr) << kind;
  }
  auto secrets = registry->Get({"", "Secret"});
  EXPECT_TRUE(Equals(*secrets->Usage(*MakeObject(api::Secret())), RL({{"secrets", "1"}})));
  EXPECT_FALSE(secrets->Usage(*MakeObject(api::ConfigMap())).ok());
}

// Of the three listed pods the succeeded one adds nothing, so the two running ones give 2 pods and
// 2 x 250m = 500m. "secrets" shows 0 because its lister returns no objects, while "foo", which no
// evaluator claims, is left out of the result.
TEST(CalculateUsage, SumsMatchedNamesOverListedObjects) {
  api::Pod running;
  running.Spec.Containers = {C(RL({{"cpu", "250m"}}))};
  api::Pod done = running;
  done.Status.Phase = "Succeeded";
  // The pod lister refers to `running` and `done` by reference, so both must outlive any use of
  // the registry. Kinds that get null here stay without a lister, which the config map check at
  // the end relies on.
  auto registry = NewRegistry([&](const schema::GroupKind& gk) -> ListFunc {
    if (gk.Kind == "Pod") {
      return [&](const std::string& ns) -> base::Result<std::vector<ObjectPtr>> {
        EXPECT_EQ(ns, "team");
        return std::vector<ObjectPtr>{MakeObject(running), MakeObject(running), MakeObject(done)};
      };
    }
    if (gk.Kind == "Secret") {
      return [](const std::string&) -> base::Result<std::vector<ObjectPtr>> { return std::vector<ObjectPtr>{}; };
    }
    return nullptr;
  });
  auto used = CalculateUsage("team", {}, RL({{"pods", "10"}, {"requests.cpu", "2"}, {"secrets", "3"}, {"foo", "1"}}),
                             *registry);
  ASSERT_TRUE(used.ok()) << used.status().message();
  EXPECT_TRUE(Equals(*used, RL({{"pods", "2"}, {"requests.cpu", "500m"}, {"secrets", "0"}}))) << Format(*used);

  // A matched evaluator without a lister is an error.
  EXPECT_FALSE(CalculateUsage("team", {}, RL({{"configmaps", "1"}}), *registry).ok());
}

TEST(ResourceLists, Arithmetic) {
  auto a = RL({{"cpu", "1"}, {"pods", "2"}});
  auto b = RL({{"cpu", "500m"}, {"memory", "1Gi"}});
  EXPECT_TRUE(Equals(Add(a, b), RL({{"cpu", "1500m"}, {"pods", "2"}, {"memory", "1Gi"}})));
  // 1 cpu less 500m leaves 500m. Memory occurs only in `b`, so it does not turn up as a negative
  // entry.
  EXPECT_TRUE(Equals(Subtract(a, b), RL({{"cpu", "500m"}, {"pods", "2"}})));
  EXPECT_TRUE(Equals(Mask(a, {"pods"}), RL({{"pods", "2"}})));
  std::vector<std::string> exceeded;
  // Only cpu is over its bound: 1 pod is within 2, and memory has no entry in `a`, so even 9Gi is
  // not held against it.
  EXPECT_FALSE(LessThanOrEqual(RL({{"cpu", "2"}, {"pods", "1"}, {"memory", "9Gi"}}), a, &exceeded));
  EXPECT_EQ(exceeded, std::vector<std::string>{"cpu"});
  EXPECT_TRUE(LessThanOrEqual(a, a));
  EXPECT_FALSE(Equals(a, RL({{"cpu", "1"}})));
  EXPECT_EQ(Format(a), "cpu=1,pods=2");
}

}  // namespace
}  // namespace unicorv::pkg::quota::evaluator::core
