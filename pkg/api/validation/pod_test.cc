/*
 * Runs the pod, pod template, replication controller, binding and log option validators and
 * compares their errors, turned into strings by Texts, with expected lists. Field path, wording
 * and order mostly count, so moving one check ahead of another in a validator can fail a case.
 * Create tests start from an object that passes and spoil chosen fields; update tests build a
 * stored object, copy it, alter the copy and pass the pair as new, then stored. The setting that
 * allows privileged containers is shared between tests: one test replaces it and puts it back, and
 * the container rules rely on its default, which disallows them.
 */
#include "pkg/api/validation/pod.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/features.h"
#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using machinery::api::resource::MustParse;
using machinery::util::intstr::IntOrString;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Texts;
using testing::ValidContainer;
using testing::ValidPod;

// One row of a pod table: an edit applied to a pod that is valid beforehand, and the exact errors
// it must cause. An empty list means the edited pod must still pass.
struct PodCase {
  const char* what;
  std::function<void(Pod&)> edit;
  std::vector<std::string> want;
};

// Builds a new pod for every row, so an edit cannot leak into the next one. The matcher compares
// length and order as well as text, so an extra error fails a row just as a missing one does.
// EXPECT rather than ASSERT lets later rows run after a failure, and the row's label names the one
// that failed.
void RunPodCases(const std::vector<PodCase>& cases) {
  for (const PodCase& c : cases) {
    Pod pod = ValidPod();
    c.edit(pod);
    EXPECT_THAT(Texts(ValidatePod(pod)), ElementsAreArray(c.want)) << c.what;
  }
}

TEST(Pod, SpecRules) {
  RunPodCases({
      {"valid", [](Pod&) {}, {}},
      {"policies, deadline, names and aliases: every fault reported in order",
       [](Pod& p) {
         // A value that is set but unknown gives "Unsupported value" with the choices, while the
         // empty DNS policy below gives "Required value". Both lines are needed to tell the two
         // answers apart.
         p.Spec.RestartPolicy = "Sometimes";
         p.Spec.DNSPolicy = "";
         p.Spec.ServiceAccountName = "sa-";
         // Zero is set, not absent: the field is optional, and 0 falls just below the lower bound
         // of 1.
         p.Spec.ActiveDeadlineSeconds = 0;
         p.Spec.Subdomain = "a.b";
         // The two addresses fail, one being no address and the other having three parts instead
         // of four. The alias name "a.b" draws no error, though the same text is refused as the
         // subdomain, which must be a single label. The expected path carries no index, so both
         // errors read spec.hostAliases.ip.
         p.Spec.HostAliases = {{"nope", {"a.b"}}, {"1.2.3", {}}};
       },
       {"spec.restartPolicy: Unsupported value: \"Sometimes\": supported values: Always, OnFailure, Never",
        "spec.dnsPolicy: Required value",
        "spec.serviceAccountName: Invalid value: \"sa-\": a DNS-1123 subdomain must consist of lower case alphanumeric "
        "characters, '-' or '.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
        "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')",
        "spec.activeDeadlineSeconds: Invalid value: 0: must be between 1 and 2147483647, inclusive",
        "spec.subdomain: Invalid value: \"a.b\": a DNS-1123 label must consist of lower case alphanumeric characters or "
        "'-', and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for "
        "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')",
        "spec.hostAliases.ip: Invalid value: \"nope\": must be valid IP address",
        "spec.hostAliases.ip: Invalid value: \"1.2.3\": must be valid IP address"}},
      {"deadline at its upper bound", [](Pod& p) { p.Spec.ActiveDeadlineSeconds = 2147483647; }, {}},
      {"deadline past its upper bound",
       [](Pod& p) { p.Spec.ActiveDeadlineSeconds = 2147483648; },
       {"spec.activeDeadlineSeconds: Invalid value: 2147483648: must be between 1 and 2147483647, inclusive"}},
      {"host network: ports must match, no host aliases, ids in range",
       [](Pod& p) {
         // The fields run name, host port, container port, protocol, host IP. A host port of 0
         // counts as unset and passes on an ordinary pod, but on the host network it has to equal
         // the container port, and 0 is not 80.
         p.Spec.Containers[0].Ports = {{"", 0, 80, "TCP", ""}};
         // The alias itself is well formed, so its error comes from the host network alone. It is
         // reported on the path "spec", not on the alias list.
         p.Spec.HostAliases = {{"10.0.0.1", {"db"}}};
         PodSecurityContext sc;
         sc.HostNetwork = true;
         // The first group passes and the second does not, which shows that the error carries the
         // index of the offending entry, here 1.
         sc.SupplementalGroups = {5, -1};
         // One more than 2147483647, the largest id accepted, while the negative ids around it
         // test the lower end. The errors come out as group, user, then supplemental groups,
         // whatever the order of assignment here.
         sc.RunAsUser = 2147483648;
         sc.FSGroup = -2;
         p.Spec.SecurityContext = sc;
       },
       {"spec.containers[0].ports[0].containerPort: Invalid value: 80: must match `hostPort` when `hostNetwork` is true",
        "spec: Forbidden: may not be set when `hostNetwork` is true",
        "spec.securityContext.fsGroup: Invalid value: -2: must be between 0 and 2147483647, inclusive",
        "spec.securityContext.runAsUser: Invalid value: 2147483648: must be between 0 and 2147483647, inclusive",
        "spec.securityContext.supplementalGroups[1]: Invalid value: -1: must be between 0 and 2147483647, inclusive"}},
      {"pod-only image rule, for containers and init containers",
       [](Pod& p) {
         // White space in front for the ordinary container and behind for the init container, so
         // both ends and both lists are covered. The newline appears escaped in the expected
         // message because values are quoted.
         p.Spec.Containers[0].Image = "  busybox";
         p.Spec.InitContainers = {ValidContainer("init")};
         p.Spec.InitContainers[0].Image = "busybox\n";
       },
       {"spec.containers[0].image: Invalid value: \"  busybox\": must not have leading or trailing whitespace",
        "spec.initContainers[0].image: Invalid value: \"busybox\\n\": must not have leading or trailing whitespace"}},
      {"mirror annotation needs a node",
       [](Pod& p) { p.ObjectMeta.Annotations["corvane.internal/config.mirror"] = ""; },
       {"metadata.annotations[corvane.internal/config.mirror]: Invalid value: \"\": must set spec.nodeName if mirror "
        "pod annotation is set"}},
  });
}

