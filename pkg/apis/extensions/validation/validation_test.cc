/*
 * Runs the validators on small in-memory records and compares the errors they return. The builders
 * supply records that pass; a test then breaks chosen fields and expects an exact list of field
 * paths, or of paths with messages. Because whole lists are compared, a case also fails on an
 * extra error or a changed order, so reordering checks in the validators breaks these tests.
 * Update tests copy the stored record before changing it, so that just the intended difference is
 * judged.
 */
#include "pkg/apis/extensions/validation/validation.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/apis/extensions/validation/podsecuritypolicy.h"

namespace unicorv::pkg::apis::extensions::validation {
namespace {

// Keeps the path and the message but drops the kind of error and the offending value, so a test
// using this would not notice an Invalid turning into a Required with the same text.
std::vector<std::string> Strings(const machinery::util::validation::field::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.field + ": " + e.detail);
  return out;
}

TEST(ValidateScale, MetadataAndReplicas) {
  Scale s;
  s.ObjectMeta.Name = "web";
  s.ObjectMeta.Namespace = "default";
  EXPECT_TRUE(ValidateScale(s).empty());
  s.Spec.Replicas = -1;
  EXPECT_EQ(Strings(ValidateScale(s)), std::vector<std::string>{"spec.replicas: must be greater than or equal to 0"});
  s.ObjectMeta.Namespace.clear();
  s.ObjectMeta.Name = "Not_A_Name";
  auto errs = ValidateScale(s);
  // A lower bound, because the number of errors for a bad name is decided by the shared metadata
  // rules. It is an ASSERT so that back() below is never called on an empty list.
  ASSERT_GE(errs.size(), 3u);  // namespace, name, replicas: all at once
  // Relies on ValidateScale checking the replicas after the metadata.
  EXPECT_EQ(errs.back().field, "spec.replicas");
}

TEST(ValidateDeploymentRollback, EveryErrorAtOnce) {
  DeploymentRollback r;
  r.Name = "web";
  EXPECT_TRUE(ValidateDeploymentRollback(r).empty());
  r.Name.clear();
  r.RollbackTo.Revision = -2;
  // A space and '!' are not allowed in an annotation key. The error names the whole map, not the
  // key.
  r.UpdatedAnnotations["bad key!"] = "v";
  auto errs = ValidateDeploymentRollback(r);
  // Stops the test on a wrong count, since the checks below index three elements. Their order is
  // that of the checks: annotations, name, revision.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].field, "updatedAnnotations");
  EXPECT_EQ(Strings({errs[1]}), std::vector<std::string>{"name: name is required"});
  EXPECT_EQ(errs[2].field, "rollbackTo.revision");
}

// Used where the path alone matters, so that a change of wording in the shared rules does not
// break the test.
std::vector<std::string> Fields(const machinery::util::validation::field::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.field);
  return out;
}

// The label app=web is what the selectors built here match, and "Always" is the one restart policy
// the workload kinds accept. The other policies are filled in by hand because the validators are
// called directly, with no defaulting step before them.
api::PodTemplateSpec Template() {
  api::PodTemplateSpec t;
  t.ObjectMeta.Labels["app"] = "web";
  t.Spec.RestartPolicy = "Always";
  t.Spec.DNSPolicy = "ClusterFirst";
  api::Container c;
  c.Name = "web";
  c.Image = "web:1";
  c.ImagePullPolicy = "IfNotPresent";
  c.TerminationMessagePolicy = "File";
  t.Spec.Containers = {c};
  return t;
}

// Rolling update mixes an integer with a percentage, so the passing case covers both forms: 1 and
// "25%" parse to 1 and 25, which is not the refused pair of zeros.
Deployment ValidDeployment() {
  Deployment d;
  d.ObjectMeta.Name = "web";
  d.ObjectMeta.Namespace = "default";
  d.Spec.Replicas = 1;
  d.Spec.Selector.emplace();
  d.Spec.Selector->MatchLabels["app"] = "web";
  d.Spec.Template = Template();
  d.Spec.Strategy.Type = "RollingUpdate";
  d.Spec.Strategy.RollingUpdate = RollingUpdateDeployment{IntOrString::FromInt(1), IntOrString::FromString("25%")};
  return d;
}

