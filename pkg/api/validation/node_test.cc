/*
 * Checks the node and namespace rules through the text of the errors they give. Node cases sit in
 * tables: each starts from a valid node, applies one edit and compares the whole error list in
 * order, so an extra error fails just as a missing one does. The namespace tests go step by step
 * over a few objects instead, and also read back the new object, since the update checks rewrite
 * it.
 */
#include "pkg/api/validation/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "pkg/api/validation/namespace.h"
#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using machinery::api::resource::MustParse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Texts;

// Passes ValidateNode unchanged, as the first create case shows, so the errors in the other cases
// come from their edits.
Node MakeNode() {
  Node n;
  n.ObjectMeta.Name = "node-a";
  n.ObjectMeta.ResourceVersion = "7";
  n.Spec.ExternalID = "ext-1";
  return n;
}

TEST(Node, CreateRulesAndAnnotations) {
  struct Case {
    const char* what;
    std::function<void(Node&)> edit;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"valid", [](Node&) {}, {}},
      {"external id required", [](Node& n) { n.Spec.ExternalID = ""; }, {"spec.externalID: Required value"}},
      {"taints: unique by key and effect, effects required",
       [](Node& n) {
         // Index 2 repeats the key and effect of index 0 with another value, index 1 differs in
         // effect, and index 4 repeats index 3. The last two lack an effect, so index 4 collects
         // two errors: the missing effect first, then the duplicate.
         n.Spec.Taints = {{"k1", "", "NoSchedule", {}}, {"k1", "", "NoExecute", {}}, {"k1", "v", "NoSchedule", {}},
                          {"k2", "", "", {}}, {"k2", "", "", {}}};
       },
       {"spec.taints[2]: Duplicate value: api.Taint{Key:\"k1\", Value:\"v\", Effect:\"NoSchedule\", TimeAdded:" +
            machinery::apis::meta::v1::Time().String() + "}: taints must be unique by key and effect pair",
        "spec.taints[3].effect: Required value", "spec.taints[4].effect: Required value",
        "spec.taints[4]: Duplicate value: api.Taint{Key:\"k2\", Value:\"\", Effect:\"\", TimeAdded:" +
            machinery::apis::meta::v1::Time().String() + "}: taints must be unique by key and effect pair"}},
      {"taints annotation that is not a list",
       [](Node& n) { n.ObjectMeta.Annotations["scheduler.alpha.corvane.internal/taints"] = "{}"; },
       {}},  // replaced below: decoding fault text is the decoder's
      {"taints annotation with a bad key",
       [](Node& n) {
         // The first entry is valid, so the index 1 in the expected text shows that the path
         // points at the offending entry.
         n.ObjectMeta.Annotations["scheduler.alpha.corvane.internal/taints"] =
             R"([{"key":"a","effect":"NoSchedule"},{"key":"a b","effect":"NoSchedule"}])";
       },
       {"metadata.annotations.scheduler.alpha.corvane.internal/taints[1].key: Invalid value: \"a b\": name part must "
        "consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character "
        "(e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
        "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')"}},
      {"avoid-pods entries: missing controller, false flag, and no flag at all",
       [](Node& n) {
         // Of the four entries only the last, with a true flag, gives no error. Entries 1 and 2
         // give the same text, because a missing flag is reported as false.
         n.ObjectMeta.Annotations["scheduler.alpha.corvane.internal/preferAvoidPods"] = R"({"preferAvoidPods":[
             {"podSignature":{}},
             {"podSignature":{"podController":{"apiVersion":"v1","kind":"ReplicationController","name":"r","uid":"u","controller":false}}},
             {"podSignature":{"podController":{"apiVersion":"v1","kind":"ReplicationController","name":"r","uid":"u"}}},
             {"podSignature":{"podController":{"apiVersion":"v1","kind":"ReplicationController","name":"r","uid":"u","controller":true}}}]})";
       },
       {"metadata.annotations.scheduler.alpha.corvane.internal/preferAvoidPods[0].PodSignature: Required value",
        "metadata.annotations.scheduler.alpha.corvane.internal/preferAvoidPods[1].PodSignature.PodController."
        "Controller: Invalid value: false: must point to a controller",
        "metadata.annotations.scheduler.alpha.corvane.internal/preferAvoidPods[2].PodSignature.PodController."
        "Controller: Invalid value: false: must point to a controller"}},
  };
  for (const Case& c : cases) {
    Node n = MakeNode();
    c.edit(n);
    auto texts = Texts(ValidateNode(n));
    // Matched by the case's name, so renaming that case would send it to the exact comparison
    // below, where its empty list fails. Only the start of the text is compared here.
    if (std::string(c.what) == "taints annotation that is not a list") {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_THAT(texts[0], ::testing::StartsWith(
                                "metadata.annotations: Invalid value: \"scheduler.alpha.corvane.internal/taints\": "));
      continue;
    }
    EXPECT_THAT(texts, ElementsAreArray(c.want)) << c.what;
  }
}

