/*
 * Checks whitelisting, conflicts and merging on short lists built by a helper, plus the map's rule
 * for duplicates. The cases separate the two parts of a match: finding an entry with the same key
 * and effect, and then comparing the whole toleration.
 */
#include "pkg/util/tolerations/tolerations.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::util::tolerations {
namespace {

// Key and effect decide which entries meet; the arguments with defaults matter only for equality.
api::Toleration T(std::string key, std::string effect, std::string value = "",
                  std::optional<int64_t> secs = std::nullopt, std::string op = "Equal") {
  api::Toleration t;
  t.Key = std::move(key);
  t.Operator = std::move(op);
  t.Value = std::move(value);
  t.Effect = std::move(effect);
  t.TolerationSeconds = secs;
  return t;
}

TEST(TolerationsTest, Whitelist) {
  EXPECT_TRUE(VerifyAgainstWhitelist({T("k", "NoSchedule")}, {})) << "an empty whitelist allows everything";
  EXPECT_TRUE(VerifyAgainstWhitelist({T("k", "NoExecute", "", 30)}, {T("k", "NoExecute", "", 30)}));
  EXPECT_FALSE(VerifyAgainstWhitelist({T("k", "NoExecute", "", 60)}, {T("k", "NoExecute", "", 30)}));
  // A toleration without seconds is not equal to one with 30, so it is refused.
  EXPECT_FALSE(VerifyAgainstWhitelist({T("k", "NoExecute")}, {T("k", "NoExecute", "", 30)}));
  EXPECT_FALSE(VerifyAgainstWhitelist({T("other", "NoExecute")}, {T("k", "NoExecute")}));
}

TEST(TolerationsTest, Conflict) {
  // Each entry of the second list shares just the key or just the effect, so none meets the first
  // list's entry.
  EXPECT_FALSE(IsConflict({T("a", "NoSchedule")}, {T("b", "NoSchedule"), T("a", "NoExecute")}));
  EXPECT_TRUE(IsConflict({T("a", "NoSchedule")}, {T("a", "NoSchedule", "", std::nullopt, "Exists")}));
  EXPECT_FALSE(IsConflict({T("a", "NoSchedule")}, {T("a", "NoSchedule")}));
}

TEST(TolerationsTest, MergeKeepsTheSecondListsEntriesFirst) {
  auto merged = MergeTolerations({T("k1", "NoSchedule", "v1"), T("k2", "NoExecute")},
                                 {T("k1", "NoSchedule", "other"), T("k1", "NoSchedule", "other")});
  // Two from the second list plus k2; the first list's k1 is dropped although its value differs.
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].Value, "other");
  EXPECT_EQ(merged[1].Value, "other") << "the second list's duplicates stay";
  EXPECT_EQ(merged[2].Key, "k2");
  // The last of the first list's duplicates wins.
  auto m = ConvertTolerationToAMap({T("k", "NoSchedule", "a"), T("k", "NoSchedule", "b")});
  EXPECT_EQ(m.at({"k", "NoSchedule"}).Value, "b");
}

}  // namespace
}  // namespace unicorv::pkg::util::tolerations
