/*
 * Sends an admission review through the shared API scheme in both directions. The first half
 * converts an internal review holding a decoded pod to v1alpha1; the second decodes v1alpha1 JSON
 * and converts it to the internal form.
 */
#include "pkg/apis/admission/install/install.h"

#include <gtest/gtest.h>

#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/apis/admission/types.h"
#include "pkg/apis/admission/v1alpha1/types.h"

namespace unicorv::pkg::apis::admission {
namespace {

namespace runtime = machinery::runtime;

TEST(AdmissionReviewTest, ObjectsCrossBetweenForms) {
  // Both installs must run before the scheme is used, as the test needs the pod kind and both
  // forms of the review.
  api::install::InstallDefault();
  install::InstallDefault();
  auto& scheme = api::Scheme();

  api::Pod pod;
  pod.ObjectMeta.Name = "p";
  AdmissionReview in;
  in.Spec.Kind = {"", "v1", "Pod"};
  in.Spec.Operation = "CREATE";
  in.Spec.Object = runtime::Object::From(pod);
  in.Spec.UserInfo = {"alice", "", {"g1", "g2"}, {{"scopes", {"a", "b"}}}};
  runtime::Object src = runtime::Object::From(in);
  runtime::Object wire = runtime::Object::From(v1alpha1::AdmissionReview{});
  ASSERT_TRUE(scheme.Convert(src, &wire, nullptr).ok());
  const auto& w = *wire.As<v1alpha1::AdmissionReview>();
  // The pod crosses as a decoded object in the extension's object slot; it is not encoded on the
  // way.
  ASSERT_NE(w.Spec.Object.Object.As<api::Pod>(), nullptr);
  EXPECT_TRUE(w.Spec.OldObject.Object.empty());
  EXPECT_EQ(w.Spec.UserInfo.Extra.at("scopes"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(w.Status.Allowed);

  // A review read from the wire keeps its object bytes as an unknown object.
  auto decoded = api::Codecs().UniversalDeserializer()->Decode(
      R"({"apiVersion":"admission.cvz.internal/v1alpha1","kind":"AdmissionReview","spec":{"operation":"UPDATE",)"
      R"("object":{"kind":"Pod"},"oldObject":{"kind":"Pod"}},"status":{"allowed":true}})",
      nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  runtime::Object back = runtime::Object::From(AdmissionReview{});
  // The nested objects change form in this step: raw bytes in the extension come out as
  // runtime::Unknown.
  ASSERT_TRUE(scheme.Convert(*decoded->object, &back, nullptr).ok());
  const auto& r = *back.As<AdmissionReview>();
  EXPECT_TRUE(r.Status.Allowed);
  const auto* obj = r.Spec.Object.As<runtime::Unknown>();
  ASSERT_NE(obj, nullptr);
  // The bytes match the input exactly, so the nested JSON was neither parsed into a pod nor
  // rewritten.
  EXPECT_EQ(obj->Raw.data, R"({"kind":"Pod"})");
  EXPECT_FALSE(r.Spec.OldObject.empty());
}

}  // namespace
}  // namespace unicorv::pkg::apis::admission
