/*
 * Checks which kinds each version's registration adds to a fresh scheme, and the text form of
 * extra values.
 */
#include "pkg/apis/authentication/types.h"

#include <gtest/gtest.h>

#include "pkg/apis/authentication/v1/register.h"
#include "pkg/apis/authentication/v1beta1/register.h"

namespace unicorv::pkg::apis::authentication {
namespace {

TEST(TokenReviewRegistrationTest, VersionsAddCommonKindsInternalDoesNot) {
  machinery::runtime::Scheme internal;
  ASSERT_TRUE(AddToScheme(&internal).ok());
  EXPECT_TRUE(internal.Recognizes({kGroupName, machinery::runtime::kAPIVersionInternal, "TokenReview"}));
  // WatchEvent is one of the kinds shared by group versions. The v1 registration adds it, as
  // asserted below, but the internal one adds TokenReview alone.
  EXPECT_FALSE(internal.Recognizes({kGroupName, machinery::runtime::kAPIVersionInternal, "WatchEvent"}));

  machinery::runtime::Scheme scheme;
  ASSERT_TRUE(v1::AddToScheme(&scheme).ok());
  ASSERT_TRUE(v1beta1::AddToScheme(&scheme).ok());
  EXPECT_TRUE(scheme.Recognizes({kGroupName, "v1", "TokenReview"}));
  EXPECT_TRUE(scheme.Recognizes({kGroupName, "v1", "WatchEvent"}));
  EXPECT_TRUE(scheme.Recognizes({kGroupName, "v1beta1", "TokenReview"}));
}

TEST(ExtraValueTest, TextForm) {
  // The blank inside the second value looks just like the separator, so this text cannot be split
  // back into values.
  EXPECT_EQ(String(ExtraValue{"a", "b c"}), "[a b c]");
  EXPECT_EQ(String(ExtraValue{}), "[]");
}

}  // namespace
}  // namespace unicorv::pkg::apis::authentication
