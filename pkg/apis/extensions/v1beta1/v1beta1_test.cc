/*
 * Checks defaulting, conversion, field labels and kind registration of the v1beta1 extensions
 * records, mostly through one shared scheme that holds the core and extensions groups in both
 * forms. Defaulting cases are JSON pairs: the input is decoded and defaulted, and the result is
 * compared with the expected text in canonical form. Conversion cases build records, convert them,
 * and often convert them back to show what survives. A few tests call a function directly, and one
 * builds a scheme of its own with the internal records alone.
 */
#include <string>

#include "gtest/gtest.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/register.h"
#include "pkg/apis/extensions/register.h"
#include "pkg/apis/extensions/testing/testing.h"
#include "pkg/apis/extensions/v1beta1/conversion.h"
#include "pkg/apis/extensions/v1beta1/defaults.h"
#include "pkg/apis/extensions/v1beta1/register.h"

namespace unicorv::pkg::apis::extensions::v1beta1 {
namespace {

namespace runtime = machinery::runtime;
using extensions::testing::Canonical;
using extensions::testing::Convert;
using extensions::testing::Defaulted;

// Core and extensions, internal and v1beta1, as the installers make it.
runtime::Scheme& Full() {
  // Built on first use and never deleted, so the scheme stays valid for every test. A failed
  // registration is reported against whichever test calls Full first.
  static runtime::Scheme* s = [] {
    auto* scheme = new runtime::Scheme();
    EXPECT_TRUE(api::AddToScheme(scheme).ok());
    EXPECT_TRUE(corev1::AddToScheme(scheme).ok());
    EXPECT_TRUE(extensions::AddToScheme(scheme).ok());
    EXPECT_TRUE(AddToScheme(scheme).ok());
    return scheme;
  }();
  return *s;
}

// The pod spec walk is the core's and tested there; cases look at the rest.
template <typename T>
void DropPodSpec(T* obj) {
  // Only the pod spec is cleared. The template's metadata stays, because the label cases compare
  // it.
  obj->Spec.Template.Spec = {};
}

// One table row: name labels a failure, in is the JSON to default, and want is the JSON expected
// afterwards. Both sides of the comparison go through the record type, so line breaks inside want
// do not matter.
struct Case {
  const char* name;
  const char* in;
  const char* want;
};

TEST(Defaults, DaemonSet) {
  // The rows cover both sides of each rule. A missing limit becomes 10 but a written 0 stays, a
  // rolling update without a record gets 1 but "20%" stays, and template labels are copied only
  // when the object has no labels or selector of its own.
  const Case cases[] = {
      {"empty", R"({})", R"({"spec":{"template":{},"updateStrategy":{"type":"OnDelete"},"revisionHistoryLimit":10}})"},
      {"rolling update gets max unavailable 1", R"({"spec":{"updateStrategy":{"type":"RollingUpdate"}}})",
       R"({"spec":{"template":{},"updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":1}},
           "revisionHistoryLimit":10}})"},
      {"set values stay",
       R"({"spec":{"updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":"20%"}},
           "revisionHistoryLimit":0}})",
       R"({"spec":{"template":{},"updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":"20%"}},
           "revisionHistoryLimit":0}})"},
      {"template labels give selector and labels", R"({"spec":{"template":{"metadata":{"labels":{"app":"x"}}}}})",
       R"({"metadata":{"labels":{"app":"x"}},"spec":{"selector":{"matchLabels":{"app":"x"}},
           "template":{"metadata":{"labels":{"app":"x"}}},"updateStrategy":{"type":"OnDelete"},
           "revisionHistoryLimit":10}})"},
      {"own labels and selector stay",
       R"({"metadata":{"labels":{"own":"y"}},"spec":{"selector":{"matchLabels":{"s":"t"}},
           "template":{"metadata":{"labels":{"app":"x"}}}}})",
       R"({"metadata":{"labels":{"own":"y"}},"spec":{"selector":{"matchLabels":{"s":"t"}},
           "template":{"metadata":{"labels":{"app":"x"}}},"updateStrategy":{"type":"OnDelete"},
           "revisionHistoryLimit":10}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Defaulted<DaemonSet>(Full(), c.in, DropPodSpec<DaemonSet>), Canonical<DaemonSet>(c.want)) << c.name;
  }
}