TEST(ValidateDeployment, Cases) {
  auto ok = ValidateDeployment(ValidDeployment());
  // The message is built only when the assertion fails, which means the list is not empty and
  // ok[0] exists.
  ASSERT_TRUE(ok.empty()) << ok[0].String();
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Deployment*);
    std::vector<std::string> fields;
  };
  // Removing the selector yields one error, not two, since labels are not matched without a
  // selector. "Recreate" fails because the builder's rolling-update settings are still in place.
  const Case cases[] = {
      {"negative replicas", [](Deployment* d) { d->Spec.Replicas = -1; }, {"spec.replicas"}},
      {"selector misses template labels", [](Deployment* d) { d->Spec.Selector->MatchLabels["app"] = "db"; },
       {"spec.template.metadata.labels"}},
      {"no selector", [](Deployment* d) { d->Spec.Selector.reset(); }, {"spec.selector"}},
      {"restart never", [](Deployment* d) { d->Spec.Template.Spec.RestartPolicy = "Never"; },
       {"spec.template.spec.restartPolicy"}},
      {"recreate with rolling update", [](Deployment* d) { d->Spec.Strategy.Type = "Recreate"; },
       {"spec.strategy.rollingUpdate"}},
      {"both zero",
       [](Deployment* d) {
         // Zero is written once as an integer and once as a percentage to show that both forms
         // count as 0.
         d->Spec.Strategy.RollingUpdate = RollingUpdateDeployment{IntOrString::FromInt(0), IntOrString::FromString("0%")};
       },
       {"spec.strategy.rollingUpdate.maxUnavailable"}},
      {"bad percentages",
       [](Deployment* d) {
         // Two errors and not three: "101%" is over the limit but still parses to 101, so the rule
         // against two zeros stays silent although "x" counts as 0.
         d->Spec.Strategy.RollingUpdate =
             RollingUpdateDeployment{IntOrString::FromString("101%"), IntOrString::FromString("x")};
       },
       {"spec.strategy.rollingUpdate.maxUnavailable", "spec.strategy.rollingUpdate.maxSurge"}},
      {"negative history and rollback",
       [](Deployment* d) {
         d->Spec.RevisionHistoryLimit = -1;
         d->Spec.RollbackTo = RollbackConfig{-1};
       },
       {"spec.revisionHistoryLimit", "spec.rollbackTo.revision"}},
      {"deadline not above min ready",
       [](Deployment* d) {
         // Equal values sit on the boundary, showing that the deadline must be strictly greater.
         d->Spec.MinReadySeconds = 10;
         d->Spec.ProgressDeadlineSeconds = 10;
       },
       {"spec.progressDeadlineSeconds"}},
  };
  for (const Case& c : cases) {
    // Starts from a fresh deployment, so that one case's change cannot leak into the next.
    Deployment d = ValidDeployment();
    c.change(&d);
    EXPECT_EQ(Fields(ValidateDeployment(d)), c.fields) << c.name;
  }
}