// Checks that the image rule goes by Unicode white space and not just the ASCII kind. The matchers
// fix the start and the end of each message and leave open how the quoted value in between is
// printed.
TEST(Pod, ImageWhiteSpaceIsUnicodeWhiteSpace) {
  using ::testing::AllOf;
  using ::testing::EndsWith;
  using ::testing::StartsWith;
  const std::string kDetail = ": must not have leading or trailing whitespace";
  Pod pod = ValidPod();
  pod.Spec.Containers[0].Image = "busybox\u00a0";  // no-break space
  pod.Spec.InitContainers = {ValidContainer("init")};
  pod.Spec.InitContainers[0].Image = "\u3000busybox";  // ideographic space
  EXPECT_THAT(Texts(ValidatePod(pod)),
              ElementsAre(AllOf(StartsWith("spec.containers[0].image: Invalid value: "), EndsWith(kDetail)),
                          AllOf(StartsWith("spec.initContainers[0].image: Invalid value: "), EndsWith(kDetail))));

  // Other non-ASCII text and bytes that are not UTF-8 are no white space.
  pod = ValidPod();
  // The last byte, 0xA0, follows a complete two-byte character and so is a stray byte, not UTF-8.
  // A check that read single bytes as Latin-1 would take it for a no-break space and refuse the
  // image; decoding has to leave it alone.
  pod.Spec.Containers[0].Image = "registry.example/caf\u00e9\xa0";
  EXPECT_THAT(ValidatePod(pod), IsEmpty());

  // An update is held to the same rule.
  Pod old = ValidPod();
  old.ObjectMeta.ResourceVersion = "1";
  Pod now = old;
  // The image is a field that an update may change, so the single error expected here comes from
  // the white space rule and not from the frozen spec rule.
  now.Spec.Containers[0].Image = "busybox\u2009";  // thin space
  EXPECT_THAT(Texts(ValidatePodUpdate(now, old)),
              ElementsAre(AllOf(StartsWith("spec.containers[0].image: Invalid value: "), EndsWith(kDetail))));
}

