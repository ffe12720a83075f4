/*
 * Exercises the record helpers through small literal inputs and checks their results, error
 * messages and log lines. Short builders make quantities, taints, tolerations and containers, and
 * the table-driven cases carry a label so that a failure names its row. The pod templates are
 * instantiated with both the internal and the v1 pod. The tests share no state with one another,
 * but inside a test the steps often build on the record left by earlier ones, so their order
 * matters. ASSERT guards a size or a presence before the code indexes or dereferences it, while
 * EXPECT lets the rest of the test go on.
 */
#include "pkg/api/helper/helpers.h"

#include <string>

#include "base/testing/log_capture.h"
#include "fmt/format.h"
#include "fmt/ranges.h"
#include "gtest/gtest.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::helper {
namespace {

// Dereferences the parse result without looking at its status, so the text must be a valid
// quantity literal. Text meant to fail parsing does not belong here.
Quantity Q(const char* s) { return *machinery::api::resource::ParseQuantity(s); }

// The last member stays value-initialized; the tests here compare or print only key, value and
// effect.
Taint T(std::string key, std::string value, std::string effect) { return Taint{key, value, effect, {}}; }
// Leaves the seconds unset. A case that needs them sets TolerationSeconds afterwards, as the
// matching test does with its second toleration.
Toleration Tol(std::string key, std::string op, std::string value, std::string effect) {
  return Toleration{key, op, value, effect, std::nullopt};
}

TEST(Helpers, ResourceListAccessors) {
  ResourceList empty;
  // An absent entry reads as zero but still carries a format, so a sum started from it prints in
  // the unit family usual for that resource.
  EXPECT_TRUE(Cpu(empty).IsZero());
  EXPECT_EQ(Cpu(empty).format(), Format::kDecimalSI);
  EXPECT_EQ(Memory(empty).format(), Format::kBinarySI);
  EXPECT_EQ(Pods(empty).format(), Format::kUnset);
  ResourceList l{{"cpu", Q("500m")}};
  // The accessor returns a copy. Setting it to 1 must leave the list at 500m, otherwise reading a
  // resource could alter the record it came from.
  Quantity c = Cpu(l);
  c.Set(1);
  EXPECT_EQ(l.at("cpu").String(), "500m");

  // Each accessor reads its own well-known name.
  ResourceList all{{"cpu", Q("1")}, {"memory", Q("2Mi")}, {"pods", Q("3")},
                   {"alpha.corvane.internal/nvidia-gpu", Q("4")}, {"storage.corvane.internal/overlay", Q("5Gi")}};
  EXPECT_EQ(Cpu(all).String(), "1");
  EXPECT_EQ(Memory(all).String(), "2Mi");
  EXPECT_EQ(Pods(all).String(), "3");
  EXPECT_EQ(NvidiaGPU(all).String(), "4");
  EXPECT_EQ(StorageOverlay(all).String(), "5Gi");
  EXPECT_TRUE(NvidiaGPU(empty).IsZero());
  EXPECT_EQ(StorageOverlay(empty).format(), Format::kUnset);
}

TEST(Helpers, TaintsAndTolerations) {
  EXPECT_EQ(T("dedicated", "gpu", "NoSchedule").ToString(), "dedicated=gpu:NoSchedule");
  EXPECT_EQ(T("dedicated", "", "NoSchedule").ToString(), "dedicated:NoSchedule");
  // Key and effect identify a taint and the value does not: a and b match under the same effect,
  // while the same value under another effect does not.
  EXPECT_TRUE(T("k", "a", "NoSchedule").MatchTaint(T("k", "b", "NoSchedule")));
  EXPECT_FALSE(T("k", "a", "NoSchedule").MatchTaint(T("k", "a", "NoExecute")));

  // Rows differ in one field at a time. A toleration without an effect covers both effects, one
  // with NoSchedule does not cover NoExecute, and Equal compares values. The last row shows that
  // operators are case-sensitive: "exists" is neither Exists nor treated as Equal, so it tolerates
  // nothing even though key and value agree.
  const struct {
    Toleration tol;
    Taint taint;
    bool want;
  } cases[] = {
      {Tol("", "Exists", "", ""), T("any", "v", "NoExecute"), true},
      {Tol("", "", "", ""), T("any", "", "NoSchedule"), true},
      {Tol("", "", "", ""), T("any", "v", "NoSchedule"), false},
      {Tol("dedicated", "Exists", "", "NoSchedule"), T("dedicated", "gpu", "NoSchedule"), true},
      {Tol("dedicated", "Exists", "", "NoSchedule"), T("dedicated", "gpu", "NoExecute"), false},
      {Tol("dedicated", "Equal", "gpu", ""), T("dedicated", "gpu", "NoExecute"), true},
      {Tol("dedicated", "Equal", "cpu", ""), T("dedicated", "gpu", "NoExecute"), false},
      {Tol("dedicated", "exists", "", ""), T("dedicated", "", "NoSchedule"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tol.ToleratesTaint(c.taint), c.want) << c.tol.Key << "/" << c.tol.Operator << " vs "
                                                     << c.taint.ToString();
  }
  Toleration a = Tol("k", "Equal", "v", "NoSchedule");
  Toleration b = a;
  // The seconds take no part in matching. The pod steps at the end of this test rely on that to
  // have b replace a instead of being added next to it.
  b.TolerationSeconds = 5;
  EXPECT_TRUE(a.MatchToleration(b));

  std::vector<Taint> taints = {T("a", "1", "NoSchedule"), T("b", "2", "NoExecute")};
  // Taint a is tolerated by both entries and taint b only by the keyless one. One toleration comes
  // back per taint, in taint order, so the second match is the keyless entry.
  auto [ok, matched] = GetMatchingTolerations(taints, {Tol("a", "Exists", "", ""), Tol("", "Exists", "", "")});
  EXPECT_TRUE(ok);
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched[1].Key, "");
  // A single untolerated taint, here b, makes the whole answer false. With no taints at all there
  // is nothing to tolerate and the answer is true.
  EXPECT_FALSE(GetMatchingTolerations(taints, {Tol("a", "Exists", "", "")}).first);
  EXPECT_TRUE(GetMatchingTolerations({}, {}).first);
  // The filter selects which taints have to be tolerated. Taint b has effect NoExecute, is
  // filtered out, and so its missing toleration does not count.
  EXPECT_TRUE(TolerationsTolerateTaintsWithFilter({Tol("a", "Exists", "", "")}, taints,
                                                  [](const Taint& t) { return t.Effect == "NoSchedule"; }));

  Node n;
  n.Spec.Taints = {T("a", "1", "NoSchedule")};
  // An equal taint is already on the node, so the flag reports no change and a caller can skip
  // writing the node back.
  auto [same, changed0] = AddOrUpdateTaint(n, T("a", "1", "NoSchedule"));
  EXPECT_FALSE(changed0);
  // Same key and effect with another value: the entry is replaced in place, so the list keeps one
  // element instead of growing to two.
  auto [updated, changed1] = AddOrUpdateTaint(n, T("a", "2", "NoSchedule"));
  EXPECT_TRUE(changed1);
  EXPECT_EQ(updated.Spec.Taints.size(), 1u);
  EXPECT_EQ(updated.Spec.Taints[0].Value, "2");
  EXPECT_EQ(n.Spec.Taints[0].Value, "1");  // the node itself is not changed
  // Removal also goes by key and effect alone, so a taint given without a value still removes the
  // one whose value is 2.
  auto [removed, any] = RemoveTaint(updated, T("a", "", "NoSchedule"));
  EXPECT_TRUE(any);
  EXPECT_TRUE(removed.Spec.Taints.empty());

  v1::Pod pod;
  // The first call appends to an empty list, and the second finds an identical toleration and
  // reports no change.
  EXPECT_TRUE(AddOrUpdateTolerationInPod(&pod, a));
  EXPECT_FALSE(AddOrUpdateTolerationInPod(&pod, a));
  EXPECT_TRUE(AddOrUpdateTolerationInPod(&pod, b));  // same match, different seconds: replaced
  ASSERT_EQ(pod.Spec.Tolerations.size(), 1u);
  EXPECT_EQ(pod.Spec.Tolerations[0].TolerationSeconds, 5);
}

// Takes both lists by value and moves them in, so a caller can pass braced literals. The container
// has no name, which matters only for lookups by name.
Container WithResources(ResourceList req, ResourceList lim) {
  Container c;
  c.Resources.Requests = std::move(req);
  c.Resources.Limits = std::move(lim);
  return c;
}

TEST(Helpers, QualityOfServiceAndRequests) {
  // Guaranteed needs cpu and memory limits in each container, with requests equal to them. The
  // last row shows why totals are not enough: requests and limits both add up to cpu 2 and memory
  // 1, yet the second container has no memory limit, so the pod is Burstable. Limits alone are
  // Burstable too, because this helper does not fill in missing requests from them.
  const struct {
    const char* name;
    std::vector<Container> containers;
    const char* want;
  } cases[] = {
      {"nothing", {Container{}}, "BestEffort"},
      {"zero values ignored", {WithResources({{"cpu", Q("0")}}, {})}, "BestEffort"},
      {"equal limits and requests",
       {WithResources({{"cpu", Q("1")}, {"memory", Q("1Gi")}}, {{"cpu", Q("1")}, {"memory", Q("1Gi")}})},
       "Guaranteed"},
      {"limits without requests", {WithResources({}, {{"cpu", Q("1")}, {"memory", Q("1")}})},
       "Burstable"},
      {"one container without memory limit",
       {WithResources({{"cpu", Q("1")}, {"memory", Q("1")}}, {{"cpu", Q("1")}, {"memory", Q("1")}}),
        WithResources({{"cpu", Q("1")}}, {{"cpu", Q("1")}})},
       "Burstable"},
  };
  // Uses the internal pod form here and the v1 form below, so that the template is compiled for
  // both.
  for (const auto& c : cases) {
    api::Pod p;
    p.Spec.Containers = c.containers;
    EXPECT_EQ(GetPodQOS(p), c.want) << c.name;
  }

  v1::Pod p;
  // The regular containers add up to 250m + 250m = 500m cpu. The init container asks for 1, which
  // is larger, so the cpu result is raised to 1 instead of becoming 1500m. Memory has no init
  // entry and stays at the sum.
  p.Spec.Containers = {WithResources({{"cpu", Q("250m")}, {"memory", Q("1")}}, {}),
                       WithResources({{"cpu", Q("250m")}}, {})};
  p.Spec.InitContainers = {WithResources({{"cpu", Q("1")}}, {})};
  auto [reqs, lims] = PodRequestsAndLimits(p);
  EXPECT_EQ(reqs.at("cpu").String(), "1");
  EXPECT_EQ(reqs.at("memory").String(), "1");
  // The same rule seen through the integer form: cpu is counted in millicores, so 1 becomes 1000.
  // For "pods" the answer is 1, although no container requests it.
  EXPECT_EQ(GetResourceRequest(p, "cpu"), 1000);
  EXPECT_EQ(GetResourceRequest(p, "pods"), 1);
}

TEST(Helpers, UpdatePodCondition) {
  PodStatus s;
  // The two instants are 100 seconds apart; the availability checks at the end of this test depend
  // on exactly that distance.
  metav1::Time t1 = metav1::Time::Unix(100, 0, metav1::Zone::kUTC);
  metav1::Time t2 = metav1::Time::Unix(200, 0, metav1::Zone::kUTC);
  PodCondition ready{"Ready", "True", {}, {}, "", ""};
  EXPECT_TRUE(UpdatePodCondition(&s, ready, t1));
  EXPECT_FALSE(UpdatePodCondition(&s, ready, t2));  // same status keeps t1: nothing changed
  EXPECT_EQ(s.Conditions[0].LastTransitionTime, t1);
  // A changed status takes the new time and replaces the stored condition, so the list still holds
  // one entry of the type.
  ready.Status = "False";
  EXPECT_TRUE(UpdatePodCondition(&s, ready, t2));
  EXPECT_EQ(s.Conditions[0].LastTransitionTime, t2);
  EXPECT_EQ(s.Conditions.size(), 1u);

  api::Pod pod;
  pod.Status.Conditions = {{"Ready", "True", {}, t1, "", ""}};
  EXPECT_TRUE(IsPodReady(pod));
  // With zero minimum seconds the time is not compared at all. The strict comparison would
  // otherwise fail here, since the transition time equals now.
  EXPECT_TRUE(IsPodAvailable(pod, 0, t1));
  // Ready since 100 with a minimum of 99 gives 199, which lies before 200. A minimum of 100 gives
  // exactly 200, which does not.
  EXPECT_TRUE(IsPodAvailable(pod, 99, t2));
  EXPECT_FALSE(IsPodAvailable(pod, 100, t2));  // strictly before now
}

TEST(Helpers, AnnotationDecoders) {
  // The member names are written in mixed case on purpose: KEY and Effect must still reach their
  // fields.
  Annotations a = {{kTolerationsAnnotationKey, R"([{"KEY":"k","operator":"Exists","Effect":"NoSchedule"}])"}};
  auto tols = GetTolerationsFromPodAnnotations(a);
  ASSERT_TRUE(tols.ok());
  ASSERT_EQ(tols->size(), 1u);
  EXPECT_EQ((*tols)[0].Key, "k");
  EXPECT_EQ((*tols)[0].Effect, "NoSchedule");
  // Broken JSON is an error, whereas a missing annotation is an empty list with an ok status.
  // Callers can therefore tell a pod without tolerations from an unreadable one.
  EXPECT_FALSE(GetTolerationsFromPodAnnotations({{kTolerationsAnnotationKey, "[{"}}).ok());
  EXPECT_TRUE(GetTolerationsFromPodAnnotations({})->empty());

  auto none = GetAffinityFromPodAnnotations({{kAffinityAnnotationKey, ""}});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // An explicit null for timeAdded is accepted and does not fail the decode.
  auto taints = GetTaintsFromNodeAnnotations(
      {{kTaintsAnnotationKey, R"([{"key":"k","value":"v","effect":"NoSchedule","timeAdded":null}])"}});
  ASSERT_TRUE(taints.ok());
  EXPECT_EQ((*taints)[0].ToString(), "k=v:NoSchedule");

  // A name followed by "=" and nothing else is a valid entry with an empty value; only the name is
  // mandatory.
  auto sysctls = SysctlsFromPodAnnotation("kernel.shm_rmid_forced=1,net.ipv4.ip_local_port_range=");
  ASSERT_TRUE(sysctls.ok());
  ASSERT_EQ(sysctls->size(), 2u);
  EXPECT_EQ((*sysctls)[1].Value, "");
  // In turn: no "=", no name, two "=", and a trailing comma, which leaves an empty last entry. One
  // bad entry fails the whole list.
  for (const char* bad : {"a", "=1", "a=b=c", "a=1,"}) {
    auto r = SysctlsFromPodAnnotation(bad);
    ASSERT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(SysctlsFromPodAnnotation("x").status().message(), "sysctl \"x\" not of the format sysctl_name=value");
}

// Annotation payloads are read leniently only in member names: a key of
// another case finds its member and an unknown key is skipped, but a member
// of the wrong type fails the whole decode rather than keeping the rest.
TEST(Helpers, AnnotationDecodersOfNodesAndVolumes) {
  auto avoid = GetAvoidPodsFromNodeAnnotations({{kPreferAvoidPodsAnnotationKey, R"({"preferAvoidPods":[
      {"podSignature":{"podController":{"apiVersion":"v1","kind":"ReplicationController","name":"rc","uid":"u1",
       "controller":true}},"reason":"some reason","Message":"m","extra":1}]})"}});
  ASSERT_TRUE(avoid.ok()) << avoid.status().ToString();
  ASSERT_EQ(avoid->PreferAvoidPods.size(), 1u);
  const PreferAvoidPodsEntry& entry = avoid->PreferAvoidPods[0];
  ASSERT_TRUE(entry.PodSignature.PodController);
  EXPECT_EQ(entry.PodSignature.PodController->Kind, "ReplicationController");
  EXPECT_EQ(entry.PodSignature.PodController->UID, "u1");
  // Compares with a filled optional, so an absent controller member would fail the check just as
  // false would.
  EXPECT_EQ(entry.PodSignature.PodController->Controller, std::optional<bool>(true));
  EXPECT_EQ(entry.Reason, "some reason");
  EXPECT_EQ(entry.Message, "m");
  EXPECT_TRUE(GetAvoidPodsFromNodeAnnotations({})->PreferAvoidPods.empty());

  auto affinity = GetStorageNodeAffinityFromAnnotation({{kAlphaStorageNodeAffinityAnnotation, R"({
      "requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[
        {"matchExpressions":[{"key":"zone","operator":"In","values":["a"]}]}]}})"}});
  ASSERT_TRUE(affinity.ok()) << affinity.status().ToString();
  // Two levels can be absent, the affinity itself and its required part. Each is asserted before
  // the dereference below, because reading an empty optional is undefined behavior.
  ASSERT_TRUE(affinity->has_value());
  ASSERT_TRUE((*affinity)->RequiredDuringSchedulingIgnoredDuringExecution);
  const auto& terms = (*affinity)->RequiredDuringSchedulingIgnoredDuringExecution->NodeSelectorTerms;
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].MatchExpressions, (std::vector<NodeSelectorRequirement>{{"zone", "In", {"a"}}}));
  for (const Annotations& none : {Annotations{}, Annotations{{kAlphaStorageNodeAffinityAnnotation, ""}}}) {
    auto r = GetStorageNodeAffinityFromAnnotation(none);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }

  // Keeps only the status, because the decoders return results of different types and could not
  // share one table otherwise. They run while the table is being built.
  struct Bad {
    const char* name;
    base::Status status;
  };
  const Bad bad[] = {
      {"avoid pods not JSON", GetAvoidPodsFromNodeAnnotations({{kPreferAvoidPodsAnnotationKey, "{"}}).status()},
      {"avoid pods reason a number",
       GetAvoidPodsFromNodeAnnotations({{kPreferAvoidPodsAnnotationKey, R"({"preferAvoidPods":[{"reason":5}]})"}})
           .status()},
      {"affinity terms not a list",
       GetStorageNodeAffinityFromAnnotation(
           {{kAlphaStorageNodeAffinityAnnotation,
             R"({"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":{}}})"}})
           .status()},
      {"toleration key a number",
       GetTolerationsFromPodAnnotations({{kTolerationsAnnotationKey, R"([{"key":5,"effect":"NoSchedule"}])"}})
           .status()},
      {"taint effect a list",
       GetTaintsFromNodeAnnotations({{kTaintsAnnotationKey, R"([{"key":"k","effect":[]}])"}}).status()},
      {"taints present but empty", GetTaintsFromNodeAnnotations({{kTaintsAnnotationKey, ""}}).status()},
  };
  for (const Bad& b : bad) EXPECT_FALSE(b.status.ok()) << b.name;
}