TEST(ValidateReplicaSetAndDaemonSet, SharedAndOwnRules) {
  ReplicaSet rs;
  rs.ObjectMeta = ValidDeployment().ObjectMeta;
  rs.Spec.Selector = ValidDeployment().Spec.Selector;
  rs.Spec.Template = Template();
  EXPECT_TRUE(ValidateReplicaSet(rs).empty());
  rs.Spec.Replicas = -1;
  // Leaves the selector present but empty, which is reported on the selector itself and skips the
  // label match. Replicas come first because the replica set rules check them before the selector.
  rs.Spec.Selector->MatchLabels.clear();
  EXPECT_EQ(Fields(ValidateReplicaSet(rs)), (std::vector<std::string>{"spec.replicas", "spec.selector"}));

  DaemonSet ds;
  ds.ObjectMeta = rs.ObjectMeta;
  // Taken from a new deployment because the replica set's selector was emptied above.
  ds.Spec.Selector = ValidDeployment().Spec.Selector;
  ds.Spec.Template = Template();
  ds.Spec.UpdateStrategy.Type = "OnDelete";
  EXPECT_TRUE(ValidateDaemonSet(ds).empty());
  ds.Spec.UpdateStrategy.Type = "RollingUpdate";
  // Zero passes the non-negative check and fails the separate test for 0, so it gives one error.
  ds.Spec.UpdateStrategy.RollingUpdate = RollingUpdateDaemonSet{IntOrString::FromInt(0)};
  EXPECT_EQ(Fields(ValidateDaemonSet(ds)), std::vector<std::string>{"spec.updateStrategy.rollingUpdate.maxUnavailable"});
  // The rolling update of 0 is still set here, but an unknown type keeps it from being looked at,
  // so the type is the sole error.
  ds.Spec.UpdateStrategy.Type = "Sometimes";
  EXPECT_EQ(Fields(ValidateDaemonSet(ds)), std::vector<std::string>{"spec.updateStrategy.type"});
}

// Pods that may run on several machines at once mount a GCE disk only
// read-only: a daemon set's always may, a replica set's from two replicas.
TEST(ValidateReplicaSetAndDaemonSet, WritableGCEDisksOnManyNodes) {
  api::PodTemplateSpec tmpl = Template();
  api::Volume disk;
  disk.Name = "data";
  // The disk is left writable, with ReadOnly not set, which is the state the rule refuses once
  // pods may run on several machines.
  disk.VolumeSource.GCEPersistentDisk.emplace();
  disk.VolumeSource.GCEPersistentDisk->PDName = "pd";
  tmpl.Spec.Volumes = {disk};
  const std::vector<std::string> refused = {
      "spec.template.spec.volumes[0].gcePersistentDisk.readOnly: must be true for replicated pods > 1; GCE PD can "
      "only be mounted on multiple machines if it is read-only"};

  ReplicaSet rs;
  rs.ObjectMeta = ValidDeployment().ObjectMeta;
  rs.Spec.Selector = ValidDeployment().Spec.Selector;
  rs.Spec.Template = tmpl;
  // Needed by the update call below, where a missing resource version would add a metadata error
  // of its own.
  rs.ObjectMeta.ResourceVersion = "1";
  rs.Spec.Replicas = 1;
  EXPECT_TRUE(ValidateReplicaSet(rs).empty());
  // The same template passes with one replica and fails with two, which pins the threshold.
  rs.Spec.Replicas = 2;
  EXPECT_EQ(Strings(ValidateReplicaSet(rs)), refused);
  // Passing one object as both new and stored leaves no metadata difference, so the update returns
  // exactly the spec errors of the create call.
  EXPECT_EQ(Strings(ValidateReplicaSetUpdate(rs, rs)), refused);
  rs.Spec.Template.Spec.Volumes[0].VolumeSource.GCEPersistentDisk->ReadOnly = true;
  EXPECT_TRUE(ValidateReplicaSet(rs).empty());

  DaemonSet ds;
  ds.ObjectMeta = rs.ObjectMeta;
  ds.Spec.Selector = ValidDeployment().Spec.Selector;
  // Uses the original template, whose disk is still writable; making the replica set's disk
  // read-only changed that set's own copy.
  ds.Spec.Template = tmpl;
  ds.Spec.UpdateStrategy.Type = "OnDelete";
  // Fails without any replica count, because a daemon set is treated as running on many nodes from
  // the start.
  EXPECT_EQ(Strings(ValidateDaemonSet(ds)), refused);
  ds.Spec.Template.Spec.Volumes[0].VolumeSource.GCEPersistentDisk->ReadOnly = true;
  EXPECT_TRUE(ValidateDaemonSet(ds).empty());
}