TEST(Node, UpdateRulesLeaveTheStoredNodeAlone) {
  struct Case {
    const char* what;
    std::function<void(Node&)> edit;
    std::vector<std::string> want;
  };
  // An empty path prints as [], which is where the refusal of the whole object is reported.
  const std::string kFinal = "[]: Forbidden: node updates may only change labels, taints or capacity";
  const std::string kCIDR = "spec.podCIDR: Forbidden: node updates may not change podCIDR except from \"\" to valid";
  std::vector<Case> cases = {
      {"labels, unschedulable, taints, capacity",
       [](Node& n) {
         // Each of these parts is copied to the stored side before the final comparison, so no
         // difference remains.
         n.ObjectMeta.Labels["zone"] = "a";
         n.Spec.Unschedulable = true;
         n.Spec.Taints = {{"k", "", "NoSchedule", {}}};
         n.Status.Capacity["cpu"] = MustParse("4");
       },
       {}},
      {"written with its kind and version, as clients send it",
       [](Node& n) {
         // The stored node has no type information; if TypeMeta were not taken over too, this case
         // would end in kFinal.
         n.TypeMeta.Kind = "Node";
         n.TypeMeta.APIVersion = "v1";
         n.Status.Allocatable["cpu"] = MustParse("4");
       },
       {}},
      {"pod CIDR changed", [](Node& n) { n.Spec.PodCIDR = "10.244.1.0/24"; }, {kCIDR, kFinal}},
      {"pod CIDR cleared", [](Node& n) { n.Spec.PodCIDR = ""; }, {kCIDR, kFinal}},
      {"provider id changed", [](Node& n) { n.Spec.ProviderID = "other"; }, {kFinal}},
      {"negative capacity, repeated address",
       [](Node& n) {
         // The status is taken over as a whole, so neither error here brings the final refusal
         // with it. The second address shares its IP with the first but not its type; only the
         // third repeats both.
         n.Status.Capacity["memory"] = MustParse("-1");
         n.Status.Addresses = {{"InternalIP", "10.0.0.1"}, {"ExternalIP", "10.0.0.1"}, {"InternalIP", "10.0.0.1"}};
       },
       {"status.capacity.memory: Invalid value: \"-1\": must be greater than or equal to 0",
        "status.addresses[2]: Duplicate value: api.NodeAddress{Type:\"InternalIP\", Address:\"10.0.0.1\"}"}},
  };
  for (const Case& c : cases) {
    Node old = MakeNode();
    old.Spec.PodCIDR = "10.244.0.0/24";
    old.Spec.ProviderID = "p";
    // A second copy to compare old with after the call, which proves that ValidateNodeUpdate
    // writes only to its own copy.
    const Node stored = old;
    Node now = old;
    c.edit(now);
    EXPECT_THAT(Texts(ValidateNodeUpdate(now, old)), ElementsAreArray(c.want)) << c.what;
    EXPECT_EQ(old, stored) << c.what;
  }

  {
    // The refusal's log line dumps both nodes whole, in the source form.
    base::testing::ScopedVerbosity verbose(4);
    base::testing::LogCapture logs;
    Node old = MakeNode(), now = MakeNode();
    // A provider ID change is refused only by the final comparison, which is where the log line is
    // written.
    now.Spec.ProviderID = "other";
    (void)ValidateNodeUpdate(now, old);
    bool dumped = false;
    for (const auto& l : logs.Lines()) {
      // The old node is printed first and has no provider ID, so finding "other" proves that the
      // second dump was written out too.
      dumped |= l.starts_with("Update failed validation Node{TypeMeta:TypeMeta{") &&
                l.find(R"(ProviderID:"other")") != std::string::npos && l.find(" vs Node{") != std::string::npos;
    }
    EXPECT_TRUE(dumped);
  }

  // An empty pod CIDR may be set once.
  Node old = MakeNode();
  Node now = old;
  // An empty stored CIDR is the one state from which it may change; the table's cases start from
  // one that is set.
  now.Spec.PodCIDR = "10.244.0.0/24";
  EXPECT_THAT(ValidateNodeUpdate(now, old), IsEmpty());
}