// The same image is refused in a pod by the table above. Here it must pass, so the rule has to
// stay in the pod's own validation and out of the spec checks that templates share.
TEST(Pod, TemplateSpecSkipsPodOnlyImageRule) {
  PodTemplateSpec t;
  t.Spec = testing::ValidPodSpec();
  t.Spec.Containers[0].Image = "  busybox";
  EXPECT_THAT(ValidatePodTemplateSpec(t, field::NewPath("template")), IsEmpty());
}

TEST(Containers, Rules) {
  RunPodCases({
      {"no containers", [](Pod& p) { p.Spec.Containers.clear(); }, {"spec.containers: Required value"}},
      {"names required, duplicated, and checked as labels",
       [](Pod& p) {
         // An empty name is still recorded as seen: the second one is reported as required and as
         // a duplicate of the first. The third breaks the label form with its capitals and its
         // underscore.
         p.Spec.Containers = {ValidContainer(""), ValidContainer(""), ValidContainer("Bad_Name")};
       },
       {"spec.containers[0].name: Required value", "spec.containers[1].name: Required value",
        "spec.containers[1].name: Duplicate value: \"\"",
        "spec.containers[2].name: Invalid value: \"Bad_Name\": a DNS-1123 label must consist of lower case "
        "alphanumeric characters or '-', and must start and end with an alphanumeric character (e.g. 'my-name',  or "
        "'123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')"}},
      {"image, policies and security context",
       [](Pod& p) {
         // A reference, so that the edits reach the pod; a copy would leave the pod valid and the
         // row would fail.
         Container& c = p.Spec.Containers[0];
         c.Image = "";
         c.TerminationMessagePolicy = "";
         // Policy names are compared with case, so "always" is not taken for "Always".
         c.ImagePullPolicy = "always";
         SecurityContext sc;
         sc.Privileged = true;
         // The container's user id is reported against a lower bound only, unlike the pod-level
         // ids, whose message gives a range up to 2147483647.
         sc.RunAsUser = -1;
         c.SecurityContext = sc;
       },
       {"spec.containers[0].image: Required value",
        "spec.containers[0].terminationMessagePolicy: Required value: must be 'File' or 'FallbackToLogsOnError'",
        "spec.containers[0].imagePullPolicy: Unsupported value: \"always\": supported values: Always, IfNotPresent, "
        "Never",
        "spec.containers[0].securityContext.privileged: Forbidden: disallowed by cluster policy",
        "spec.containers[0].securityContext.runAsUser: Invalid value: -1: must be greater than or equal to 0"}},
      {"probes: handler precedence, thresholds and actions",
       [](Pod& p) {
         Container& c = p.Spec.Containers[0];
         Probe live;
         // Two handlers at once. The exec action is looked at first and fails for its empty
         // command; the TCP action is then forbidden as a second handler, although its port 80 is
         // fine.
         live.Handler.Exec = ExecAction{};
         live.Handler.TCPSocket = TCPSocketAction{IntOrString::FromInt(80), ""};
         // Breaks two rules and gives two errors: the general one against negative numbers, and
         // the liveness one that asks for exactly 1. The readiness probe below has 5 and draws no
         // error for it.
         live.SuccessThreshold = -1;
         c.LivenessProbe = live;
         Probe ready;
         // The port is the string "80", so it is checked as a port name, which needs a letter, and
         // not as the number 80. The empty scheme is refused too, and the header name fails
         // because it contains a space.
         ready.Handler.HTTPGet = HTTPGetAction{"/", IntOrString::FromString("80"), "", "", {{"a b", "x"}}};
         ready.SuccessThreshold = 5;
         c.ReadinessProbe = ready;
         Handler stop;
         stop.TCPSocket = TCPSocketAction{IntOrString::FromInt(0), ""};
         // The first hook is present but names no handler, which is an error, unlike leaving the
         // hook out. The second has a handler whose port 0 is below the range. Lifecycle errors
         // come before those of the probes in the expected list.
         c.Lifecycle = Lifecycle{Handler{}, stop};
       },
       {"spec.containers[0].lifecycle.postStart: Required value: must specify a handler type",
        "spec.containers[0].lifecycle.preStop.tcpSocket.port: Invalid value: 0: must be between 1 and 65535, inclusive",
        "spec.containers[0].livenessProbe.exec.command: Required value",
        "spec.containers[0].livenessProbe.tcpSocket: Forbidden: may not specify more than 1 handler type",
        "spec.containers[0].livenessProbe.successThreshold: Invalid value: -1: must be greater than or equal to 0",
        "spec.containers[0].livenessProbe.successThreshold: Invalid value: -1: must be 1",
        "spec.containers[0].readinessProbe.httpGet.port: Invalid value: \"80\": must contain at least one letter or "
        "number (a-z, 0-9)",
        "spec.containers[0].readinessProbe.httpGet.scheme: Unsupported value: \"\": supported values: HTTP, HTTPS",
        "spec.containers[0].readinessProbe.httpGet.httpHeaders: Invalid value: \"a b\": a valid HTTP header must "
        "consist of alphanumeric characters or '-' (e.g. 'X-Header-Name', regex used for validation is "
        "'[-A-Za-z0-9]+')"}},
      {"ports: names, numbers, protocols",
       [](Pod& p) {
         // A container port of 0 means missing and gives "Required value", while -1 is out of
         // range. The second "http" is a duplicate of the first. The two "HTTP" entries are both
         // refused for their form, yet the later one is not called a duplicate, so a name that
         // fails the form check is not remembered.
         p.Spec.Containers[0].Ports = {{"http", 0, 0, "", ""}, {"http", 65536, -1, "tcp", ""}, {"HTTP", 0, 80, "UDP", ""},
                                       {"HTTP", 0, 81, "UDP", ""}};
       },
       {"spec.containers[0].ports[0].containerPort: Required value",
        "spec.containers[0].ports[0].protocol: Required value",
        "spec.containers[0].ports[1].name: Duplicate value: \"http\"",
        "spec.containers[0].ports[1].containerPort: Invalid value: -1: must be between 1 and 65535, inclusive",
        "spec.containers[0].ports[1].hostPort: Invalid value: 65536: must be between 1 and 65535, inclusive",
        "spec.containers[0].ports[1].protocol: Unsupported value: \"tcp\": supported values: TCP, UDP",
        "spec.containers[0].ports[2].name: Invalid value: \"HTTP\": must contain only alpha-numeric characters (a-z, "
        "0-9), and hyphens (-)",
        "spec.containers[0].ports[2].name: Invalid value: \"HTTP\": must contain at least one letter or number (a-z, "
        "0-9)",
        "spec.containers[0].ports[3].name: Invalid value: \"HTTP\": must contain only alpha-numeric characters (a-z, "
        "0-9), and hyphens (-)",
        "spec.containers[0].ports[3].name: Invalid value: \"HTTP\": must contain at least one letter or number (a-z, "
        "0-9)"}},
      {"host ports clash across containers; an empty host IP and 0.0.0.0 are one address",
       [](Pod& p) {
         // Three containers, because the clash is looked for across the whole pod and not within
         // one container.
         p.Spec.Containers = {ValidContainer("a"), ValidContainer("b"), ValidContainer("c")};
         // The same host port twice is allowed here since the protocols differ: the protocol is
         // part of the key.
         p.Spec.Containers[0].Ports = {{"", 80, 80, "TCP", ""}, {"", 80, 80, "UDP", ""}};
         // The container port differs, 8080 against 80, but the clash is about the host side: TCP
         // on host port 80 with no address is already taken.
         p.Spec.Containers[1].Ports = {{"", 80, 8080, "TCP", ""}};
         p.Spec.Containers[2].Ports = {{"", 80, 80, "TCP", "0.0.0.0"}, {"", 80, 80, "TCP", "10.0.0.1"}};
       },
       {"spec.containers[1].ports[0].hostPort: Duplicate value: \"TCP//80\"",
        "spec.containers[2].ports[0].hostPort: Duplicate value: \"TCP/0.0.0.0/80\""}},
      {"mounts: unknown volume, unique paths, relative sub-paths",
       [](Pod& p) {
         Volume v;
         v.Name = "data";
         v.VolumeSource.EmptyDir = EmptyDirVolumeSource{};
         p.Spec.Volumes = {v};
         // Paths are compared as plain text: "/data/" does not clash with "/data", but the third
         // mount repeats "/data" exactly and does. That mount also names a volume the pod does not
         // have and climbs out with "..". For the last mount an empty name and an empty path are
         // each reported as required, without a further "not found" or "must be unique".
         p.Spec.Containers[0].VolumeMounts = {{"data", false, "/data", ""}, {"data", false, "/data/", ""},
                                              {"other", false, "/data", "../x"}, {"", false, "", ""}};
       },
       {"spec.containers[0].volumeMounts[2].name: Not found: \"other\"",
        "spec.containers[0].volumeMounts[2].mountPath: Invalid value: \"/data\": must be unique",
        "spec.containers[0].volumeMounts[2].subPath: Invalid value: \"../x\": must not contain '..'",
        "spec.containers[0].volumeMounts[3].name: Required value",
        "spec.containers[0].volumeMounts[3].mountPath: Required value"}},
      {"init containers: names shared with containers, no probes or hooks",
       [](Pod& p) {
         // Takes the name of the ordinary container, which the init containers may not reuse.
         Container a = ValidContainer("app");
         Probe probe;
         probe.Handler.Exec = ExecAction{{"true"}};
         // The liveness threshold of 3 is refused by the general container rules, and the probe as
         // a whole is then refused because this is an init container.
         probe.SuccessThreshold = 3;
         a.LivenessProbe = probe;
         Container b = ValidContainer("x");
         Container c = ValidContainer("x");
         // Init containers go through two rounds of checks, the general one and their own, and
         // this fixes the order: the threshold and the first duplicate "x" come from the former,
         // the rest from the latter. The duplicate is therefore expected twice, while the clash
         // with "app" appears once, in the round that also knows the ordinary containers' names.
         p.Spec.InitContainers = {a, b, c};
       },
       {"spec.initContainers[0].livenessProbe.successThreshold: Invalid value: 3: must be 1",
        "spec.initContainers[2].name: Duplicate value: \"x\"",
        "spec.initContainers[0].name: Duplicate value: \"app\"",
        "spec.initContainers[0].livenessProbe: Invalid value: &api.Probe{\"exec\":{\"command\":[\"true\"]},"
        "\"successThreshold\":3}: must not be set for init containers",
        "spec.initContainers[2].name: Duplicate value: \"x\""}},
  });
}