TEST(ValidateDeploymentUpdate, MetadataUpdateRulesThenSpec) {
  Deployment before = ValidDeployment();
  before.ObjectMeta.ResourceVersion = "1";
  before.ObjectMeta.UID = "u";
  Deployment now = before;
  EXPECT_TRUE(ValidateDeploymentUpdate(now, before).empty());
  // A rename is refused by the metadata update rules. Its error precedes the replicas error,
  // showing that metadata is judged first and does not cut the spec check short.
  now.ObjectMeta.Name = "other";
  now.Spec.Replicas = -1;
  EXPECT_EQ(Fields(ValidateDeploymentUpdate(now, before)),
            (std::vector<std::string>{"metadata.name", "spec.replicas"}));
}

std::vector<std::string> Texts(const machinery::util::validation::field::ErrorList& errs) { return Strings(errs); }

DaemonSet ValidDaemonSet() {
  DaemonSet ds;
  ds.ObjectMeta = ValidDeployment().ObjectMeta;
  ds.ObjectMeta.ResourceVersion = "1";
  ds.Spec.Selector = ValidDeployment().Spec.Selector;
  ds.Spec.Template = Template();
  ds.Spec.UpdateStrategy.Type = "OnDelete";
  // Starts at 2 so that a case can go down to 1 and still be non-negative; going from 0 to -1
  // would add a second error for the sign.
  ds.Spec.TemplateGeneration = 2;
  return ds;
}

// Covers the pairing of generation and template: both change, neither changes, one changes without
// the other, and the generation goes down. The lowered case also changes the template and still
// expects a single error.
TEST(ValidateDaemonSetUpdate, TemplateGenerationFollowsTheTemplate) {
  struct Case {
    const char* name;
    int64_t generation;
    bool change_template;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing changes", 2, false, {}},
      {"template and generation", 3, true, {}},
      {"template alone", 2, true, {"spec.templateGeneration: must be incremented upon template update"}},
      {"generation alone", 3, false, {"spec.templateGeneration: must not be incremented without template update"}},
      {"decremented", 1, true, {"spec.templateGeneration: must not be decremented"}},
  };
  for (const auto& c : cases) {
    DaemonSet before = ValidDaemonSet();
    DaemonSet now = before;
    now.Spec.TemplateGeneration = c.generation;
    // Another image tag is the smallest change that makes the templates differ while the template
    // stays valid.
    if (c.change_template) now.Spec.Template.Spec.Containers[0].Image = "web:2";
    EXPECT_EQ(Texts(ValidateDaemonSetUpdate(now, before)), c.want) << c.name;
  }
  DaemonSet before = ValidDaemonSet();
  DaemonSet now = before;
  // Generation and template are left equal here, so the generation rules stay quiet and the result
  // shows the metadata error followed by the spec error.
  now.ObjectMeta.Namespace = "elsewhere";
  now.Spec.MinReadySeconds = -1;
  EXPECT_EQ(Fields(ValidateDaemonSetUpdate(now, before)),
            (std::vector<std::string>{"metadata.namespace", "spec.minReadySeconds"}));
}