TEST(Defaults, DeploymentAndReplicaSet) {
  // The rows take the three ways through the strategy rule: no type at all, Recreate with an empty
  // record, and Recreate with no record. The last row also shows that zero replicas are not raised
  // to 1.
  const Case deployments[] = {
      {"empty", R"({})",
       R"({"spec":{"replicas":1,"template":{},"strategy":{"type":"RollingUpdate",
           "rollingUpdate":{"maxUnavailable":1,"maxSurge":1}}}})"},
      {"recreate with a record fills it", R"({"spec":{"strategy":{"type":"Recreate","rollingUpdate":{}}}})",
       R"({"spec":{"replicas":1,"template":{},"strategy":{"type":"Recreate",
           "rollingUpdate":{"maxUnavailable":1,"maxSurge":1}}}})"},
      {"recreate without a record", R"({"spec":{"replicas":0,"strategy":{"type":"Recreate"}}})",
       R"({"spec":{"replicas":0,"template":{},"strategy":{"type":"Recreate"}}})"},
  };
  for (const Case& c : deployments) {
    EXPECT_EQ(Defaulted<Deployment>(Full(), c.in, DropPodSpec<Deployment>), Canonical<Deployment>(c.want)) << c.name;
  }
  // Replicas are optional in this form, which is what lets the defaults tell a missing count
  // (becomes 1) from a written 0 (stays 0).
  const Case replica_sets[] = {
      {"empty", R"({})", R"({"spec":{"replicas":1,"template":{}}})"},
      {"zero stays", R"({"spec":{"replicas":0}})", R"({"spec":{"replicas":0,"template":{}}})"},
      {"template labels", R"({"spec":{"template":{"metadata":{"labels":{"a":"b"}}}}})",
       R"({"metadata":{"labels":{"a":"b"}},"spec":{"replicas":1,"selector":{"matchLabels":{"a":"b"}},
           "template":{"metadata":{"labels":{"a":"b"}}}}})"},
  };
  for (const Case& c : replica_sets) {
    EXPECT_EQ(Defaulted<ReplicaSet>(Full(), c.in, DropPodSpec<ReplicaSet>), Canonical<ReplicaSet>(c.want)) << c.name;
  }
}

TEST(Defaults, WalkersReachPodTemplatesAndListItems) {
  const char* in = R"({"items":[{"spec":{"template":{"spec":{"containers":[{"name":"c","image":"i"}]}}}}]})";
  DaemonSetList list;
  ASSERT_TRUE(machinery::reflect::FromJson(in, &list).ok());
  // The list is moved into the type-erased object, so results must be read back from obj and not
  // from list. Default has only the held type to go by, which makes this a check of the
  // registration of the list walker too.
  runtime::Object obj = runtime::Object::From(std::move(list));
  Full().Default(&obj);
  const DaemonSet& ds = obj.As<DaemonSetList>()->Items.at(0);
  EXPECT_EQ(ds.Spec.UpdateStrategy.Type, "OnDelete");
  // These two values come from the core walk, so they appear only if the list walker reached the
  // item and the item's walker went on into its pod spec.
  EXPECT_EQ(ds.Spec.Template.Spec.RestartPolicy, "Always");
  EXPECT_EQ(ds.Spec.Template.Spec.Containers.at(0).ImagePullPolicy, "Always");
}

TEST(Defaults, NetworkPolicyPortsGetTCP) {
  NetworkPolicy np;
  np.Spec.Ingress.resize(1);
  np.Spec.Ingress[0].Ports.resize(2);
  // The first port has a number but no protocol and the second has a protocol only, so one must be
  // filled and the other kept.
  np.Spec.Ingress[0].Ports[0].Port = IntOrString::FromInt(80);
  np.Spec.Ingress[0].Ports[1].Protocol = "UDP";
  SetObjectDefaults_NetworkPolicy(&np);
  EXPECT_EQ(np.Spec.Ingress[0].Ports[0].Protocol, "TCP");
  EXPECT_EQ(np.Spec.Ingress[0].Ports[1].Protocol, "UDP");
}

TEST(Conversion, NetworkPoliciesToTheNetworkingGroup) {
  NetworkPolicy in;
  ASSERT_TRUE(machinery::reflect::FromJson(
                  R"({"metadata":{"name":"np"},"spec":{"ingress":[{"ports":[{"port":80}],
                      "from":[{"namespaceSelector":{"matchLabels":{"t":"a"}}}]}]}})",
                  &in)
                  .ok());
  // Goes through the scheme, so it also depends on AddConversionFuncs having added the networking
  // converters.
  auto out = Convert<networking::NetworkPolicy>(Full(), in);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(out->ObjectMeta.Name, "np");
  const auto& rule = out->Spec.Ingress->at(0);
  EXPECT_EQ(rule.Ports->at(0).Port, IntOrString::FromInt(80));
  // The absent pod selector must stay absent. In a network policy an empty selector matches
  // everything, so turning absent into empty would change what the rule means.
  EXPECT_FALSE(rule.From->at(0).PodSelector.has_value());
  EXPECT_EQ(rule.From->at(0).NamespaceSelector->MatchLabels.at("t"), "a");
  auto back = Convert<NetworkPolicy>(Full(), *out);
  ASSERT_TRUE(back.ok());
  // Comparing whole records catches any member lost in either direction, beyond those checked one
  // by one above.
  EXPECT_EQ(*back, in);
}