// The same pod passes or fails depending on a setting outside it, read when the pod is validated.
TEST(Containers, PrivilegedFollowsClusterPolicy) {
  Pod pod = ValidPod();
  SecurityContext sc;
  sc.Privileged = true;
  pod.Spec.Containers[0].SecurityContext = sc;
  SetAllowPrivilegedForTest([] { return true; });
  EXPECT_THAT(ValidatePod(pod), IsEmpty());
  // Goes back to the default, which disallows privileged containers. Left out, the setting would
  // stay on for tests that run later in this process, and the container table, which expects the
  // refusal, could fail depending on test order.
  SetAllowPrivilegedForTest(nullptr);
  EXPECT_EQ(ValidatePod(pod).size(), 1u);
}

TEST(PodUpdate, WhatMayChange) {
  struct Case {
    const char* what;
    std::function<void(Pod& now)> edit;
    std::vector<std::string> want;
  };
  // The message for a change to a field that an update must leave alone. It is a single error for
  // the spec as a whole, without naming the field that changed.
  const std::string kFrozen =
      "spec: Forbidden: pod updates may not change fields other than `spec.containers[*].image`, "
      "`spec.initContainers[*].image`, `spec.activeDeadlineSeconds` or `spec.tolerations` (only additions to existing "
      "tolerations)";
  std::vector<Case> cases = {
      {"image of the second container", [](Pod& p) { p.Spec.Containers[1].Image = "nginx"; }, {}},
      {"resources", [](Pod& p) { p.Spec.Containers[0].Resources.Limits["cpu"] = MustParse("1"); }, {kFrozen}},
      {"added container stops at once",
       [](Pod& p) {
         // Two changes, one error: a different number of containers ends the update rules, so the
         // altered restart policy is not reported.
         p.Spec.Containers.push_back(ValidContainer("c"));
         p.Spec.RestartPolicy = "Never";
       },
       {"spec.containers: Forbidden: pod updates may not add or remove containers"}},
      {"emptied image is required, not frozen", [](Pod& p) { p.Spec.Containers[0].Image = ""; },
       {"spec.containers[0].image: Required value"}},
      {"deadline lowered", [](Pod& p) { p.Spec.ActiveDeadlineSeconds = 20; }, {}},
      {"deadline raised stops at once",
       [](Pod& p) {
         // From 30 up to 60. The raise is reported and ends the checks, so the frozen restart
         // policy goes unmentioned. Lowering it to 20, in the row above, is allowed.
         p.Spec.ActiveDeadlineSeconds = 60;
         p.Spec.RestartPolicy = "Never";
       },
       {"spec.activeDeadlineSeconds: Invalid value: 60: must be less than or equal to previous value"}},
      {"deadline removed", [](Pod& p) { p.Spec.ActiveDeadlineSeconds.reset(); },
       {"spec.activeDeadlineSeconds: Invalid value: \"null\": must not update from a positive integer to nil value"}},
      {"deadline out of range stops at once", [](Pod& p) { p.Spec.ActiveDeadlineSeconds = -1; },
       {"spec.activeDeadlineSeconds: Invalid value: -1: must be between 0 and 2147483647, inclusive"}},
      {"toleration added, seconds of an old one changed",
       [](Pod& p) {
         // Changing the seconds from 10 to 20 keeps the toleration the same for this rule, and the
         // new entry is an addition, so both pass together. Removing the old one, as the next row
         // does, is refused.
         p.Spec.Tolerations[0].TolerationSeconds = 20;
         p.Spec.Tolerations.push_back(Toleration{"b", "Exists", "", "", std::nullopt});
       },
       {}},
      {"toleration removed", [](Pod& p) { p.Spec.Tolerations.clear(); },
       {"spec.tolerations: Forbidden: existing toleration can not be modified except its tolerationSeconds"}},
  };
  // The stored pod is built again for each row because the update validator may write into the
  // metadata of both pods it is given.
  for (const Case& c : cases) {
    Pod old = ValidPod();
    old.ObjectMeta.ResourceVersion = "1";
    // A second container, so that the first row can change the image at index 1.
    old.Spec.Containers.push_back(ValidContainer("second"));
    old.Spec.ActiveDeadlineSeconds = 30;
    old.Spec.Tolerations = {Toleration{"a", "Equal", "x", "NoExecute", 10}};
    Pod now = old;
    c.edit(now);
    // Taken after the edit and before the call. The validator has to set aside the fields that may
    // change before it compares the specs; this copy proves that doing so does not alter the
    // caller's new spec.
    Pod untouched = now;
    EXPECT_THAT(Texts(ValidatePodUpdate(now, old)), ElementsAreArray(c.want)) << c.what;
    EXPECT_EQ(now.Spec, untouched.Spec) << c.what;
  }
}

