#include <grpc/support/cpu.h>
#include <gtest/gtest.h>
#include <sched.h>

namespace {

// Pinned to one core that is not the first, the library's own code (its
// current-CPU look-up, which refuses a CPU beyond the count it is given)
// sees a count of one: the library asks the program, not the machine.
TEST(GrpcCores, TheLibraryCountsTheAffinityMasksCores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) last = c;
  }
  if (last < 1) GTEST_SKIP() << "needs a core other than the first in the affinity mask";
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(gpr_cpu_num_cores(), 1u);
  // Running on core `last` of a one-core count, the library answers 0.
  EXPECT_EQ(gpr_cpu_current_cpu(), 0u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
}

}  // namespace
