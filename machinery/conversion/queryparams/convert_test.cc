/*
 * Checks Convert and Encode on a record declared here, and FormatValueFloat on a table of numbers.
 * Opts mixes kinds of members, several of them once with and once without omitempty. The test
 * compares the whole resulting map, so a key that should be missing is checked as well as those
 * that should be there.
 */
#include "machinery/conversion/queryparams/convert.h"

#include <gtest/gtest.h>

#include "machinery/testing/records/records.h"

namespace unicorv::machinery::conversion::queryparams {
namespace {

using testing::records::Stamp;
using testing::records::TypeHeader;

struct Inner {
  std::string Zone;
  int32_t Replicas = 0;
  bool operator==(const Inner&) const = default;
};
struct Opts {
  TypeHeader TypeMeta;
  std::string Skipped;
  std::string NoName;
  int64_t Zero = 0;
  int64_t ZeroOmit = 0;
  std::optional<int64_t> Timeout;
  std::optional<int64_t> TimeoutOmit;
  std::optional<int64_t> Absent;
  std::optional<int64_t> AbsentOmit;
  std::vector<std::string> Names;
  Inner Nested;
  Stamp Since;
  Stamp SinceOmit;
  std::map<std::string, std::string> Ignored;
  double Ratio = 0;
  std::string Nil;
  bool operator==(const Opts&) const = default;
};
UNICORV_DECLARE_RECORD(Inner);
UNICORV_DECLARE_RECORD(Opts);
UNICORV_RECORD(Inner, UNICORV_FIELD(Zone, "zone"), UNICORV_FIELD(Replicas, "replicas,omitempty"))
UNICORV_RECORD(Opts, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Skipped, "-"), UNICORV_FIELD(NoName, ""),
               UNICORV_FIELD(Zero, "zero"), UNICORV_FIELD(ZeroOmit, "zeroOmit,omitempty"),
               UNICORV_FIELD(Timeout, "timeout"), UNICORV_FIELD(TimeoutOmit, "timeoutOmit,omitempty"),
               UNICORV_FIELD(Absent, "absent"), UNICORV_FIELD(AbsentOmit, "absentOmit,omitempty"),
               UNICORV_FIELD(Names, "names,omitempty"), UNICORV_FIELD(Nested, "nested"),
               UNICORV_FIELD(Since, "since"), UNICORV_FIELD(SinceOmit, "sinceOmit,omitempty"),
               UNICORV_FIELD(Ignored, "ignored"), UNICORV_FIELD(Ratio, "ratio"), UNICORV_FIELD(Nil, "nil"))

TEST(QueryParams, Convert) {
  Opts o;
  o.TypeMeta = {"Opts", "v1"};
  o.Skipped = o.NoName = "x";
  o.Timeout = 30;
  // Present but zero: the optional is unwrapped before the omitempty test, so timeoutOmit is
  // missing from the result, while the unset Absent, without omitempty, gives an empty value.
  o.TimeoutOmit = 0;
  // The omitempty rule applies to each element, so the empty one is dropped and names keeps "a"
  // and "b".
  o.Names = {"a", "", "b"};
  o.Nested.Zone = "z1";
  o.Since.seconds = 1766300000;
  o.Ignored = {{"k", "v"}};
  o.Ratio = 1e6;
  o.Nil = "<nil>";
  auto v = Convert(o);
  ASSERT_TRUE(v.ok());
  Values want = {{"zero", {"0"}},       {"timeout", {"30"}}, {"absent", {""}},
                 {"names", {"a", "b"}}, {"zone", {"z1"}},    {"since", {"2025-12-21T06:53:20Z"}},
                 {"ratio", {"1e+06"}},  {"nil", {""}}};
  EXPECT_EQ(*v, want);
  // The type is no record, yet this succeeds because Convert returns on a null pointer before it
  // looks at the kind.
  EXPECT_EQ(Convert(reflect::TypeOf<std::vector<int>>(), nullptr)->size(), 0u);
  std::vector<std::string> list;
  EXPECT_EQ(Convert(reflect::TypeOf<std::vector<std::string>>(), &list).status().message(),
            "expecting a pointer to a struct");
  EXPECT_EQ(Encode({{"a b", {"1&2", "x"}}, {"c", {"é"}}}), "a+b=1%262&a+b=x&c=%C3%A9");
}

// The cases lie on both sides of the change of form: 123456 (exponent 5) and 0.0001 (exponent -4)
// stay fixed, 1234567 (6) and 0.00001 (-5) do not.
TEST(QueryParams, FloatText) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {123456, "123456"}, {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
               {0.00001, "1e-05"}, {-2.5e-10, "-2.5e-10"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValueFloat(c.v, false), c.text);
}

}  // namespace
}  // namespace unicorv::machinery::conversion::queryparams