// Which services ask for node-local traffic: only node ports and load
// balancers, the annotation deciding over the spec when present.
TEST(Helpers, OnlyLocalTraffic) {
  struct Case {
    const char* type;
    const char* annotation;  // null: absent
    const char* policy;
    bool local;
  };
  // The service type is decided first: a ClusterIP service is not local even when annotation and
  // policy both ask for it. For the other two types a present annotation settles the answer, so
  // Global beats a Local policy, and the policy counts only when the annotation is absent.
  const Case cases[] = {
      {kServiceTypeClusterIP, "OnlyLocal", "Local", false},
      {"ExternalName", nullptr, "Local", false},
      {kServiceTypeNodePort, "OnlyLocal", "", true},
      {kServiceTypeNodePort, "Global", "Local", false},
      {kServiceTypeNodePort, "onlylocal", "Local", false},  // not a known value: counts as no
      {kServiceTypeNodePort, "", "Local", false},
      {kServiceTypeLoadBalancer, nullptr, "Local", true},
      {kServiceTypeLoadBalancer, nullptr, "Cluster", false},
      {kServiceTypeLoadBalancer, nullptr, "", false},
  };
  for (const Case& c : cases) {
    Service s;
    s.Spec.Type = c.type;
    s.Spec.ExternalTrafficPolicy = c.policy;
    // Tests the pointer and not the text, so a row with an empty annotation still stores the key
    // and counts as present.
    if (c.annotation) s.ObjectMeta.Annotations[kBetaAnnotationExternalTraffic] = c.annotation;
    const std::string label = fmt::format("{} {} {}", c.type, c.annotation ? c.annotation : "<absent>", c.policy);
    EXPECT_EQ(RequestsOnlyLocalTraffic(s), c.local) << label;
    // A health check is needed by fewer services than local traffic: a node port service can be
    // local and still need none.
    EXPECT_EQ(NeedsHealthCheck(s), c.local && s.Spec.Type == kServiceTypeLoadBalancer) << label;
  }
  // An unknown value is logged quoted: a line feed in it stays inside the line.
  base::testing::LogCapture log;
  Service s;
  s.Spec.Type = kServiceTypeNodePort;
  s.ObjectMeta.Annotations[kBetaAnnotationExternalTraffic] = "x\nforged";
  EXPECT_FALSE(RequestsOnlyLocalTraffic(s));
  EXPECT_TRUE(log.Has("Invalid value for annotation service.beta.corvane.internal/external-traffic: \"x\\nforged\""))
      << fmt::format("{}", fmt::join(log.Lines(), "|"));
}

