/*
 * Runs the merge and the coverage question together over a table of grants and requests, then
 * checks the exact merged lists for two inputs. The table concentrates on the borders: excluded
 * ends, touching ranges, a key at a range's end, and unbounded ranges.
 */
#include "hoard/auth/range_perm.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::auth {
namespace {

// The explicit length keeps the zero byte; from the bare literal the string would be empty, which
// means a single key.
const std::string kAll("\0", 1);

struct CoverCase {
  const char* name;
  std::vector<RangePerm> grants;
  std::string key, end;
  bool covered;
};

class CoverTest : public ::testing::TestWithParam<CoverCase> {};

TEST_P(CoverTest, MergedListAnswers) {
  const auto& c = GetParam();
  EXPECT_EQ(CoveredBy(MergeRangePerms(c.grants), c.key, c.end), c.covered);
}

// For open_vs_bounded_grant, the request from "k" on is refused by [a, zzz), as an unbounded end
// ranks after any bounded one. The closing lambda turns each case's name into the test name, so
// names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoverTest,
    ::testing::Values(
        CoverCase{"overlap_joined", {{"a", "c"}, {"b", "d"}}, "b", "d", true},
        CoverCase{"overlap_end_excluded", {{"a", "c"}, {"b", "d"}}, "d", "", false},
        CoverCase{"touching_key_separate_key", {{"a", "b"}, {"b", ""}}, "b", "", true},
        CoverCase{"touching_key_separate_range", {{"a", "b"}, {"b", ""}}, "a", "b", true},
        CoverCase{"touching_key_not_joined", {{"a", "b"}, {"b", ""}}, "a", "c", false},
        CoverCase{"run_then_key", {{"a", "c"}, {"b", "d"}, {"d", ""}}, "b", "d", true},
        CoverCase{"run_then_key_key", {{"a", "c"}, {"b", "d"}, {"d", ""}}, "d", "", true},
        CoverCase{"touching_ranges_join", {{"a", "b"}, {"b", "c"}}, "a", "c", true},
        CoverCase{"gap_not_joined", {{"a", "b"}, {"c", "d"}}, "a", "d", false},
        CoverCase{"range_key_inside", {{"a", "c"}}, "b", "", true},
        CoverCase{"range_first_key", {{"a", "c"}}, "a", "", true},
        CoverCase{"range_end_key", {{"a", "c"}}, "c", "", false},
        CoverCase{"single_only_itself", {{"a", ""}}, "a", "", true},
        CoverCase{"single_not_range", {{"a", ""}}, "a", "b", false},
        CoverCase{"open_asks_open_before", {{"j", kAll}}, "k", kAll, true},
        CoverCase{"open_asks_open_after", {{"l", kAll}}, "k", kAll, false},
        CoverCase{"open_vs_bounded_grant", {{"a", "zzz"}}, "k", kAll, false},
        CoverCase{"open_covers_key", {{"k", kAll}}, "zzzz", "", true},
        CoverCase{"open_covers_range", {{"k", kAll}}, "k", "\xff\xff", true},
        CoverCase{"open_not_before", {{"k", kAll}}, "j", "", false},
        CoverCase{"range_then_open_join", {{"a", "k"}, {"k", kAll}}, "b", kAll, true},
        CoverCase{"nothing", {}, "a", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeRangePermsTest, DropsContainedAndKeepsKeyAtRangeEnd) {
  // [a, d) absorbs its duplicate, "b" and [b, c). "d" touches its end but stays apart, and "x"
  // lies beyond.
  auto m = MergeRangePerms({{"b", "c"}, {"a", "d"}, {"b", ""}, {"a", "d"}, {"d", ""}, {"x", ""}});
  EXPECT_EQ(m, (std::vector<RangePerm>{{"a", "d"}, {"d", ""}, {"x", ""}}));
}

TEST(MergeRangePermsTest, ThreeRangesBecomeOne) {
  // Sorted, this is [a, c), [c, f), [e, g): c touches c, and f passes e.
  auto m = MergeRangePerms({{"e", "g"}, {"a", "c"}, {"c", "f"}});
  EXPECT_EQ(m, (std::vector<RangePerm>{{"a", "g"}}));
}

}  // namespace
}  // namespace unicorv::hoard::auth
