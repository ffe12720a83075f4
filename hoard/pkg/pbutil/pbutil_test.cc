/*
 * Checks that entries and varints survive a round trip, and that undecodable bytes give false or
 * end the process, depending on the helper.
 */
#include "hoard/pkg/pbutil/pbutil.h"

#include <gtest/gtest.h>

#include "hoard/pkg/pbutil/wire.h"
#include "hoard/raft/raftpb/raft.h"

namespace unicorv::hoard::pkg::pbutil {
namespace {

using raft::raftpb::Entry;

TEST(PbutilTest, MarshalRoundTripAndGarbage) {
  Entry e{.Term = 2, .Index = 7, .Data = "x"};
  Entry back;
  MustUnmarshal(&back, MustMarshal(e));
  EXPECT_EQ(back, e);

  Entry junk;
  // Both bytes have the continuation bit set, so the data ends inside a varint.
  EXPECT_FALSE(MaybeUnmarshal(&junk, "\xff\xff"));
  EXPECT_TRUE(MaybeUnmarshal(&junk, MustMarshal(e)));
  // The fatal line carries the decoder's own text.
  EXPECT_EXIT(
      {
        base::InitLogging();
        MustUnmarshal(&junk, "\xff\xff");
      },
      ::testing::ExitedWithCode(255), "unmarshal should never fail \\(unexpected EOF\\)");
}

TEST(WireTest, Varints) {
  // Covers the size steps: 127 takes one byte, 128 and 300 take two, ~0 takes all ten.
  for (uint64_t v : {0ULL, 1ULL, 127ULL, 128ULL, 300ULL, ~0ULL}) {
    std::string s;
    AppendVarint(&s, v);
    EXPECT_EQ(s.size(), VarintSize(v));
    WireReader r(s, "T");
    uint64_t got;
    ASSERT_TRUE(r.Varint(&got).ok());
    EXPECT_EQ(got, v);
    EXPECT_TRUE(r.done());
  }
}

}  // namespace
}  // namespace unicorv::hoard::pkg::pbutil