TEST(Helpers, AddToNodeAddresses) {
  std::vector<NodeAddress> list = {{"InternalIP", "10.0.0.1"}, {"Hostname", "n1"}};
  AddToNodeAddresses(&list, {{"ExternalIP", "10.0.0.1"}, {"Hostname", "n1"}, {"InternalIP", "10.0.0.2"},
                             {"InternalIP", "10.0.0.2"}});
  EXPECT_EQ(list, (std::vector<NodeAddress>{{"InternalIP", "10.0.0.1"},
                                            {"Hostname", "n1"},
                                            {"ExternalIP", "10.0.0.1"},
                                            {"InternalIP", "10.0.0.2"}}));
}

TEST(Helpers, Services) {
  Service s;
  auto all = GetLoadBalancerSourceRanges(s);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(IsAllowAll(*all));
  s.ObjectMeta.Annotations[kAnnotationLoadBalancerSourceRanges] = " 10.0.0.0/8, 192.168.0.0/16 ";
  auto two = GetLoadBalancerSourceRanges(s);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_FALSE(IsAllowAll(*two));
  // A set of networks: one written twice, or with host bits, counts once.
  for (const char* list : {"10.0.0.0/8,192.168.0.0/16,10.0.0.0/8", "10.0.0.0/8, 192.168.0.0/16, 10.1.2.3/8"}) {
    s.ObjectMeta.Annotations[kAnnotationLoadBalancerSourceRanges] = list;
    auto set = GetLoadBalancerSourceRanges(s);
    ASSERT_TRUE(set.ok()) << list;
    ASSERT_EQ(set->size(), 2u) << list;
    EXPECT_EQ((*set)[0].String(), "10.0.0.0/8") << list;
    EXPECT_EQ((*set)[1].String(), "192.168.0.0/16") << list;
  }
  // The annotation's own error quotes the key and the whole (trimmed) value.
  s.ObjectMeta.Annotations[kAnnotationLoadBalancerSourceRanges] = " 10.0.0.0/8,bogus ";
  auto bad_annotation = GetLoadBalancerSourceRanges(s);
  ASSERT_FALSE(bad_annotation.ok());
  EXPECT_EQ(bad_annotation.status().message(),
            "service.beta.corvane.internal/load-balancer-source-ranges: 10.0.0.0/8,bogus is not valid. Expecting a "
            "comma-separated list of source IP ranges. For example, 10.0.0.0/24,192.168.2.0/24");
  // The annotation still holds the bogus value from the step above, yet the call succeeds: a spec
  // list takes precedence and the annotation is not consulted. The two entries differ only in
  // surrounding blanks and collapse into one network.
  s.Spec.LoadBalancerSourceRanges = {"10.0.0.0/24", " 10.0.0.0/24 "};
  auto spec_set = GetLoadBalancerSourceRanges(s);
  ASSERT_TRUE(spec_set.ok());
  EXPECT_EQ(spec_set->size(), 1u);
  s.Spec.LoadBalancerSourceRanges = {"10.0.0.0/24", "bogus"};
  auto bad = GetLoadBalancerSourceRanges(s);
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix of
  // the message and leaves its remaining wording open.
  EXPECT_EQ(std::string(bad.status().message()).rfind("service.Spec.LoadBalancerSourceRanges: [10.0.0.0/24 bogus]", 0),
            0u);

  Service lb;
  lb.Spec.Type = kServiceTypeLoadBalancer;
  lb.Spec.ExternalTrafficPolicy = kExternalTrafficPolicyLocal;
  lb.Spec.HealthCheckNodePort = 30001;
  EXPECT_TRUE(NeedsHealthCheck(lb));
  EXPECT_EQ(GetServiceHealthCheckPathPort(lb), std::make_pair(std::string("/healthz"), 30001));
  // From here on the annotation overrides the spec: Global turns local traffic off although the
  // policy is still Local, and OnlyLocal turns it on again.
  lb.ObjectMeta.Annotations[kBetaAnnotationExternalTraffic] = "Global";
  EXPECT_FALSE(RequestsOnlyLocalTraffic(lb));
  lb.ObjectMeta.Annotations[kBetaAnnotationExternalTraffic] = "OnlyLocal";
  // With the traffic annotation present the port is stored as decimal text in its own annotation,
  // and the getter reads it back from there.
  SetServiceHealthCheckNodePort(&lb, 30002);
  EXPECT_EQ(lb.ObjectMeta.Annotations.at(kBetaAnnotationHealthCheckNodePort), "30002");
  EXPECT_EQ(GetServiceHealthCheckNodePort(lb), 30002);
  {
    // The log line quotes the value: a line feed in it stays inside the line.
    base::testing::LogCapture log;
    lb.ObjectMeta.Annotations[kBetaAnnotationHealthCheckNodePort] = "x\nforged";
    EXPECT_EQ(GetServiceHealthCheckNodePort(lb), 0);
    EXPECT_TRUE(log.Has("Failed to parse annotation service.beta.corvane.internal/healthcheck-nodeport: parsing "
                        "\"x\\nforged\": invalid syntax"))
        << fmt::format("{}", fmt::join(log.Lines(), "|"));
  }
  lb.ObjectMeta.Annotations[kBetaAnnotationHealthCheckNodePort] = "x";
  // An unreadable port yields 0 instead of an error, so a caller has to treat 0 as no port.
  EXPECT_EQ(GetServiceHealthCheckNodePort(lb), 0);
  // An explicit plus sign is accepted by the number parser, unlike a leading blank.
  lb.ObjectMeta.Annotations[kBetaAnnotationHealthCheckNodePort] = "+30003";
  EXPECT_EQ(GetServiceHealthCheckNodePort(lb), 30003);
  lb.ObjectMeta.Annotations[kBetaAnnotationHealthCheckNodePort] = " 30003";  // no blank before the number
  EXPECT_EQ(GetServiceHealthCheckNodePort(lb), 0);
  // A number past 32 bits is refused, not wrapped onto 30000.
  lb.ObjectMeta.Annotations[kBetaAnnotationHealthCheckNodePort] = "4294997296";
  EXPECT_EQ(GetServiceHealthCheckNodePort(lb), 0);

  v1::Pod pod;
  pod.ObjectMeta.UID = "u1";
  Container c;
  c.Ports = {{"web", 0, 8080, "TCP", ""}};
  pod.Spec.Containers = {c};
  // The target is given by name, so the result is the container's port 8080 and not the service's
  // own port 80.
  ServicePort named{"", "TCP", 80, IntOrString::FromString("web"), 0};
  EXPECT_EQ(*FindPort(pod, named), 8080);
  // The name still matches but the protocol no longer does, and both must. The error identifies
  // the pod by its UID.
  named.Protocol = "UDP";
  EXPECT_EQ(FindPort(pod, named).status().message(), "no suitable port for manifest: u1");
}