// Both spec edits are dropped, but the node name is also reported. That comparison therefore has
// to come before the stored spec is copied over the new one; afterwards the two names would be
// equal and no error could arise.
TEST(PodUpdate, StatusUpdateKeepsTheStoredSpec) {
  Pod old = ValidPod();
  old.ObjectMeta.ResourceVersion = "1";
  old.Spec.NodeName = "node-a";
  Pod now = old;
  now.Spec.NodeName = "node-b";
  now.Spec.RestartPolicy = "Never";
  EXPECT_THAT(Texts(ValidatePodStatusUpdate(now, old)),
              ElementsAre("status.nodeName: Forbidden: may not be changed directly"));
  // Shows that the overwrite happens even though the call returned an error.
  EXPECT_EQ(now.Spec, old.Spec);
}

TEST(PodRequests, BindingAndLogOptions) {
  Binding b;
  b.Target.Kind = "Pod";
  EXPECT_THAT(Texts(ValidatePodBinding(b)),
              ElementsAre("target.kind: Unsupported value: \"Pod\": supported values: Node, <empty>",
                          "target.name: Required value"));
  // Starts again from an empty target: with the kind left out, a name is enough.
  b.Target = ObjectReference{};
  b.Target.Name = "node-a";
  EXPECT_THAT(ValidatePodBinding(b), IsEmpty());

  PodLogOptions o;
  // The smallest values accepted: zero lines may be asked for, but a byte limit has to be at least
  // 1. The next block goes one below each and adds zero seconds, which is also too small.
  o.TailLines = 0;
  o.LimitBytes = 1;
  EXPECT_THAT(ValidatePodLogOptions(o), IsEmpty());
  o.TailLines = -1;
  o.LimitBytes = 0;
  o.SinceSeconds = 0;
  EXPECT_THAT(Texts(ValidatePodLogOptions(o)),
              ElementsAre("tailLines: Invalid value: -1: must be greater than or equal to 0",
                          "limitBytes: Invalid value: 0: must be greater than 0",
                          "sinceSeconds: Invalid value: 0: must be greater than 0"));
  o = PodLogOptions{};
  // Zero seconds would be an error by itself, as just shown. With a start time set as well, the
  // conflict is the one error reported and the range is not. It belongs to no single field, so its
  // path prints as "[]".
  o.SinceSeconds = 0;
  o.SinceTime = machinery::apis::meta::v1::Time::Unix(1, 0);
  EXPECT_THAT(Texts(ValidatePodLogOptions(o)),
              ElementsAre("[]: Forbidden: at most one of `sinceTime` or `sinceSeconds` may be specified"));
}