TEST(ValidateStatusUpdate, CountersPerKind) {
  Deployment dbefore = ValidDeployment();
  dbefore.ObjectMeta.ResourceVersion = "1";
  Deployment d = dbefore;
  // Three replicas, three ready and two available satisfy every comparison: ready may equal the
  // replicas, and available may trail ready.
  d.Status.Replicas = 3;
  d.Status.ReadyReplicas = 3;
  d.Status.AvailableReplicas = 2;
  EXPECT_TRUE(ValidateDeploymentStatusUpdate(d, dbefore).empty());
  // Sign errors come before comparisons. Updated -1 fails its sign check, ready 4 exceeds 3
  // replicas, and available 5 exceeds both 3 replicas and 4 ready, hence four errors with the last
  // two on one field.
  d.Status.UpdatedReplicas = -1;
  d.Status.ReadyReplicas = 4;
  d.Status.AvailableReplicas = 5;
  EXPECT_EQ(Texts(ValidateDeploymentStatusUpdate(d, dbefore)),
            (std::vector<std::string>{"status.updatedReplicas: must be greater than or equal to 0",
                                      "status.readyReplicas: cannot be greater than status.replicas",
                                      "status.availableReplicas: cannot be greater than status.replicas",
                                      "status.availableReplicas: cannot be greater than readyReplicas"}));

  // Has neither selector nor template, which would fail on create; a status update does not read
  // the spec, so neither is reported.
  ReplicaSet rbefore;
  rbefore.ObjectMeta = dbefore.ObjectMeta;
  ReplicaSet r = rbefore;
  r.Status.Replicas = 1;
  r.Status.FullyLabeledReplicas = 2;
  r.Status.ObservedGeneration = -1;
  EXPECT_EQ(Texts(ValidateReplicaSetStatusUpdate(r, rbefore)),
            (std::vector<std::string>{"status.observedGeneration: must be greater than or equal to 0",
                                      "status.fullyLabeledReplicas: cannot be greater than status.replicas"}));

  DaemonSet sbefore = ValidDaemonSet();
  DaemonSet ds = sbefore;
  ds.Status.NumberMisscheduled = -1;
  ds.Status.NumberUnavailable = -2;
  // Cleared on the new object alone, so the metadata update rules refuse the write and their error
  // leads the list, ahead of the two negative counters.
  ds.ObjectMeta.ResourceVersion.clear();
  EXPECT_EQ(Fields(ValidateDaemonSetStatusUpdate(ds, sbefore)),
            (std::vector<std::string>{"metadata.resourceVersion", "status.numberMisscheduled",
                                      "status.numberUnavailable"}));
}

TEST(ValidateNetworkPolicy, ExtensionsRecords) {
  NetworkPolicy np;
  np.ObjectMeta.Name = "np";
  np.ObjectMeta.Namespace = "default";
  // A policy with an empty spec is valid.
  EXPECT_TRUE(ValidateNetworkPolicy(np).empty());
  np.Spec.Ingress.resize(1);
  // The protocol is matched by case, so "tcp" is refused where "TCP" would pass, and 0 is not a
  // valid port number. The peer added below names no peer type, which is the third error.
  np.Spec.Ingress[0].Ports = {{std::string("tcp"), IntOrString::FromInt(0)}};
  np.Spec.Ingress[0].From.resize(1);
  EXPECT_EQ(Fields(ValidateNetworkPolicy(np)),
            (std::vector<std::string>{"spec.ingress[0].ports[0].protocol", "spec.ingress[0].ports[0].port",
                                      "spec.ingress[0].from[0]"}));

  // Keeps the spec that has just failed validation. The label change still passes, which shows
  // that an update compares the spec with the stored one instead of validating it again.
  NetworkPolicy before = np;
  before.ObjectMeta.ResourceVersion = "1";
  NetworkPolicy now = before;
  now.ObjectMeta.Labels["a"] = "b";
  EXPECT_TRUE(ValidateNetworkPolicyUpdate(now, before).empty());
  // Dropping the ports makes the specs differ, and that is refused whatever the new content is.
  now.Spec.Ingress[0].Ports.clear();
  EXPECT_EQ(Texts(ValidateNetworkPolicyUpdate(now, before)),
            std::vector<std::string>{"spec: updates to networkpolicy spec are forbidden."});
}

