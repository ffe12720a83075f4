/*
 * Checks the v1beta1 signing request against a scheme that holds its internal and v1beta1 kinds:
 * filling absent usages, converting there and back, and accepting field labels. That scheme is
 * built once and shared by the tests that need it. The parser and text form tests call their
 * functions directly, with no scheme.
 */
#include <gtest/gtest.h>

#include "pkg/apis/certificates/v1beta1/register.h"
#include "pkg/apis/extensions/testing/testing.h"

namespace unicorv::pkg::apis::certificates::v1beta1 {
namespace {

using extensions::testing::Canonical;
using extensions::testing::Defaulted;

// Built on the first call and never freed, so it outlives every test. The internal form goes in
// first; || skips the second registration if that fails, and any failure aborts rather than leave
// the tests a half-filled scheme.
machinery::runtime::Scheme& TestScheme() {
  static machinery::runtime::Scheme* s = [] {
    auto* scheme = new machinery::runtime::Scheme;
    if (!certificates::AddToScheme(scheme).ok() || !AddToScheme(scheme).ok()) std::abort();
    return scheme;
  }();
  return *s;
}

TEST(CertificatesDefaultsTest, OnlyAbsentUsagesGetTheDefault) {
  // Takes a pointer to any type, so the same do-nothing step serves the single request and the
  // list.
  auto none = [](auto*) {};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({})", R"({"spec":{"usages":["digital signature","key encipherment"]}})"},
      {R"({"spec":{"usages":[]}})", R"({"spec":{"usages":[]}})"},
      {R"({"spec":{"usages":["client auth"]}})", R"({"spec":{"usages":["client auth"]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Defaulted<CertificateSigningRequest>(TestScheme(), c.in, none),
              Canonical<CertificateSigningRequest>(c.want))
        << c.in;
  }
  // Items are defaulted one by one: the first keeps its own usage, the second, an empty object,
  // gets both defaults.
  EXPECT_EQ(Defaulted<CertificateSigningRequestList>(TestScheme(),
                                                     R"({"items":[{"spec":{"usages":["server auth"]}},{}]})", none),
            Canonical<CertificateSigningRequestList>(
                R"({"items":[{"spec":{"usages":["server auth"]}},
                    {"spec":{"usages":["digital signature","key encipherment"]}}]})"));
}

TEST(CertificatesConversionTest, RoundTripThroughTheInternalForm) {
  CertificateSigningRequest in;
  in.ObjectMeta.Name = "csr";
  in.Spec.Request.data = "pem";
  in.Spec.Usages = std::vector<KeyUsage>{"client auth"};
  in.Spec.Username = "u";
  in.Spec.Groups = {"g"};
  in.Spec.Extra = {{"k", {"a", "b"}}};
  auto internal = extensions::testing::Convert<certificates::CertificateSigningRequest>(TestScheme(), in);
  ASSERT_TRUE(internal.ok()) << internal.status().message();
  EXPECT_EQ(internal->Spec.Usages, (std::vector<KeyUsage>{"client auth"}));
  EXPECT_EQ(internal->Spec.Extra, in.Spec.Extra);
  auto back = extensions::testing::Convert<CertificateSigningRequest>(TestScheme(), *internal);
  ASSERT_TRUE(back.ok());
  // Compares every member, so the type metadata left empty in the input must come back empty too.
  EXPECT_EQ(*back, in);
}

TEST(CertificatesFieldLabelTest, OnlyTheName) {
  auto ok = TestScheme().ConvertFieldLabel("certificates.cvz.internal/v1beta1", "CertificateSigningRequest",
                                           "metadata.name", "x");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::pair<std::string, std::string>("metadata.name", "x")));
  auto bad = CertificateSigningRequestFieldLabel("metadata.namespace", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "field label not supported: metadata.namespace");
}

TEST(ParseCSRTest, RefusesWhatIsNotARequest) {
  const char* kWrongType = "PEM block type must be CERTIFICATE REQUEST";
  struct Case {
    const char* pem;
    const char* want;  // empty: any parser error other than the type message
  } cases[] = {
      {"no pem here", kWrongType},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", kWrongType},
      {"-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n", ""},
  };
  for (const auto& c : cases) {
    CertificateSigningRequest csr;
    csr.Spec.Request.data = c.pem;
    auto got = ParseCSR(csr);
    ASSERT_FALSE(got.ok()) << c.pem;
    // The third case has the right block type but a body that is no request. Its error text is not
    // pinned, only that it differs from the type message.
    if (*c.want) {
      EXPECT_EQ(got.status().message(), c.want);
    } else {
      EXPECT_NE(got.status().message(), kWrongType);
    }
  }
}

TEST(ExtraValueTest, TextForm) {
  // Values are joined by a space without quotes, so three values a, b and c would print the same;
  // the text cannot be split back.
  EXPECT_EQ(String(ExtraValue{"a", "b c"}), "[a b c]");
  EXPECT_EQ(String(ExtraValue{}), "[]");
}

}  // namespace
}  // namespace unicorv::pkg::apis::certificates::v1beta1