TEST(PodTemplate, CreateAndUpdate) {
  PodTemplate old;
  old.ObjectMeta.Name = "tmpl";
  old.ObjectMeta.Namespace = "default";
  old.ObjectMeta.ResourceVersion = "3";
  old.Template.Spec = testing::ValidPodSpec();
  EXPECT_THAT(ValidatePodTemplate(old), IsEmpty());

  // The template's spec is checked under template.spec, without the pod-only
  // image rule.
  PodTemplate bad = old;
  // Needed beside the image: the missing policy proves that the nested spec is checked at all, so
  // the silence about the image is a real result.
  bad.Template.Spec.RestartPolicy = "";
  bad.Template.Spec.Containers[0].Image = "  busybox";
  EXPECT_THAT(Texts(ValidatePodTemplate(bad)), ElementsAre("template.spec.restartPolicy: Required value"));

  // On update the template may change freely; the metadata rules still hold.
  PodTemplate now = old;
  now.Template.Spec.Containers[0].Image = "nginx";
  now.Template.Spec.RestartPolicy = "Never";
  EXPECT_THAT(ValidatePodTemplateUpdate(now, old), IsEmpty());
  now.ObjectMeta.Labels = {{"bad key!", "x"}};
  auto texts = Texts(ValidatePodTemplateUpdate(now, old));
  // Without this, an empty list would pass the loop below, which checks nothing when there is
  // nothing to go through. The number of messages for the bad key is left open; each has to start
  // with the same path and value.
  ASSERT_FALSE(texts.empty());
  for (const std::string& t : texts) EXPECT_THAT(t, ::testing::StartsWith("metadata.labels: Invalid value: \"bad key!\""));
}

