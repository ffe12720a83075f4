/*
 * Runs the cgroup clean-up against a fake manager whose removals hang until the test lets them go,
 * which makes repeated passes meet a removal still in progress. Removals run on the runner's
 * threads and CPU reductions on the test's own, so the fake guards its records with a mutex and
 * signals progress through a condition variable. A second test checks the log line of a refused
 * reduction.
 */
#include "pkg/corvlet/podsync/cleanup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/strings/quote.h"
#include "base/testing/log_capture.h"

namespace unicorv::pkg::corvlet::podsync {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::unicorv::pkg::api::v1;

// Destroy blocks until released, so overlapping removals would show.
struct SlowPCM : cm::PodContainerManager {
  // The interface's methods are const, so what they change has to be mutable.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int destroys = 0, running = 0, max_running = 0;
  mutable std::vector<std::string> reduced;
  bool release = false;
  bool Exists(const v1::Pod&) const override { return true; }
  base::Status EnsureExists(const v1::Pod&) const override { return base::OkStatus(); }
  std::pair<cm::CgroupName, std::string> GetPodContainerName(const v1::Pod&) const override { return {}; }
  base::Status Destroy(const cm::CgroupName&) const override {
    std::unique_lock l(mu);
    ++destroys;
    // Keeps the peak: two removals at once would leave 2 here even after both have ended.
    max_running = std::max(max_running, ++running);
    // The same condition variable wakes the test, which waits for the first removal, and the
    // removals, which wait for `release`.
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    --running;
    return base::OkStatus();
  }
  base::Status ReduceCPULimits(const cm::CgroupName& n) const override {
    std::lock_guard l(mu);
    reduced.push_back(n);
    return base::OkStatus();
  }
  base::Result<std::map<std::string, cm::CgroupName>> GetAllPodsFromCgroups() const override {
    return std::map<std::string, cm::CgroupName>{};
  }
};

TEST(CorvletPodCgroupCleanup, OneRemovalPerPodAndVolumesFirst) {
  auto pcm = std::make_shared<SlowPCM>();
  std::map<std::string, cm::CgroupName> cgroups = {
      {"gone", "/corvpods/podgone"}, {"active", "/corvpods/podactive"}, {"mounted", "/corvpods/podmounted"}};
  auto volumes = [](const std::string& uid) { return uid == "mounted"; };
  {
    podworkers::KeyedRunner runner;
    // "gone" is asked for in each pass while its first removal still hangs, so the later requests
    // must start nothing. "mounted" is reduced in each pass, hence three entries.
    for (int pass = 0; pass < 3; ++pass)
      CleanupOrphanedPodCgroups(pcm, cgroups, {"active"}, volumes, false, runner);
    {
      std::unique_lock l(pcm->mu);
      ASSERT_TRUE(pcm->cv.wait_for(l, 30s, [&] { return pcm->destroys >= 1; })) << "waiting for the removal";
      EXPECT_EQ(pcm->destroys, 1) << "three passes, one removal while it runs";
      EXPECT_EQ(pcm->reduced, (std::vector<std::string>{"/corvpods/podmounted", "/corvpods/podmounted",
                                                        "/corvpods/podmounted"}));
      // Must be set before the block ends: the runner waits there for its threads, and a removal
      // still blocked would never return.
      pcm->release = true;
    }
    pcm->cv.notify_all();
  }  // the runner waits for its threads
  EXPECT_EQ(pcm->max_running, 1);
  podworkers::KeyedRunner runner;
  pcm->release = true;
  CleanupOrphanedPodCgroups(pcm, cgroups, {"active"}, volumes, true, runner);
}

// A UID as the cgroup names carry it may hold any byte: the log names the
// pod with escapes, so the line reads back as the UID it is.
TEST(CorvletPodCgroupCleanup, FailedReductionNamesThePodQuoted) {
  struct Refusing : SlowPCM {
    base::Status ReduceCPULimits(const cm::CgroupName&) const override { return base::Unavailable("busy"); }
  };
  auto pcm = std::make_shared<Refusing>();
  // Unescaped, the newline would split the log line and the quote would blur where the UID ends.
  const std::string uid = "a\"b\nc";
  base::testing::LogCapture logs;
  podworkers::KeyedRunner runner;
  CleanupOrphanedPodCgroups(pcm, {{uid, "/corvpods/podx"}}, {}, [](const std::string&) { return true; }, false,
                            runner);
  EXPECT_TRUE(logs.Has("Failed to reduce cpu time for pod " + base::strings::Quote(uid) +
                       " pending volume cleanup due to busy"))
      << testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podsync
