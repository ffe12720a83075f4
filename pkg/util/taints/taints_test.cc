/*
 * Runs the parser over a table of good and bad texts, then takes one flag value through a series
 * of Set calls. The second test depends on its order: the list checked after a failing Set is the
 * one left by the last successful Set.
 */
#include "pkg/util/taints/taints.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::util::taints {
namespace {

TEST(ParseTaintTest, Forms) {
  // The wanted message shows which check refused the text: a bad "=" split or key ends it after
  // the text, a bad ":" split or value adds a comma and the value's errors, which may be none, and
  // an unknown effect is reported as unsupported.
  struct Case {
    std::string text;
    std::string want;  // "key|value|effect", or the error message
  } cases[] = {
      {"dedicated=gpu:NoSchedule", "dedicated|gpu|NoSchedule"},
      {"zone/key=:NoExecute", "zone/key||NoExecute"},
      {"key=value", "invalid taint spec: key=value, "},
      {"key=value:NoSchedule:x", "invalid taint spec: key=value:NoSchedule:x, "},
      {"key=value:Never", "invalid taint spec: key=value:Never, unsupported taint effect"},
      {"=value:NoSchedule", "invalid taint spec: =value:NoSchedule"},
      {"key=", "invalid taint spec: key="},
      {"key:NoSchedule", "invalid taint spec: key:NoSchedule"},
      {"a=b=c:NoSchedule", "invalid taint spec: a=b=c:NoSchedule"},
      {"", "invalid taint spec: "},
      {"k=" + std::string(64, 'v') + ":NoSchedule",
       "invalid taint spec: k=" + std::string(64, 'v') + ":NoSchedule, must be no more than 63 characters"},
  };
  for (const Case& c : cases) {
    auto t = ParseTaint(c.text);
    // One string stands for either outcome, so a case that parses when it should fail shows up as
    // a mismatch.
    std::string got = t.ok() ? t->Key + "|" + t->Value + "|" + t->Effect : t.status().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(TaintsVarTest, SetReplacesOnlyWhenEveryPieceParses) {
  std::vector<api::Taint> list;
  TaintsVar v(&list);
  EXPECT_EQ(v.String(), "<nil>");
  ASSERT_TRUE(v.Set("a=b:NoSchedule,c=d:NoExecute").ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(v.String(), "a=b:NoSchedule,c=d:NoExecute");
  ASSERT_TRUE(v.Set("x=y:NoSchedule").ok());
  EXPECT_EQ(v.String(), "x=y:NoSchedule") << "replaced, not extended";

  EXPECT_EQ(v.Set("a=b:NoSchedule, c=d:NoExecute").message(), "invalid taint spec:  c=d:NoExecute")
      << "pieces are not trimmed";
  EXPECT_EQ(v.String(), "x=y:NoSchedule") << "a failed Set leaves the list alone";
  EXPECT_EQ(v.Set("").message(), "invalid taint spec: ");
  EXPECT_EQ(TaintsVar::Type(), "[]api.Taint");
}

}  // namespace
}  // namespace unicorv::pkg::util::taints
