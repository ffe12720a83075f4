#include "pkg/apis/extensions/validation/validation.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace unicorv::pkg::apis::extensions::validation {
namespace {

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
  ASSERT_GE(errs.size(), 3u);  // namespace, name, replicas: all at once
  EXPECT_EQ(errs.back().field, "spec.replicas");
}

TEST(ValidateDeploymentRollback, EveryErrorAtOnce) {
  DeploymentRollback r;
  r.Name = "web";
  EXPECT_TRUE(ValidateDeploymentRollback(r).empty());
  r.Name.clear();
  r.RollbackTo.Revision = -2;
  r.UpdatedAnnotations["bad key!"] = "v";
  auto errs = ValidateDeploymentRollback(r);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].field, "updatedAnnotations");
  EXPECT_EQ(Strings({errs[1]}), std::vector<std::string>{"name: name is required"});
  EXPECT_EQ(errs[2].field, "rollbackTo.revision");
}

}  // namespace
}  // namespace unicorv::pkg::apis::extensions::validation