Ingress ValidIngress() {
  Ingress ing;
  ing.ObjectMeta.Name = "web";
  ing.ObjectMeta.Namespace = "default";
  IngressRule rule;
  rule.Host = "foo.example.com";
  // emplace() returns the new HTTP value, so its paths can be assigned in the same statement.
  rule.IngressRuleValue.HTTP.emplace().Paths = {{"/api", {"web", IntOrString::FromInt(80)}}};
  ing.Spec.Rules = {rule};
  ing.Spec.TLS = {{{"*.example.com"}, "cert"}};
  return ing;
}

TEST(ValidateIngress, Cases) {
  // Compares with an empty list instead of calling empty(), so that a failure prints the
  // unexpected errors.
  ASSERT_EQ(Texts(ValidateIngress(ValidIngress())), std::vector<std::string>{});
  // An empty list means the change must stay valid, as with the wildcard host. The path "a(b"
  // expects the same field twice: once for lacking the leading slash, once for the unclosed group
  // that makes it a broken regular expression.
  struct Case {
    const char* name;
    std::function<void(Ingress&)> change;
    std::vector<std::string> fields;
  } cases[] = {
      {"default backend alone",
       [](Ingress& i) {
         i.Spec.Rules.clear();
         i.Spec.Backend = IngressBackend{"web", IntOrString::FromString("http")};
       },
       {}},
      {"neither backend nor rules", [](Ingress& i) { i.Spec.Rules.clear(); }, {"spec.rules"}},
      {"ip host", [](Ingress& i) { i.Spec.Rules[0].Host = "10.0.0.1"; }, {"spec.rules[0].host"}},
      {"wildcard host", [](Ingress& i) { i.Spec.Rules[0].Host = "*.example.com"; }, {}},
      {"regex path", [](Ingress& i) { i.Spec.Rules[0].IngressRuleValue.HTTP->Paths[0].Path = R"(/v\d+/(?:a|b).*)"; }, {}},
      {"no paths", [](Ingress& i) { i.Spec.Rules[0].IngressRuleValue.HTTP->Paths.clear(); },
       {"spec.rules[0].http.paths"}},
      {"relative and broken path", [](Ingress& i) { i.Spec.Rules[0].IngressRuleValue.HTTP->Paths[0].Path = "a(b"; },
       {"spec.rules[0].http.paths[0].path", "spec.rules[0].http.paths[0].path"}},
      {"bad backend",
       [](Ingress& i) {
         // An empty service name and port 0 fail separately, so both backend fields are reported
         // at once.
         i.Spec.Rules[0].IngressRuleValue.HTTP->Paths[0].Backend = {"", IntOrString::FromInt(0)};
       },
       {"spec.rules[0].http.paths[0].backend.serviceName", "spec.rules[0].http.paths[0].backend.servicePort"}},
      {"bad tls host", [](Ingress& i) { i.Spec.TLS[0].Hosts = {"Not_A_Host"}; }, {"spec.tls[0].hosts"}},
  };
  for (const auto& c : cases) {
    Ingress ing = ValidIngress();
    c.change(ing);
    EXPECT_EQ(Fields(ValidateIngress(ing)), c.fields) << c.name;
  }
  Ingress ip = ValidIngress();
  ip.Spec.Rules[0].Host = "10.0.0.1";
  EXPECT_EQ(Texts(ValidateIngress(ip)), std::vector<std::string>{"spec.rules[0].host: must be a DNS name, not an IP address"});
}

