/*
 * Checks that the default install makes the v1alpha1 ImageReview known to the shared scheme, and
 * pins the exact JSON of one review.
 */
#include "pkg/apis/imagepolicy/install/install.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "pkg/api/register.h"
#include "pkg/apis/imagepolicy/types.h"

namespace unicorv::pkg::apis::imagepolicy {
namespace {

TEST(ImageReviewTest, WireFormAndRegistration) {
  install::InstallDefault();
  EXPECT_TRUE(api::Scheme().Recognizes({kGroupName, "v1alpha1", "ImageReview"}));

  ImageReview r;
  r.TypeMeta.Kind = "ImageReview";
  r.TypeMeta.APIVersion = "imagepolicy.cvz.internal/v1alpha1";
  // Annotations and Status stay at their defaults: the empty map is dropped from the expected
  // text, while the untouched status record is still written, omitempty or not.
  r.Spec.Containers = {{"busybox"}};
  r.Spec.Namespace = "ns1";
  auto json = machinery::reflect::ToJson(r);
  ASSERT_TRUE(json.ok());
  // "allowed" is written even when false; the empty reason is left out.
  EXPECT_EQ(*json,
            R"({"kind":"ImageReview","apiVersion":"imagepolicy.cvz.internal/v1alpha1","metadata":{"creationTimestamp":null},)"
            R"("spec":{"containers":)"
            R"([{"image":"busybox"}],"namespace":"ns1"},"status":{"allowed":false}})");
}

}  // namespace
}  // namespace unicorv::pkg::apis::imagepolicy