TEST(Conversion, DeploymentRoundTrip) {
  // Starts from the internal form and sets members away from their initial values, so that one
  // dropped on the way shows up in the final comparison.
  extensions::Deployment in;
  in.ObjectMeta.Name = "web";
  in.Spec.Replicas = 3;
  in.Spec.Selector.emplace();
  in.Spec.Selector->MatchLabels["app"] = "web";
  in.Spec.Template.ObjectMeta.Labels["app"] = "web";
  in.Spec.Template.Spec.Containers.resize(1);
  in.Spec.Template.Spec.Containers[0].Name = "c";
  in.Spec.Template.Spec.SecurityContext.emplace();
  // The internal form keeps HostNetwork in the pod's security context, while the v1 form has it
  // directly on the pod spec. The conversion has to move it out and, on the way back, in again.
  in.Spec.Template.Spec.SecurityContext->HostNetwork = true;
  in.Spec.Strategy.Type = "RollingUpdate";
  in.Spec.Strategy.RollingUpdate = extensions::RollingUpdateDeployment{IntOrString::FromInt(1),
                                                                       IntOrString::FromString("10%")};
  in.Spec.RollbackTo = extensions::RollbackConfig{4};
  in.Spec.ProgressDeadlineSeconds = 30;
  auto ext = Convert<Deployment>(Full(), in);
  ASSERT_TRUE(ext.ok()) << ext.status().message();
  // The versioned count is optional, and an absent value never equals 3, so this checks presence
  // and value together.
  EXPECT_EQ(ext->Spec.Replicas, 3);
  EXPECT_TRUE(ext->Spec.Template.Spec.HostNetwork);
  ASSERT_TRUE(ext->Spec.Strategy.RollingUpdate);
  EXPECT_EQ(ext->Spec.Strategy.RollingUpdate->MaxSurge, IntOrString::FromString("10%"));
  auto back = Convert<extensions::Deployment>(Full(), *ext);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, in);
}

// A partly written rolling update takes the version's defaults instead of
// failing; absent replicas become 0.
TEST(Conversion, PartialRollingUpdatesTakeDefaults) {
  Deployment d;
  d.Spec.Strategy.RollingUpdate.emplace();
  // Surge is an explicit 0 and max unavailable is left out, so the results must be 0 and 1. A
  // converter that took zero for absent would give 1 for both.
  d.Spec.Strategy.RollingUpdate->MaxSurge = IntOrString::FromInt(0);
  auto in = Convert<extensions::Deployment>(Full(), d);
  ASSERT_TRUE(in.ok()) << in.status().message();
  // No defaulting runs here. SetDefaults_Deployment would have made this 1, so callers that want
  // the default count must apply defaults before converting.
  EXPECT_EQ(in->Spec.Replicas, 0);
  EXPECT_EQ(in->Spec.Strategy.RollingUpdate->MaxUnavailable, IntOrString::FromInt(1));
  EXPECT_EQ(in->Spec.Strategy.RollingUpdate->MaxSurge, IntOrString::FromInt(0));

  DaemonSet ds;
  ds.Spec.UpdateStrategy.RollingUpdate.emplace();
  auto ids = Convert<extensions::DaemonSet>(Full(), ds);
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  EXPECT_EQ(ids->Spec.UpdateStrategy.RollingUpdate->MaxUnavailable, IntOrString::FromInt(1));
  // The trip back does not restore the original record: the value that was absent is now written
  // out as 1.
  auto back = Convert<DaemonSet>(Full(), *ids);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Spec.UpdateStrategy.RollingUpdate->MaxUnavailable, IntOrString::FromInt(1));
}

TEST(Conversion, ReplicaSetReplicasAlwaysWritten) {
  extensions::ReplicaSet in;
  auto out = Convert<ReplicaSet>(Full(), in);
  ASSERT_TRUE(out.ok());
  // An absent optional does not equal 0, so the count must be present. If it were left out, later
  // defaulting would turn zero replicas into 1.
  EXPECT_EQ(out->Spec.Replicas, 0);
}