// Follows one controller through both kinds of update, to show which half of the object each looks
// at.
TEST(ReplicationController, UpdateChecksTheSpecStatusUpdateOnlyTheStatus) {
  ReplicationController old;
  old.ObjectMeta.Name = "rc";
  old.ObjectMeta.Namespace = "default";
  old.ObjectMeta.ResourceVersion = "7";
  old.Spec.Replicas = 1;
  old.Spec.Selector = {{"app", "web"}};
  PodTemplateSpec t;
  t.ObjectMeta.Labels = {{"app", "web"}};
  t.Spec = testing::ValidPodSpec();
  // One replica may mount a writable GCE disk.
  Volume disk;
  disk.Name = "disk";
  disk.VolumeSource.GCEPersistentDisk = GCEPersistentDiskVolumeSource{"pd", "", 0, false};
  t.Spec.Volumes = {disk};
  old.Spec.Template = t;
  EXPECT_THAT(ValidateReplicationController(old), IsEmpty());

  ReplicationController now = old;
  // With no replicas the writable disk is still allowed, so the mismatch between selector and
  // labels is the one error left.
  now.Spec.Replicas = 0;
  now.Spec.Template->ObjectMeta.Labels = {{"app", "db"}};
  EXPECT_THAT(Texts(ValidateReplicationControllerUpdate(now, old)),
              ElementsAre("spec.template.metadata.labels: Invalid value: map[string]string{\"app\":\"db\"}: "
                          "`selector` does not match template `labels`"));

  // A status update reports the status and nothing of a broken spec.
  now.Spec.Template.reset();
  now.Status.Replicas = 1;
  now.Status.ReadyReplicas = 2;
  EXPECT_THAT(Texts(ValidateReplicationControllerStatusUpdate(now, old)),
              ElementsAre("status.readyReplicas: Invalid value: 2: cannot be greater than status.replicas"));
}

