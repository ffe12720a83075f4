// Checks of single values shared by several kinds: special addresses, port
// numbers or names, pull policies, seccomp profiles and sysctl names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/annotations.h"
#include "pkg/api/validation/containers.h"
#include "pkg/api/validation/endpoints.h"
#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using machinery::util::intstr::IntOrString;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Texts;

TEST(NonSpecialIP, Table) {
  const Path p = field::NewPath("ip");
  struct Case {
    const char* ip;
    const char* detail;  // nullptr: accepted
  };
  const char* kUnspec = "may not be unspecified (0.0.0.0)";
  const char* kLoop = "may not be in the loopback range (127.0.0.0/8)";
  const char* kLL = "may not be in the link-local range (169.254.0.0/16)";
  const char* kLLM = "may not be in the link-local multicast range (224.0.0.0/24)";
  std::vector<Case> cases = {
      {"0.0.0.0", kUnspec},      {"::", kUnspec},         {"127.1.2.3", kLoop},     {"::1", kLoop},
      {"::ffff:127.0.0.1", kLoop}, {"::2", nullptr},      {"169.254.1.1", kLL},     {"fe80::1", kLL},
      {"febf::1", kLL},          {"fec0::1", nullptr},    {"224.0.0.251", kLLM},    {"ff02::fb", kLLM},
      {"ff12::1", kLLM},         {"224.0.1.1", nullptr},  {"ff05::1", nullptr},     {"10.0.0.1", nullptr},
      {"255.255.255.255", nullptr}, {"10.0.0.300", "must be a valid IP address"},
      // Only the IPv4-mapped form is judged as IPv4; the older IPv4-compatible
      // form is an IPv6 address like any other.
      {"::ffff:0.0.0.0", kUnspec}, {"::ffff:169.254.1.1", kLL}, {"::ffff:224.0.0.251", kLLM},
      {"::127.0.0.1", nullptr},    {"::169.254.1.1", nullptr},  {"::0.0.0.1", kLoop},
  };
  for (const Case& c : cases) {
    // Stays empty for an accepted address, so the comparison then demands no errors.
    std::vector<std::string> want;
    if (c.detail) want.push_back("ip: Invalid value: \"" + std::string(c.ip) + "\": " + c.detail);
    EXPECT_THAT(Texts(validateNonSpecialIP(c.ip, p)), ElementsAreArray(want)) << c.ip;
  }
}

TEST(PortNumOrName, NumbersAndNames) {
  const Path p = field::NewPath("port");
  EXPECT_THAT(ValidatePortNumOrName(IntOrString::FromInt(80), p), IsEmpty());
  EXPECT_THAT(ValidatePortNumOrName(IntOrString::FromString("http"), p), IsEmpty());
  // One above the highest port, 65535.
  EXPECT_THAT(Texts(ValidatePortNumOrName(IntOrString::FromInt(65536), p)),
              ElementsAre("port: Invalid value: 65536: must be between 1 and 65535, inclusive"));
  // Digits as a string are a name, and a name needs a letter.
  EXPECT_THAT(Texts(ValidatePortNumOrName(IntOrString::FromString("80"), p)),
              ElementsAre("port: Invalid value: \"80\": must contain at least one letter or number (a-z, 0-9)"));
  IntOrString odd;
  // A value that is neither the integer nor the string type. It must come back as an internal
  // error in the list, with the number printed, instead of being treated as one of the two.
  odd.type = static_cast<machinery::util::intstr::Type>(7);
  EXPECT_THAT(Texts(ValidatePortNumOrName(odd, p)), ElementsAre("port: Internal error: unknown type: 7"));
}

TEST(PullPolicy, KnownEmptyAndOther) {
  const Path p = field::NewPath("imagePullPolicy");
  EXPECT_THAT(validatePullPolicy("IfNotPresent", p), IsEmpty());
  EXPECT_THAT(Texts(validatePullPolicy("", p)), ElementsAre("imagePullPolicy: Required value"));
  // Matching is case-sensitive, so "always" is not "Always". The empty policy above is Required
  // rather than Unsupported, and the supported values are listed in sorted order.
  EXPECT_THAT(Texts(validatePullPolicy("always", p)),
              ElementsAre("imagePullPolicy: Unsupported value: \"always\": supported values: Always, IfNotPresent, "
                          "Never"));
}

TEST(Seccomp, Profiles) {
  const Path p = field::NewPath("a");
  // "localhost/" passes because what follows the prefix is an empty relative path, which the path
  // rules accept.
  for (const char* ok : {"docker/default", "unconfined", "localhost/profile.json", "localhost/"}) {
    EXPECT_THAT(ValidateSeccompProfile(ok, p), IsEmpty()) << ok;
  }
  // The "localhost/" prefix is cut off before the path is checked, so "localhost//abs" is judged,
  // and reported, as "/abs". The same cut turns "localhost/../x" into "../x".
  EXPECT_THAT(Texts(ValidateSeccompProfile("localhost//abs", p)),
              ElementsAre("a: Invalid value: \"/abs\": must be a relative path"));
  EXPECT_THAT(Texts(ValidateSeccompProfile("localhost/../x", p)),
              ElementsAre("a: Invalid value: \"../x\": must not contain '..'"));
  EXPECT_THAT(Texts(ValidateSeccompProfile("", p)), ElementsAre("a: Invalid value: \"\": must be a valid seccomp profile"));
}

TEST(Sysctls, NameLengthBoundary) {
  // With the "a." put in front, 251 letters give 2 + 251 = 253 characters, the longest name
  // accepted; one more letter makes 254 and fails. Every character used is legal, so only the
  // length can decide these two results, while "A.b" fails on its upper-case letter.
  std::string name(251, 'a');
  name = "a." + name;  // 253 characters
  EXPECT_TRUE(IsValidSysctlName(name));
  EXPECT_FALSE(IsValidSysctlName(name + "a"));
  EXPECT_FALSE(IsValidSysctlName("A.b"));
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
