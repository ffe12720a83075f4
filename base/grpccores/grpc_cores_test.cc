#include <grpc/support/cpu.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The library reads the count as it loads, so the mask is set before the
// process starts: the test runs itself again pinned to one core.
TEST(GrpcCores, ReportInChild) {
  if (std::getenv("UNICORV_GRPC_CORES_CHILD") == nullptr) GTEST_SKIP() << "the case below runs this one";
  std::printf("cores=%u cpu=%u\n", gpr_cpu_num_cores(), gpr_cpu_current_cpu());
}

// The count the library sees, from a child started with `mask`.
std::string ChildCount(const cpu_set_t& mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string cmd = "UNICORV_GRPC_CORES_CHILD=1 '" + self + "' --gtest_filter=GrpcCores.ReportInChild";
  EXPECT_EQ(sched_setaffinity(0, sizeof(mask), &mask), 0);
  FILE* child = ::popen(cmd.c_str(), "r");
  EXPECT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
  if (child == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof(buf), child) != nullptr) out += buf;
  EXPECT_EQ(::pclose(child), 0) << out;
  return out;
}

// Pinned to one core that is not the first, the library counts one core:
// its own current-CPU look-up (which refuses a CPU beyond the count) answers
// 0, where the machine's count would let it answer that core's number.
// With the first five or more cores, it counts four: the reserve its pools
// keep idle is bounded however many cores the process may use.
TEST(GrpcCores, TheLibraryCountsTheAffinityMasksCoresUpToFour) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  if (cores.size() < 2 || cores.back() < 1) GTEST_SKIP() << "needs two cores in the affinity mask";
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cores.back(), &one);
  EXPECT_NE(ChildCount(one).find("cores=1 cpu=0\n"), std::string::npos) << ChildCount(one);
  if (cores.size() < 5) GTEST_SKIP() << "needs five cores in the affinity mask for the bound";
  cpu_set_t five;
  CPU_ZERO(&five);
  for (size_t i = 0; i < 5; ++i) CPU_SET(cores[i], &five);
  const std::string out = ChildCount(five);
  EXPECT_NE(out.find("cores=4 "), std::string::npos) << out;
}

}  // namespace
