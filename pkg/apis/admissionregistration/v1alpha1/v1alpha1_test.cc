/*
 * Checks v1alpha1 defaulting and the protobuf form of a hook rule. The defaulting cases apply the
 * registered functions to JSON input through a scheme shared by the tests, and compare the result
 * with the expected object in canonical form. The protobuf case fixes the exact bytes and then
 * reads them back.
 */
#include <gtest/gtest.h>

#include "machinery/reflect/proto.h"
#include "pkg/apis/admissionregistration/types.h"

#include "pkg/apis/admissionregistration/v1alpha1/register.h"
#include "pkg/apis/extensions/testing/testing.h"

namespace unicorv::pkg::apis::admissionregistration::v1alpha1 {
namespace {

using extensions::testing::Canonical;
using extensions::testing::Defaulted;

// Built once and kept for the life of the process. It aborts on failure because a gtest ASSERT
// needs a function returning void, and this one returns a reference.
machinery::runtime::Scheme& TestScheme() {
  static machinery::runtime::Scheme* s = [] {
    auto* scheme = new machinery::runtime::Scheme;
    if (!AddToScheme(scheme).ok()) std::abort();
    return scheme;
  }();
  return *s;
}

TEST(AdmissionRegistrationDefaultsTest, AbsentFailurePoliciesBecomeIgnore) {
  // Does nothing to the object; the generic pointer parameter lets one lambda serve all the kinds
  // tested below.
  auto none = [](auto*) {};
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } hooks[] = {
      {"empty", R"({})", R"({})"},
      {"absent, Fail, absent",
       R"({"externalAdmissionHooks":[{"name":"a"},{"name":"b","failurePolicy":"Fail"},{"name":"c"}]})",
       R"({"externalAdmissionHooks":[{"name":"a","failurePolicy":"Ignore"},{"name":"b","failurePolicy":"Fail"},
           {"name":"c","failurePolicy":"Ignore"}]})"},
  };
  for (const auto& c : hooks) {
    EXPECT_EQ(Defaulted<ExternalAdmissionHookConfiguration>(TestScheme(), c.in, none),
              Canonical<ExternalAdmissionHookConfiguration>(c.want))
        << c.name;
  }
  // The first initializer has a policy that is present but empty, and it must stay empty; only the
  // second, which has none, becomes "Ignore".
  EXPECT_EQ(Defaulted<InitializerConfiguration>(
                TestScheme(), R"({"initializers":[{"name":"a","failurePolicy":""},{"name":"b"}]})", none),
            Canonical<InitializerConfiguration>(
                R"({"initializers":[{"name":"a","failurePolicy":""},{"name":"b","failurePolicy":"Ignore"}]})"));
  // Two items with one initializer each show that defaulting goes through the whole list and not
  // just its first item.
  EXPECT_EQ(Defaulted<InitializerConfigurationList>(
                TestScheme(), R"({"items":[{"initializers":[{"name":"a"}]},{"initializers":[{"name":"b"}]}]})",
                none),
            Canonical<InitializerConfigurationList>(
                R"({"items":[{"initializers":[{"name":"a","failurePolicy":"Ignore"}]},
                    {"initializers":[{"name":"b","failurePolicy":"Ignore"}]}]})"));
  EXPECT_EQ(Defaulted<ExternalAdmissionHookConfigurationList>(
                TestScheme(), R"({"items":[{"externalAdmissionHooks":[{"name":"a"}]}]})", none),
            Canonical<ExternalAdmissionHookConfigurationList>(
                R"({"items":[{"externalAdmissionHooks":[{"name":"a","failurePolicy":"Ignore"}]}]})"));
}

// A hook's rule keeps its groups, versions and resources in the protobuf
// form the store keeps it in: the inline rule is its field 2.
TEST(AdmissionRegistrationProtobufTest, ARuleKeepsWhatItCovers) {
  RuleWithOperations in;
  in.Operations = {"CREATE"};
  // The empty group is a real entry and must survive encoding, so it appears in the bytes as a
  // field of length zero.
  in.Rule = {.APIGroups = {""}, .APIVersions = {"v1"}, .Resources = {"configmaps"}};
  const auto* t = machinery::reflect::TypeOf<RuleWithOperations>();
  std::string wire;
  machinery::reflect::EncodeProto(t, &in, &wire);
  // The length 28 is given because the data holds a zero byte, at which a plain C string would
  // end. The literals are split since a hex escape takes in every hex digit that follows: without
  // the break, the C of CREATE would join the escape before it.
  EXPECT_EQ(wire, std::string("\x0a\x06" "CREATE" "\x12\x12" "\x0a\x00" "\x12\x02" "v1" "\x1a\x0a" "configmaps", 28));
  RuleWithOperations out;
  ASSERT_TRUE(machinery::reflect::DecodeProto(wire, t, &out).ok());
  EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace unicorv::pkg::apis::admissionregistration::v1alpha1