TEST(Helpers, RepackSubsets) {
  auto addr = [](std::string ip) { return EndpointAddress{ip, "", std::nullopt, std::nullopt}; };
  EndpointPort p80{"http", 80, "TCP"}, p443{"https", 443, "TCP"};
  std::vector<EndpointSubset> in = {
      {{addr("10.0.0.2"), addr("10.0.0.1")}, {}, {p80}},
      {{addr("10.0.0.1")}, {addr("10.0.0.2")}, {p443}},
      {{addr("10.0.0.2"), addr("10.0.0.1")}, {}, {p443}},
      {{addr("10.0.0.9")}, {}, {}},  // no ports: vanishes
  };
  auto out = RepackSubsets(in);
  // p443: 10.0.0.2 is ready in one input subset and not ready in another, so
  // ready; both ports then serve the same ready pair and share one subset.
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].Ports.size(), 2u);
  ASSERT_EQ(out[0].Addresses.size(), 2u);
  EXPECT_EQ(out[0].Addresses[0].IP, "10.0.0.1");
  EXPECT_EQ(out[0].Addresses[1].IP, "10.0.0.2");
  EXPECT_TRUE(out[0].NotReadyAddresses.empty());
  // An address that is only ever not ready stays apart from the ready ones.
  auto only = RepackSubsets({{{addr("10.0.0.1")}, {addr("10.0.0.3")}, {p80}}});
  ASSERT_EQ(only.size(), 1u);
  ASSERT_EQ(only[0].NotReadyAddresses.size(), 1u);
  EXPECT_EQ(only[0].NotReadyAddresses[0].IP, "10.0.0.3");
  // The same subsets in reverse order must give an identical result. This independence from input
  // order is what lets two endpoint lists be compared after repacking.
  std::vector<EndpointSubset> reversed(in.rbegin(), in.rend());
  EXPECT_EQ(RepackSubsets(reversed), out);
  EXPECT_TRUE(RepackSubsets({}).empty());
}

