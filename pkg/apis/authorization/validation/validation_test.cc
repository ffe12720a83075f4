/*
 * Runs the validators on small reviews and compares the errors they return, in order. Most checks
 * go through Summary, which drops the bad value; one test compares the full text to pin how that
 * value is shown. Each review breaks only the rules under test, because any further error would
 * change the list.
 */
#include "pkg/apis/authorization/validation/validation.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::apis::authorization::validation {
namespace {

using Want = std::vector<std::string>;

// "path: kind: detail" without the bad value, which is diagnostic only.
std::vector<std::string> Summary(const ErrorList& errs) {
  std::vector<std::string> out;
  // Two parts are joined, the field path and the detail.
  for (const auto& e : errs) out.push_back(e.field + ": " + e.detail);
  return out;
}

const std::string kBoth = "spec.nonResourceAttributes: cannot be specified in combination with resourceAttributes";
const std::string kNeither =
    "spec.resourceAttributes: exactly one of nonResourceAttributes or resourceAttributes must be specified";
const std::string kNoSubject = "spec.user: at least one of user or group must be specified";

// The first case breaks two rules at once and expects both errors, attributes before subject. The
// last has no user and passes on its group alone.
TEST(SubjectAccessReviewTest, SpecAndMetadata) {
  struct Case {
    std::string name;
    SubjectAccessReview r;
    Want want;
  } cases[] = {
      {"both attributes, no subject", {{}, {}, {ResourceAttributes{}, NonResourceAttributes{}, "", {}, {}}, {}},
       {kBoth, kNoSubject}},
      {"neither", {{}, {}, {std::nullopt, std::nullopt, "u", {}, {}}, {}}, {kNeither}},
      {"groups only", {{}, {}, {ResourceAttributes{}, std::nullopt, "", {"g"}, {}}, {}}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(Summary(ValidateSubjectAccessReview(c.r)), c.want) << c.name;

  SubjectAccessReview named{{}, {}, {ResourceAttributes{}, std::nullopt, "u", {}, {}}, {}};
  named.ObjectMeta.Name = "x";
  EXPECT_EQ(Summary(ValidateSubjectAccessReview(named)), Want{"metadata: must be empty"});

  // A default self review has neither attributes nor subject, yet only the attributes are
  // reported, since its spec check asks for no subject.
  SelfSubjectAccessReview self;
  EXPECT_EQ(Summary(ValidateSelfSubjectAccessReview(self)), Want{kNeither});
}

TEST(SubjectAccessReviewTest, AttributesShowAsNoValueOrTheirFields) {
  SubjectAccessReview neither{{}, {}, {std::nullopt, std::nullopt, "u", {}, {}}, {}};
  ErrorList errs = ValidateSubjectAccessReview(neither);
  ASSERT_EQ(errs.size(), 1u);
  // An absent record is printed as a quoted null, whereas the literal in the next check stands
  // without outer quotes.
  EXPECT_EQ(errs[0].String(),
            "spec.resourceAttributes: Invalid value: \"null\": exactly one of nonResourceAttributes or "
            "resourceAttributes must be specified");
  SubjectAccessReview both{{}, {}, {ResourceAttributes{}, NonResourceAttributes{"/healthz", "get"}, "u", {}, {}}, {}};
  errs = ValidateSubjectAccessReview(both);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].String(),
            "spec.nonResourceAttributes: Invalid value: NonResourceAttributes{Path:\"/healthz\", Verb:\"get\"}: "
            "cannot be specified in combination with resourceAttributes");
}

TEST(LocalSubjectAccessReviewTest, NamespaceMustMatch) {
  LocalSubjectAccessReview r;
  r.ObjectMeta.Namespace = "ns";
  r.Spec.User = "u";
  // The attributes are present but their namespace is empty, which differs from "ns" and gives the
  // one error.
  r.Spec.ResourceAttributes = ResourceAttributes{};
  EXPECT_EQ(Summary(ValidateLocalSubjectAccessReview(r)),
            Want{"spec.resourceAttributes.namespace: must match metadata.namespace"});
  r.Spec.ResourceAttributes->Namespace = "ns";
  EXPECT_TRUE(ValidateLocalSubjectAccessReview(r).empty());
  r.ObjectMeta.Labels = {{"a", "b"}};
  EXPECT_EQ(Summary(ValidateLocalSubjectAccessReview(r)), Want{"metadata: must be empty except for namespace"});

  // No namespace is set here and none is reported, as the match is checked only for resource
  // attributes.
  LocalSubjectAccessReview non_resource;
  non_resource.Spec.User = "u";
  non_resource.Spec.NonResourceAttributes = NonResourceAttributes{"/healthz", "get"};
  EXPECT_EQ(Summary(ValidateLocalSubjectAccessReview(non_resource)),
            Want{"spec.nonResourceAttributes: disallowed on this kind of request"});
}

}  // namespace
}  // namespace unicorv::pkg::apis::authorization::validation