TEST(Namespace, CreateAndUpdates) {
  api::Namespace ns;
  ns.ObjectMeta.Name = "team-a";
  ns.ObjectMeta.ResourceVersion = "1";
  ns.Spec.Finalizers = {"corvane"};
  ns.Status.Phase = "Active";
  EXPECT_THAT(ValidateNamespace(ns), IsEmpty());

  api::Namespace bad = ns;
  bad.Spec.Finalizers = {"foo", "corvane", "bar"};
  // The standard name between the two bad ones gives no error. Create reports no index, so both
  // errors share one path and differ only in the value.
  EXPECT_THAT(Texts(ValidateNamespace(bad)),
              ElementsAre("spec.finalizers: Invalid value: \"foo\": name is neither a standard finalizer name nor is "
                          "it fully qualified",
                          "spec.finalizers: Invalid value: \"bar\": name is neither a standard finalizer name nor is "
                          "it fully qualified"));

  api::Namespace now = bad;
  now.Status.Phase = "Terminating";
  // The bad finalizers and the new phase give no error, as this kind of update does not judge
  // them; the stored values replace them, which the next two lines check.
  EXPECT_THAT(ValidateNamespaceUpdate(now, ns), IsEmpty());
  EXPECT_EQ(now.Spec.Finalizers, ns.Spec.Finalizers);
  EXPECT_EQ(now.Status.Phase, "Active");

  now = ns;
  now.Status.Phase = "Terminating";
  now.Spec.Finalizers.clear();
  // Neither side has a deletion time, so Terminating does not fit. The cleared finalizers give no
  // error and are put back from ns.
  EXPECT_THAT(Texts(ValidateNamespaceStatusUpdate(now, ns)),
              ElementsAre("status.Phase: Invalid value: \"Terminating\": may only be 'Active' if `deletionTimestamp` "
                          "is empty"));
  EXPECT_EQ(now.Spec.Finalizers, ns.Spec.Finalizers);

  api::Namespace deleting = ns;
  deleting.ObjectMeta.DeletionTimestamp = machinery::apis::meta::v1::Time::Unix(100, 0);
  now = ns;  // omits the deletion time; the stored one is carried over
  EXPECT_THAT(Texts(ValidateNamespaceStatusUpdate(now, deleting)),
              ElementsAre("status.Phase: Invalid value: \"Active\": may only be 'Terminating' if `deletionTimestamp` "
                          "is not empty"));

  now = ns;
  now.Spec.Finalizers = {"corvane", "foo"};
  now.Status.Phase = "Terminating";
  // The finalizers are judged and stay as sent, while the changed phase is put back without an
  // error.
  EXPECT_THAT(Texts(ValidateNamespaceFinalizeUpdate(now, ns)),
              ElementsAre("spec.finalizers[1]: Invalid value: \"foo\": name is neither a standard finalizer name nor "
                          "is it fully qualified"));
  EXPECT_EQ(now.Status.Phase, "Active");
}

TEST(Namespace, NameScopeAndEmptyPhase) {
  api::Namespace ns;
  ns.ObjectMeta.Name = "Team-A";  // a label: no upper case
  auto texts = Texts(ValidateNamespace(ns));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], ::testing::StartsWith("metadata.name: Invalid value: \"Team-A\": a DNS-1123 label"));

  ns.ObjectMeta.Name = "team-a";
  ns.ObjectMeta.Namespace = "default";  // the kind is cluster-scoped
  // The name is valid by now, so the one error must come from the namespace field.
  texts = Texts(ValidateNamespace(ns));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], ::testing::StartsWith("metadata.namespace: Forbidden: "));

  ns.ObjectMeta.Namespace.clear();
  ns.ObjectMeta.ResourceVersion = "1";
  api::Namespace now = ns;
  // An unset phase is not taken as Active: the status update compares the text exactly, while
  // create above did not judge the phase at all.
  EXPECT_THAT(Texts(ValidateNamespaceStatusUpdate(now, ns)),
              ElementsAre("status.Phase: Invalid value: \"\": may only be 'Active' if `deletionTimestamp` is empty"));
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