TEST(ValidateIngress, UpdatesAndStatus) {
  Ingress before = ValidIngress();
  before.ObjectMeta.ResourceVersion = "1";
  Ingress now = before;
  // Leaves neither rules nor a default backend, so the update must apply the same spec rule as
  // create.
  now.Spec.Rules.clear();
  EXPECT_EQ(Fields(ValidateIngressUpdate(now, before)), std::vector<std::string>{"spec.rules"});
  Ingress status = before;
  status.Spec.Rules.clear();  // a status write does not look at the spec
  status.Status.LoadBalancer.Ingress.resize(1);
  status.Status.LoadBalancer.Ingress[0].IP = "10.0.0.1";
  EXPECT_TRUE(ValidateIngressStatusUpdate(status, before).empty());
  // Shows that a status update does judge the load-balancer addresses, although it ignored the
  // emptied rules.
  status.Status.LoadBalancer.Ingress[0].IP = "not an ip";
  EXPECT_EQ(Fields(ValidateIngressStatusUpdate(status, before)),
            std::vector<std::string>{"status.loadBalancer.ingress[0].ip"});
}

TEST(ValidatePodSecurityPolicy, SysctlPatterns) {
  struct Case {
    std::string pattern;
    bool valid;
  };
  // A "*" is accepted just as the last character, so "ker*nel" and "kernel.*x" fail. "a-*" passes
  // because the '-' may precede the final star. "kernel." fails for ending in a dot, "net.-ipv4.*"
  // for a part starting with '-', and 254 letters for exceeding the limit of 253.
  const std::vector<Case> cases = {
      {"*", true},          {"kernel.*", true},        {"net.ipv4.ip_*", true},  {"kernel.shm_rmid_forced", true},
      {"kernel.sh*", true}, {"a-*", true},             {"", false},              {"kernel.", false},
      {"kernel..x", false}, {"ker*nel", false},        {"-kernel", false},       {"Kernel.x", false},
      {"kernel.*x", false}, {"net.-ipv4.*", false},    {std::string(254, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidSysctlPattern(c.pattern), c.valid) << c.pattern;

  // The policy's annotation holds such patterns, each judged by the same rule.
  PodSecurityPolicy psp;
  // No namespace is set, because policies are cluster-scoped.
  psp.ObjectMeta.Name = "restricted";
  // Gives the four strategies a rule that passes, so that the annotation is the one thing left to
  // fail below.
  for (auto* rule : {&psp.Spec.SELinux.Rule, &psp.Spec.RunAsUser.Rule, &psp.Spec.FSGroup.Rule,
                     &psp.Spec.SupplementalGroups.Rule}) {
    *rule = "RunAsAny";
  }
  const std::string key = std::string(kSysctlsPolicyAnnotationKey);
  psp.ObjectMeta.Annotations[key] = "kernel.shm_rmid_forced,net.ipv4.ip_*,kernel.*";
  EXPECT_EQ(Strings(ValidatePodSecurityPolicy(psp)), std::vector<std::string>{});
  // One bad pattern beside a good one gives a single error, reported on the annotation key without
  // saying which entry failed.
  psp.ObjectMeta.Annotations[key] = "net.ipv4.ip_*,ker*nel";
  EXPECT_EQ(Fields(ValidatePodSecurityPolicy(psp)),
            std::vector<std::string>{"metadata.annotations[" + key + "]"});

  // An update judges the new policy, given second, against the stored one.
  PodSecurityPolicy stored = psp;
  stored.ObjectMeta.Annotations[key] = "kernel.*";
  stored.ObjectMeta.ResourceVersion = "1";
  PodSecurityPolicy now = psp;
  now.ObjectMeta.ResourceVersion = "1";
  // The stored policy comes first here, the reverse of the workload updates, which take the new
  // object first. Both arguments of this call have the same type, so the compiler cannot catch a
  // swap.
  EXPECT_EQ(Fields(ValidatePodSecurityPolicyUpdate(stored, now)),
            std::vector<std::string>{"metadata.annotations[" + key + "]"});
  // With the roles exchanged, the bad annotation belongs to the stored policy and is not judged,
  // so a broken policy can be updated to a valid one.
  EXPECT_TRUE(ValidatePodSecurityPolicyUpdate(now, stored).empty());
}

}  // namespace
}  // namespace unicorv::pkg::apis::extensions::validation
