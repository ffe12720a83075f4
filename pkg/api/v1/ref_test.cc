/*
 * Tests how references are derived from objects, and the pod helpers for name visiting and init
 * container annotations. The reference test reuses one pod and changes its type information and
 * self link step by step, so each block depends on the state left by the one before. The pod tests
 * build their pods by hand and check both the results and the order of the visits.
 */
#include "pkg/api/v1/ref.h"

#include "gtest/gtest.h"
#include "pkg/api/v1/pod.h"
#include "pkg/api/v1/register.h"

namespace unicorv::pkg::api::v1 {
namespace {

namespace runtime = machinery::runtime;

// Holds only the v1 registrations. It is built on first use, shared by later calls and never
// deleted.
runtime::Scheme& V1() {
  static runtime::Scheme* s = [] {
    auto* scheme = new runtime::Scheme();
    EXPECT_TRUE(AddToScheme(scheme).ok());
    return scheme;
  }();
  return *s;
}

TEST(Reference, FromTypeInformationOrSelfLink) {
  Pod pod;
  pod.ObjectMeta.Name = "web";
  pod.ObjectMeta.Namespace = "default";
  pod.ObjectMeta.UID = "u1";
  pod.ObjectMeta.ResourceVersion = "7";
  pod.ObjectMeta.SelfLink = "/api/v1/namespaces/default/pods/web";
  auto ref = GetReference(V1(), runtime::Object::From(pod));
  ASSERT_TRUE(ref.ok()) << ref.status().message();
  // The braces follow the member order kind, namespace, name, UID, API version, resource version,
  // field path. The pod has no type information here, so "Pod" comes from the scheme and "v1" from
  // the self link.
  EXPECT_EQ(*ref, (ObjectReference{"Pod", "default", "web", "u1", "v1", "7", ""}));

  pod.TypeMeta = {"Deployment", "apps/v1beta1"};  // type information wins; no self link needed
  pod.ObjectMeta.SelfLink.clear();
  ref = GetReference(V1(), runtime::Object::From(pod));
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->APIVersion, "apps/v1beta1");
  EXPECT_EQ(ref->Kind, "Deployment");

  // Clearing the type information sends the version lookup back to the self link for the cases
  // that follow.
  pod.TypeMeta = {};
  pod.ObjectMeta.SelfLink = "/apis/apps/v1beta1/namespaces/default/deployments/d";
  EXPECT_EQ(GetReference(V1(), runtime::Object::From(pod))->APIVersion, "apps");

  // Splits into "" and "v1", two parts where at least three are needed.
  pod.ObjectMeta.SelfLink = "/v1";
  EXPECT_EQ(GetReference(V1(), runtime::Object::From(pod)).status().message(),
            "unexpected self link format: '/v1'; got version ''");
  pod.ObjectMeta.SelfLink.clear();
  EXPECT_EQ(GetReference(V1(), runtime::Object::From(pod)).status(), ErrNoSelfLink());

  // A list has no object metadata, so this takes the ListAccessor path: the version comes from
  // "/api/v1/pods" and "9" is the resource version.
  PodList list;
  list.ListMeta = {"/api/v1/pods", "9"};
  ref = GetReference(V1(), runtime::Object::From(list));
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(*ref, (ObjectReference{"PodList", "", "", "", "v1", "9", ""}));

  EXPECT_EQ(GetReference(V1(), runtime::Object()).status(), ErrNilObject());
  // An unknown type fails on its kind, before the (empty) self link is read.
  EXPECT_EQ(GetReference(runtime::Scheme(), runtime::Object::From(Pod{})).status().message(),
            "no kind is registered for the type " + runtime::Object::From(Pod{}).type()->name);

  // The input is itself a reference, so it comes back as a copy and only the field path is added.
  auto partial = GetPartialReference(V1(), runtime::Object::From(ObjectReference{"Node", "", "n"}), "spec");
  EXPECT_EQ(partial->FieldPath, "spec");
  EXPECT_EQ(partial->Name, "n");