TEST(ReplicationController, SpecAndStatus) {
  // Returns a valid controller with two replicas, built anew on each call. The template has one
  // label more than the selector asks for, which still matches.
  auto make = [] {
    ReplicationController rc;
    rc.ObjectMeta.Name = "rc";
    rc.ObjectMeta.Namespace = "default";
    rc.Spec.Replicas = 2;
    rc.Spec.Selector = {{"app", "web"}};
    PodTemplateSpec t;
    t.ObjectMeta.Labels = {{"app", "web"}, {"tier", "front"}};
    t.Spec = testing::ValidPodSpec();
    rc.Spec.Template = t;
    return rc;
  };
  EXPECT_THAT(ValidateReplicationController(make()), IsEmpty());

  ReplicationController rc = make();
  rc.Spec.Template->ObjectMeta.Labels = {{"app", "db"}, {"x", "-bad"}};
  // Fine for a pod by itself, but the template of a controller accepts "Always" alone.
  rc.Spec.Template->Spec.RestartPolicy = "OnFailure";
  // Reported twice for different reasons: the pod spec rules find 0 outside the range, and the
  // controller forbids a deadline of whatever value.
  rc.Spec.Template->Spec.ActiveDeadlineSeconds = 0;
  Volume disk;
  disk.Name = "disk";
  // Read-only is false here. That passes with one replica, as in the test above, but this
  // controller has two.
  disk.VolumeSource.GCEPersistentDisk = GCEPersistentDiskVolumeSource{"pd", "", 0, false};
  rc.Spec.Template->Spec.Volumes = {disk};
  auto texts = Texts(ValidateReplicationController(rc));
  // ASSERT, because the lines below index up to 5 and would read past the end of a shorter list.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0],
            "spec.template.metadata.labels: Invalid value: map[string]string{\"app\":\"db\", \"x\":\"-bad\"}: "
            "`selector` does not match template `labels`");
  EXPECT_THAT(texts[1], ::testing::StartsWith("spec.template.labels: Invalid value: \"-bad\": "));
  EXPECT_EQ(texts[2], "spec.template.spec.activeDeadlineSeconds: Invalid value: 0: must be between 1 and 2147483647, inclusive");
  EXPECT_EQ(texts[3],
            "spec.template.spec.volumes[0].gcePersistentDisk.readOnly: Invalid value: false: must be true for "
            "replicated pods > 1; GCE PD can only be mounted on multiple machines if it is read-only");
  EXPECT_EQ(texts[4], "spec.template.spec.restartPolicy: Unsupported value: \"OnFailure\": supported values: Always");
  EXPECT_EQ(texts[5], "spec.template.spec.activeDeadlineSeconds: Invalid value: 0: must not be specified");

  rc = make();
  // The selector is not empty, but its key is malformed, and the expected answer is the same
  // "Required value" as for a missing one.
  rc.Spec.Selector = {{"bad key!", "x"}};
  // With no template there is nothing to compare with the selector or to search for disks, so its
  // absence gives one error.
  rc.Spec.Template.reset();
  rc.Spec.Replicas = -1;
  EXPECT_THAT(Texts(ValidateReplicationControllerSpec(rc.Spec, field::NewPath("spec"))),
              ElementsAre("spec.selector: Required value",
                          "spec.replicas: Invalid value: -1: must be greater than or equal to 0",
                          "spec.template: Required value"));

  ReplicationControllerStatus st;
  st.Replicas = 2;
  st.FullyLabeledReplicas = 3;
  st.ReadyReplicas = 2;
  // Three exceeds both the total of 2 and the 2 that are ready, and each comparison gives its own
  // error. Ready equal to the total is allowed.
  st.AvailableReplicas = 3;
  st.ObservedGeneration = -1;
  EXPECT_THAT(Texts(ValidateReplicationControllerStatus(st, field::NewPath("status"))),
              ElementsAre("status.observedGeneration: Invalid value: -1: must be greater than or equal to 0",
                          "status.fullyLabeledReplicas: Invalid value: 3: cannot be greater than status.replicas",
                          "status.availableReplicas: Invalid value: 3: cannot be greater than status.replicas",
                          "status.availableReplicas: Invalid value: 3: cannot be greater than readyReplicas"));
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
