/*
 * Checks the conversions between v1 and internal core records, by direct calls and through a
 * scheme. The direct tests build a record, convert it and look at the fields that sit in different
 * places in the two forms; several keep a copy of the source or prefill the destination to show
 * that neither is disturbed. The scheme tests share one scheme from BothForms, which they only
 * convert with, so the order of the tests does not matter. The last test drives the field-label
 * functions from a table of accepted and refused labels.
 */
#include "pkg/api/v1/conversion.h"

#include <string>

#include "gtest/gtest.h"
#include "machinery/runtime/object.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/register.h"
#include "pkg/api/v1/replica_set_conversion.h"

namespace unicorv::pkg::api::v1 {
namespace {

namespace runtime = machinery::runtime;

// A scheme with both forms registered, as the install step makes it.
runtime::Scheme& BothForms() {
  // Built on first use and shared by later callers. A failed registration is reported in whichever
  // test calls first, and that test still goes on.
  static runtime::Scheme* s = [] {
    // Never deleted, so no destructor runs at exit while something may still refer to the scheme.
    auto* scheme = new runtime::Scheme();
    EXPECT_TRUE(api::AddToScheme(scheme).ok());
    EXPECT_TRUE(AddToScheme(scheme).ok());
    return scheme;
  }();
  return *s;
}

// Builds a pod that survives a round trip unchanged. Init containers come back out of an
// annotation and are defaulted on the way, so the fields a default would fill are already set
// here; left empty, they would come back filled and the final comparison would fail.
api::Pod TypicalInternalPod() {
  api::Pod p;
  p.ObjectMeta.Name = "web";
  p.ObjectMeta.Namespace = "default";
  // An annotation unrelated to init containers, which has to survive when the init-container keys
  // are dropped.
  p.ObjectMeta.Annotations["keep"] = "me";
  api::Container c;
  c.Name = "app";
  c.Image = "app:1";
  // The value defaulting would choose by itself, since the tag of "app:1" is "1" and not "latest".
  c.ImagePullPolicy = "IfNotPresent";
  c.TerminationMessagePath = "/dev/termination-log";
  c.TerminationMessagePolicy = "File";
  p.Spec.Containers.push_back(c);
  api::Container init = c;
  init.Name = "init";
  p.Spec.InitContainers.push_back(init);
  p.Spec.ServiceAccountName = "robot";
  // The way back from v1 always produces a security context, so a pod without one would not
  // compare equal afterwards.
  p.Spec.SecurityContext.emplace();
  p.Spec.SecurityContext->HostNetwork = true;
  p.Spec.SecurityContext->HostIPC = true;
  p.Spec.SecurityContext->RunAsUser = 1000;
  p.Spec.RestartPolicy = "Always";
  api::ContainerStatus st;
  st.Name = "init";
  st.Ready = true;
  p.Status.InitContainerStatuses.push_back(st);
  p.Status.Phase = "Running";
  return p;
}

TEST(Conversion, PodRoundTripCarriesInitContainersAndHostFlags) {
  api::Pod in = TypicalInternalPod();
  const api::Pod before = in;
  v1::Pod ext;
  ASSERT_TRUE(Convert_api_Pod_To_v1_Pod(in, &ext).ok());
  EXPECT_EQ(in, before);  // the source is never changed
  EXPECT_TRUE(ext.Spec.HostNetwork);
  EXPECT_TRUE(ext.Spec.HostIPC);
  // Left unset in the fixture: a conversion that mixed up the three host flags would show here.
  EXPECT_FALSE(ext.Spec.HostPID);
  EXPECT_EQ(ext.Spec.DeprecatedServiceAccount, "robot");
  const auto& a = ext.ObjectMeta.Annotations;
  // Asserted first because the at() calls below throw on a missing key.
  ASSERT_EQ(a.count(api::kPodInitContainersAlphaAnnotation), 1u);
  // The alpha and beta keys have to hold identical text, so it makes no difference which one is
  // read.
  EXPECT_EQ(a.at(api::kPodInitContainersAlphaAnnotation), a.at(api::kPodInitContainersBetaAnnotation));
  EXPECT_EQ(a.at(api::kPodInitContainerStatusesAlphaAnnotation), a.at(api::kPodInitContainerStatusesBetaAnnotation));

  const v1::Pod ext_before = ext;
  api::Pod back;
  ASSERT_TRUE(Convert_v1_Pod_To_api_Pod(ext, &back).ok());
  EXPECT_EQ(ext, ext_before);
  EXPECT_EQ(back, before);  // annotations carrying init containers are dropped again
}

// Three sources compete for the init containers: two blank ones in the spec, "old" in the alpha
// annotation and "i" in the beta one. Exactly one container named "i" must come out.
TEST(Conversion, BetaAnnotationWinsAndDecodedInitContainersAreDefaulted) {
  v1::Pod p;
  // Needed for the host port check below: host ports are filled from container ports only under
  // host networking.
  p.Spec.HostNetwork = true;
  p.Spec.InitContainers.resize(2);  // replaced by the annotation's list
  p.ObjectMeta.Annotations[api::kPodInitContainersAlphaAnnotation] = R"([{"name":"old"}])";
  p.ObjectMeta.Annotations[api::kPodInitContainersBetaAnnotation] =
      R"([{"name":"i","image":"busybox","ports":[{"containerPort":53}]}])";
  const v1::Pod before = p;
  api::Pod out;
  ASSERT_TRUE(Convert_v1_Pod_To_api_Pod(p, &out).ok());
  EXPECT_EQ(p, before);
  ASSERT_EQ(out.Spec.InitContainers.size(), 1u);
  const auto& c = out.Spec.InitContainers[0];
  EXPECT_EQ(c.Name, "i");
  // "busybox" has neither tag nor digest, so it parses as "latest", which pulls always.
  EXPECT_EQ(c.ImagePullPolicy, "Always");
  // The annotation gives only containerPort 53; the host port starts at 0 and takes that number.
  EXPECT_EQ(c.Ports[0].HostPort, 53);
  EXPECT_EQ(c.Ports[0].Protocol, "TCP");
  EXPECT_TRUE(out.ObjectMeta.Annotations.empty());
}

// A value that is no JSON list, the empty one included, or a list with a
// member of the wrong type, fails the conversion.
TEST(Conversion, BadAnnotationLeavesDestinationUntouched) {
  // One annotation per case: broken syntax, an empty value under two different keys, a number for
  // a name, an object where a list of ports belongs, and a string for a count.
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {api::kPodInitContainerStatusesAlphaAnnotation, "[{"},
      {api::kPodInitContainersBetaAnnotation, ""},
      {api::kPodInitContainerStatusesAlphaAnnotation, ""},
      {api::kPodInitContainersAlphaAnnotation, R"([{"name":5,"image":"busybox"}])"},
      {api::kPodInitContainersBetaAnnotation, R"([{"name":"init","ports":{"containerPort":80}}])"},
      {api::kPodInitContainerStatusesBetaAnnotation, R"([{"name":"init","restartCount":"1"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    v1::Pod p;
    p.ObjectMeta.Name = "x";
    p.ObjectMeta.Annotations[c.key] = c.value;
    api::Pod out;
    // The destination starts with content, so that a partial write before the error is found would
    // show in the comparison.
    out.ObjectMeta.Name = "previous";
    const api::Pod before = out;
    // EXPECT rather than ASSERT, so the remaining cases still run after a failure.
    EXPECT_FALSE(Convert_v1_Pod_To_api_Pod(p, &out).ok());
    EXPECT_EQ(out, before);
  }
}

// Without init containers there is nothing to write, and the conversion to v1 does not clear an
// annotation that is already there.
TEST(Conversion, InternalPodWithoutInitContainersKeepsStaleKeys) {
  api::Pod p;
  p.ObjectMeta.Annotations[api::kPodInitContainersAlphaAnnotation] = "stale";
  v1::Pod out;
  ASSERT_TRUE(Convert_api_Pod_To_v1_Pod(p, &out).ok());
  EXPECT_EQ(out.ObjectMeta.Annotations.at(api::kPodInitContainersAlphaAnnotation), "stale");
}

TEST(Conversion, PodSpecServiceAccountAndSecurityContext) {
  // With both names set, ServiceAccountName wins; the deprecated one counts only when it stands
  // alone.
  v1::PodSpec both;
  both.ServiceAccountName = "a";
  both.DeprecatedServiceAccount = "b";
  v1::PodSpec old_only;
  old_only.DeprecatedServiceAccount = "b";
  old_only.HostNetwork = true;
  api::PodSpec out;
  ASSERT_TRUE(Convert_v1_PodSpec_To_api_PodSpec(both, &out).ok());
  EXPECT_EQ(out.ServiceAccountName, "a");
  ASSERT_TRUE(out.SecurityContext.has_value());  // always present from v1
  EXPECT_FALSE(out.SecurityContext->HostNetwork);
  // Converts into the same destination again, so "a" and the false host flag from the first call
  // must be overwritten.
  ASSERT_TRUE(Convert_v1_PodSpec_To_api_PodSpec(old_only, &out).ok());
  EXPECT_EQ(out.ServiceAccountName, "b");
  EXPECT_TRUE(out.SecurityContext->HostNetwork);
}

TEST(Conversion, SecretStringDataReplacesData) {
  v1::Secret s;
  s.Data["k"] = api::Bytes("old");
  s.Data["other"] = api::Bytes("x");
  s.StringData["k"] = "new";
  s.Type = "Opaque";
  api::Secret out;
  ASSERT_TRUE(Convert_v1_Secret_To_api_Secret(s, &out).ok());
  EXPECT_EQ(out.Data.at("k").data, "new");
  EXPECT_EQ(out.Data.at("other").data, "x");
  EXPECT_EQ(out.Type, "Opaque");
  v1::Secret back;
  ASSERT_TRUE(Convert_api_Secret_To_v1_Secret(out, &back).ok());
  // Folding is one way: the value "new" comes back under Data, not under StringData.
  EXPECT_TRUE(back.StringData.empty());
  EXPECT_EQ(back.Data, out.Data);
}

TEST(Conversion, ReplicationControllerSpecReplicas) {
  api::ReplicationControllerSpec in;
  in.Replicas = 3;
  in.Selector["app"] = "x";
  in.Template.emplace();
  v1::ReplicationControllerSpec ext;
  ASSERT_TRUE(Convert_api_ReplicationControllerSpec_To_v1_ReplicationControllerSpec(in, &ext).ok());
  EXPECT_EQ(ext.Replicas, 3);
  api::ReplicationControllerSpec back;
  ASSERT_TRUE(Convert_v1_ReplicationControllerSpec_To_api_ReplicationControllerSpec(ext, &back).ok());
  EXPECT_EQ(back.Replicas, 3);
  EXPECT_EQ(back.Selector, in.Selector);
  ext.Replicas.reset();
  // 7 differs from the earlier 3 and from zero, so the check can tell a kept count from a copied
  // or cleared one.
  back.Replicas = 7;
  ASSERT_TRUE(Convert_v1_ReplicationControllerSpec_To_api_ReplicationControllerSpec(ext, &back).ok());
  EXPECT_EQ(back.Replicas, 7);  // an absent count keeps the destination's
}

TEST(Conversion, ThroughTheSchemeWithFastPathAndNestedPairs) {
  auto& s = BothForms();
  // Fast path: pods.
  runtime::Object in = runtime::Object::From(TypicalInternalPod());
  // The type given here sets the form the scheme converts to.
  runtime::Object out = runtime::Object::New(machinery::reflect::TypeOf<v1::Pod>());
  ASSERT_TRUE(s.Convert(in, &out, nullptr).ok());
  EXPECT_EQ(out.As<v1::Pod>()->Spec.DeprecatedServiceAccount, "robot");
  // Nested pair: the template inside a controller list goes through the
  // hand-written pod template conversion.
  v1::ReplicationControllerList list;
  list.Items.resize(1);
  list.Items[0].Spec.Template.emplace();
  // In v1 the flag sits on the spec, internally in the security context. Finding it there shows
  // that the nested template went through the pod spec conversion and was not matched member by
  // member.
  list.Items[0].Spec.Template->Spec.HostPID = true;
  runtime::Object lin = runtime::Object::From(list);
  runtime::Object lout = runtime::Object::New(machinery::reflect::TypeOf<api::ReplicationControllerList>());
  ASSERT_TRUE(s.Convert(lin, &lout, nullptr).ok());
  const auto& rc = lout.As<api::ReplicationControllerList>()->Items.at(0);
  ASSERT_TRUE(rc.Spec.Template.has_value());
  EXPECT_TRUE(rc.Spec.Template->Spec.SecurityContext->HostPID);
  // Shared records are copied.
  api::Service svc;
  svc.Spec.Ports.push_back({"http", "TCP", 80, api::IntOrString::FromInt(8080), 0});
  runtime::Object sin = runtime::Object::From(svc);
  runtime::Object sout = runtime::Object::New(machinery::reflect::TypeOf<v1::Service>());
  ASSERT_TRUE(s.Convert(sin, &sout, nullptr).ok());
  EXPECT_EQ(*sout.As<v1::Service>(), svc);
}

// A controller stands for a replica set and back, through the scheme.
TEST(Conversion, ReplicationControllerAndReplicaSet) {
  auto& s = BothForms();
  v1::ReplicationController rc;
  rc.ObjectMeta.Name = "web";
  rc.Spec.Replicas = 3;
  rc.Spec.MinReadySeconds = 9;
  // The entry with the empty key must not reach the label selector.
  rc.Spec.Selector = {{"app", "web"}, {"", "dropped"}};
  rc.Spec.Template.emplace();
  rc.Spec.Template->Spec.HostPID = true;
  rc.Status.Replicas = 2;
  rc.Status.ReadyReplicas = 1;
  rc.Status.ObservedGeneration = 4;
  rc.Status.Conditions.push_back({"ReplicaFailure", "True", {}, "r", "m"});
  runtime::Object in = runtime::Object::From(rc);
  runtime::Object out = runtime::Object::New(machinery::reflect::TypeOf<extensions::ReplicaSet>());
  ASSERT_TRUE(s.Convert(in, &out, nullptr).ok());
  const auto& rs = *out.As<extensions::ReplicaSet>();
  EXPECT_EQ(rs.ObjectMeta.Name, "web");
  EXPECT_EQ(rs.Spec.Replicas, 3);
  EXPECT_EQ(rs.Spec.MinReadySeconds, 0);  // not carried this way
  ASSERT_TRUE(rs.Spec.Selector.has_value());
  EXPECT_EQ(rs.Spec.Selector->MatchLabels, (std::map<std::string, std::string>{{"app", "web"}}));
  // The replica set holds an internal template, so the flag has moved into the security context
  // here as well.
  EXPECT_TRUE(rs.Spec.Template.Spec.SecurityContext->HostPID);
  EXPECT_EQ(rs.Status.Replicas, 2);
  EXPECT_EQ(rs.Status.ReadyReplicas, 1);
  EXPECT_EQ(rs.Status.ObservedGeneration, 4);
  EXPECT_TRUE(rs.Status.Conditions.empty());

  // A copy, so that the edits below leave the converted object alone.
  extensions::ReplicaSet set = rs;
  set.Spec.MinReadySeconds = 5;
  runtime::Object back = runtime::Object::New(machinery::reflect::TypeOf<v1::ReplicationController>());
  ASSERT_TRUE(s.Convert(runtime::Object::From(set), &back, nullptr).ok());
  const auto& rc2 = *back.As<v1::ReplicationController>();
  EXPECT_EQ(rc2.Spec.Replicas, 3);
  // Carried in this direction: 5 arrives, whereas the 9 of the controller became 0 above.
  EXPECT_EQ(rc2.Spec.MinReadySeconds, 5);
  EXPECT_EQ(rc2.Spec.Selector, (std::map<std::string, std::string>{{"app", "web"}}));
  ASSERT_TRUE(rc2.Spec.Template.has_value());
  // Back on the v1 spec, after a trip through the internal security context.
  EXPECT_TRUE(rc2.Spec.Template->Spec.HostPID);
  EXPECT_EQ(rc2.Status.ObservedGeneration, 4);

  // A selector a label map cannot hold fails the conversion.
  set.Spec.Selector->MatchExpressions.push_back({"tier", "NotIn", {"db"}});
  // Given a name first, to show that the failed conversion writes nothing.
  v1::ReplicationController untouched;
  untouched.ObjectMeta.Name = "kept";
  EXPECT_FALSE(Convert_extensions_ReplicaSet_to_v1_ReplicationController(set, &untouched).ok());
  EXPECT_EQ(untouched.ObjectMeta.Name, "kept");
}

TEST(FieldLabels, PerKind) {
  auto& s = BothForms();
  // Two message forms are expected. Kinds with a function of their own answer with the bare label;
  // kinds on the common function quote it and add the kind. Labels are case-sensitive, so
  // "spec.NodeName" is refused while "spec.nodeName" passes, and "spec.host" is renamed to it.
  const struct {
    const char* kind;
    const char* label;
    const char* want_label;  // nullptr: an error with want_error
    const char* want_error;
  } cases[] = {
      {"Pod", "spec.host", "spec.nodeName", nullptr},
      {"Pod", "spec.nodeName", "spec.nodeName", nullptr},
      {"Pod", "spec.NodeName", nullptr, "field label not supported: spec.NodeName"},
      {"Pod", "", nullptr, "field label not supported: "},
      {"Node", "spec.unschedulable", "spec.unschedulable", nullptr},
      {"Node", "metadata.namespace", nullptr, "field label not supported: metadata.namespace"},
      {"PersistentVolume", "metadata.name", "metadata.name", nullptr},
      {"PersistentVolume", "metadata.namespace", nullptr, "field label not supported: metadata.namespace"},
      {"Namespace", "status.phase", "status.phase", nullptr},
      {"Namespace", "metadata.namespace", nullptr, "field label not supported: metadata.namespace"},
      {"Event", "source", "source", nullptr},
      {"Event", "source.host", nullptr, "field label not supported: source.host"},
      {"Secret", "type", "type", nullptr},
      {"ReplicationController", "status.replicas", "status.replicas", nullptr},
      {"Service", "metadata.namespace", "metadata.namespace", nullptr},
      {"Service", "spec.clusterIP", nullptr, "field label \"spec.clusterIP\" not supported for \"Service\""},
      {"ConfigMap", "data", nullptr, "field label \"data\" not supported for \"ConfigMap\""},
      // The common function quotes the label as a string literal: escapes
      // for quotes, backslashes and control characters; nothing for empty.
      {"Endpoints", "a\"b\\c\n", nullptr, "field label \"a\\\"b\\\\c\\n\" not supported for \"Endpoints\""},
      {"ServiceAccount", "", nullptr, "field label \"\" not supported for \"ServiceAccount\""},
  };
  for (const auto& c : cases) {
    auto r = s.ConvertFieldLabel("v1", c.kind, c.label, "val");
    if (c.want_label) {
      // A failed ASSERT ends the whole test, not just this case; the kind and label in the message
      // tell where it stopped.
      ASSERT_TRUE(r.ok()) << c.kind << " " << c.label;
      EXPECT_EQ(r->first, c.want_label);
      // Only the label may be rewritten; the value passes through as given.
      EXPECT_EQ(r->second, "val");
    } else {
      ASSERT_FALSE(r.ok()) << c.kind << " " << c.label;
      EXPECT_EQ(r.status().message(), c.want_error);
    }
  }
  // A core kind without a function of its own is not accepted by default.
  auto none = s.ConvertFieldLabel("v1", "LimitRange", "metadata.name", "x");
  // Even metadata.name is refused here, a label that other kinds accept.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "No field label conversion function found for version v1 and kind LimitRange");
}

}  // namespace
}  // namespace unicorv::pkg::api::v1