TEST(Helpers, AccessModesAndResourceValues) {
  // The output order is fixed and does not follow the input: ReadWriteMany comes first here but
  // prints last. The repeated mode appears once and the unknown one is dropped.
  EXPECT_EQ(GetAccessModesAsString({"ReadWriteMany", "ReadWriteOnce", "ReadWriteOnce", "Other"}), "RWO,RWX");
  EXPECT_EQ(GetAccessModesAsString({}), "");
  // Parsing, in contrast, keeps the order of the text. It trims blanks and skips the unknown x
  // without an error.
  EXPECT_EQ(GetAccessModesFromString(" RWX , x,RWO"), (std::vector<std::string>{"ReadWriteMany", "ReadWriteOnce"}));
  EXPECT_EQ(GetGroup("apps/v1beta1"), "apps");
  EXPECT_EQ(GetGroup("v1"), "");
  EXPECT_EQ(GetVersion("apps/v1beta1"), "v1beta1");
  EXPECT_EQ(GetVersion("v1"), "v1");
  EXPECT_EQ(GetVersion(""), "");
  EXPECT_EQ(GetVersion("a/b/c"), "c");

  Container c = WithResources({}, {{"cpu", Q("1500m")}, {"memory", Q("1Gi")}});
  // Rounds up: 1500m divided by 1 is 1.5 and becomes 2. The memory case below divides evenly, 1Gi
  // by 1Mi giving 1024.
  ResourceFieldSelector fs{"", "limits.cpu", Q("1")};
  EXPECT_EQ(*ExtractContainerResourceValue(fs, c), "2");
  fs = {"", "limits.memory", Q("1Mi")};
  EXPECT_EQ(*ExtractContainerResourceValue(fs, c), "1024");
  // Neither a request nor a divisor is set here; the answer is 0 and not an error.
  fs = {"", "requests.cpu", Quantity()};
  EXPECT_EQ(*ExtractContainerResourceValue(fs, c), "0");
  fs.Resource = "limits.disk";
  EXPECT_EQ(ExtractContainerResourceValue(fs, c).status().message(), "Unsupported container resource : limits.disk");

  v1::Pod pod;
  Container named = WithResources({}, {{"memory", Q("0")}});
  named.Name = "app";
  pod.Spec.Containers = {named};
  ResourceFieldSelector mem{"", "limits.memory", Q("1Gi")};
  // A zero limit counts as unset, so the node's 4Gi is used, and divided by 1Gi it gives 4.
  EXPECT_EQ(*ExtractResourceValueByContainerNameAndNodeAllocatable(mem, pod, "app", {{"memory", Q("4Gi")}}), "4");
  // Runs after the call above on purpose: it still sees the zero limit, which shows that the
  // allocatable values went into a copy and not into the pod.
  EXPECT_EQ(*ExtractResourceValueByContainerName(mem, pod, "app"), "0");
  EXPECT_EQ(ExtractResourceValueByContainerName(mem, pod, "db").status().message(), "container db not found");

  Container empty;
  // Only cpu and memory are taken over. The pods entry of the node is ignored, hence two limits
  // and not three.
  MergeContainerResourceLimits(&empty, {{"cpu", Q("4")}, {"memory", Q("8Gi")}, {"pods", Q("110")}});
  EXPECT_EQ(empty.Resources.Limits.size(), 2u);
}

}  // namespace
}  // namespace unicorv::pkg::api::helper