TEST(Conversion, ScaleStatus) {
  extensions::ScaleStatus labels_only;
  labels_only.Replicas = 2;
  labels_only.Selector.emplace();
  labels_only.Selector->MatchLabels["a"] = "b";
  ScaleStatus out;
  ASSERT_TRUE(Convert_extensions_ScaleStatus_To_v1beta1_ScaleStatus(labels_only, &out).ok());
  EXPECT_EQ(out.Replicas, 2);
  // A selector made of labels alone fits both versioned forms, so the map and the text are both
  // written.
  EXPECT_EQ(out.Selector, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(out.TargetSelector, "a=b");

  // An expression cannot be written as a label map, so only the text can carry the whole selector.
  // The same out is used again and still holds the map from the first call, so this also shows
  // that the converter clears it.
  extensions::ScaleStatus with_expr = labels_only;
  with_expr.Selector->MatchExpressions.push_back({"k", "In", {"v"}});
  ASSERT_TRUE(Convert_extensions_ScaleStatus_To_v1beta1_ScaleStatus(with_expr, &out).ok());
  EXPECT_FALSE(out.Selector);
  EXPECT_EQ(out.TargetSelector, "a=b,k in (v)");

  // The text and the map disagree on purpose. The text wins: the result is a=b, and c=d is
  // ignored.
  ScaleStatus versioned;
  versioned.TargetSelector = "a=b";
  versioned.Selector = std::map<std::string, std::string>{{"c", "d"}};
  extensions::ScaleStatus in;
  ASSERT_TRUE(Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus(versioned, &in).ok());
  EXPECT_EQ(in.Selector->MatchLabels, (std::map<std::string, std::string>{{"a", "b"}}));

  // With no text the map is used. A map that is present but empty still gives a selector, one
  // without labels, which differs from having no selector.
  versioned.TargetSelector.clear();
  versioned.Selector = std::map<std::string, std::string>{};
  ASSERT_TRUE(Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus(versioned, &in).ok());
  ASSERT_TRUE(in.Selector);
  EXPECT_TRUE(in.Selector->MatchLabels.empty());

  // With neither form set there is no selector. The one left in the output by the previous call
  // must be removed.
  versioned.Selector.reset();
  ASSERT_TRUE(Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus(versioned, &in).ok());
  EXPECT_FALSE(in.Selector);

  // The open parenthesis is never closed, so parsing fails. Finding the prefix at position 0 means
  // the message starts with it, and the parser's own wording after it is left open.
  versioned.TargetSelector = "a in (";
  base::Status st = Convert_v1beta1_ScaleStatus_To_extensions_ScaleStatus(versioned, &in);
  EXPECT_EQ(std::string(st.message()).rfind("failed to parse target selector: ", 0), 0u) << st.message();
}

TEST(FieldLabels, MetaLabelsOnly) {
  // Asks the scheme rather than FieldLabel itself, so the binding to group version and kind is
  // tested as well. An accepted label comes back unchanged with its value.
  auto ok = Full().ConvertFieldLabel("extensions/v1beta1", "Ingress", "metadata.name", "x");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "metadata.name");
  EXPECT_EQ(ok->second, "x");
  auto bad = Full().ConvertFieldLabel("extensions/v1beta1", "Deployment", "spec.replicas", "1");
  ASSERT_FALSE(bad.ok());
  // The kind in the message comes from the closure bound for Deployment, so a mix-up between the
  // three bindings would show here.
  EXPECT_EQ(bad.status().message(), R"(field label "spec.replicas" not supported for "Deployment")");
}

TEST(Registration, KindsInBothForms) {
  // The list mixes records declared for this version, such as ReplicaSet, with ones shared with
  // the internal form, such as Ingress. Both sorts must be known under both versions.
  for (const char* kind : {"Deployment", "DaemonSet", "ReplicaSet", "Scale", "Ingress", "NetworkPolicy",
                           "PodSecurityPolicy", "ThirdPartyResourceData", "ReplicationControllerDummy"}) {
    EXPECT_TRUE(Full().Recognizes({"extensions", "v1beta1", kind})) << kind;
    EXPECT_TRUE(Full().Recognizes({"extensions", "__internal", kind})) << kind;
  }
  EXPECT_TRUE(Full().Recognizes({"extensions", "v1beta1", "WatchEvent"}));
  // A separate scheme is needed because Full also holds the versioned registrations. With the
  // internal records alone, WatchEvent must not be known.
  runtime::Scheme internal_only;
  ASSERT_TRUE(extensions::AddToScheme(&internal_only).ok());
  EXPECT_FALSE(internal_only.Recognizes({"extensions", "__internal", "WatchEvent"}));
}

}  // namespace
}  // namespace unicorv::pkg::apis::extensions::v1beta1
