#include <grpc/support/cpu.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The library reads the count as it loads, so the mask is set before the
// process starts: the test runs itself again pinned to one core.
TEST(GrpcCores, ReportInChild) {
  if (std::getenv("UNICORV_GRPC_CORES_CHILD") == nullptr) GTEST_SKIP() << "the case below runs this one";
  std::printf("cores=%u cpu=%u\n", gpr_cpu_num_cores(), gpr_cpu_current_cpu());
}

// Pinned to one core that is not the first, the library counts one core:
// its own current-CPU look-up (which refuses a CPU beyond the count) answers
// 0, where the machine's count would let it answer that core's number.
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
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string cmd = "UNICORV_GRPC_CORES_CHILD=1 '" + self + "' --gtest_filter=GrpcCores.ReportInChild";
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
  ASSERT_NE(child, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof(buf), child) != nullptr) out += buf;
  EXPECT_EQ(::pclose(child), 0) << out;
  EXPECT_NE(out.find("cores=1 cpu=0\n"), std::string::npos) << out;
}

}  // namespace