  ObjectReference r;
  SetGroupVersionKind(&r, {"", "v1", "Pod"});
  EXPECT_EQ(r.APIVersion, "v1");
  SetGroupVersionKind(&r, {"batch", "v1", "Job"});
  EXPECT_EQ(r.APIVersion, "batch/v1");
  EXPECT_EQ(GroupVersionKindOf(r).Group, "batch");
  // With no group there is no slash either, so the text is fully empty.
  SetGroupVersionKind(&r, {"", "", ""});
  EXPECT_EQ(r.APIVersion, "");
  // A group without a version still carries its slash.
  SetGroupVersionKind(&r, {"apps", "", "Deployment"});
  EXPECT_EQ(r.APIVersion, "apps/");
}

// One EnvFrom entry carries both a secret and a config map, which shows that each visitor picks
// out its own kind and passes over the other.
TEST(PodHelpers, VisitNamesInOrderAndStop) {
  Pod pod;
  pod.Spec.ImagePullSecrets = {{"pull"}};
  Container c;
  EnvFromSource from;
  from.SecretRef = SecretEnvSource{{"env-secret"}, std::nullopt};
  from.ConfigMapRef = ConfigMapEnvSource{{"env-cm"}, std::nullopt};
  c.EnvFrom = {from};
  EnvVar e;
  e.ValueFrom = EnvVarSource{};
  e.ValueFrom->SecretKeyRef = SecretKeySelector{{"key-secret"}, "k", std::nullopt};
  c.Env = {e};
  pod.Spec.Containers = {c};
  Volume v;
  v.VolumeSource.Secret = SecretVolumeSource{"vol-secret", {}, std::nullopt, std::nullopt};
  Volume af;
  af.VolumeSource.AzureFile = AzureFileVolumeSource{"", "share", false};  // empty name: not visited
  Volume cm;
  cm.VolumeSource.ConfigMap = ConfigMapVolumeSource{{"vol-cm"}, {}, std::nullopt, std::nullopt};
  pod.Spec.Volumes = {v, af, cm};

  std::vector<std::string> seen;
  EXPECT_TRUE(VisitPodSecretNames(pod, [&](const std::string& n) { seen.push_back(n); return true; }));
  // Pull secrets come first, then EnvFrom, then Env, then volumes. The AzureFile volume adds
  // nothing because its secret name is empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"pull", "env-secret", "key-secret", "vol-secret"}));
  seen.clear();
  // The callback returns false once two names are recorded, so the walk ends after "pull" and
  // "env-secret", and a third entry would mean that the stop was ignored.
  EXPECT_FALSE(VisitPodSecretNames(pod, [&](const std::string& n) { seen.push_back(n); return seen.size() < 2; }));
  EXPECT_EQ(seen.size(), 2u);
  seen.clear();
  EXPECT_TRUE(VisitPodConfigmapNames(pod, [&](const std::string& n) { seen.push_back(n); return true; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"env-cm", "vol-cm"}));
}

TEST(PodHelpers, InitContainerAnnotations) {
  Pod pod;
  pod.Status.InitContainerStatuses = {ContainerStatus{}};
  pod.Status.InitContainerStatuses[0].Name = "i";
  ASSERT_TRUE(SetInitContainersStatusesAnnotations(&pod).ok());
  const auto& a = pod.ObjectMeta.Annotations;
  // Both keys must hold the same text, whichever of them a reader uses.
  EXPECT_EQ(a.at(api::kPodInitContainerStatusesAlphaAnnotation), a.at(api::kPodInitContainerStatusesBetaAnnotation));
  Pod back;
  back.ObjectMeta.Annotations = a;
  // The statuses come from the annotations written above, while the init container list is added
  // by hand, because the writing function covers statuses only.
  back.ObjectMeta.Annotations[api::kPodInitContainersBetaAnnotation] = R"([{"name":"c"}])";
  ASSERT_TRUE(SetInitContainersAndStatuses(&back).ok());
  EXPECT_EQ(back.Status.InitContainerStatuses, pod.Status.InitContainerStatuses);
  ASSERT_EQ(back.Spec.InitContainers.size(), 1u);
  // With no statuses left, both keys are erased; the pod had no other annotations, so the map ends
  // up empty.
  pod.Status.InitContainerStatuses.clear();
  ASSERT_TRUE(SetInitContainersStatusesAnnotations(&pod).ok());
  EXPECT_TRUE(pod.ObjectMeta.Annotations.empty());
  Pod bad;
  // An unfinished JSON array, so the decoder has to report an error.
  bad.ObjectMeta.Annotations[api::kPodInitContainersBetaAnnotation] = "[";
  EXPECT_FALSE(SetInitContainersAndStatuses(&bad).ok());
}

}  // namespace
}  // namespace unicorv::pkg::api::v1
