/*
 * Runs the taint changes against an in-memory node client and checks which reads and patches they
 * cause. One test covers when a patch is sent and what it holds, the other the order of reads
 * across conflicts, with a fake clock stepped from the test thread. The fake records patches but
 * does not apply them, so its node stays as the test set it.
 */
#include "pkg/controller/taints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::controller {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;

class FakeNodes final : public NodeClient {
 public:
  std::pair<v1::Node, Error> Get(const std::string&, const std::string& rv) override {
    base::MutexLock l(mu);
    reads.push_back(rv);
    return {node, {}};
  }
  Error Patch(const std::string&, const std::string& patch) override {
    base::MutexLock l(mu);
    patches.push_back(patch);
    // The patch is recorded before this check, so refused attempts count in `patches` too.
    if (conflicts > 0) {
      --conflicts;
      return Error(apierrors::NewConflict({"", "nodes"}, "n1", Error(base::Internal("changed"))));
    }
    return {};
  }
  base::Mutex mu;
  v1::Node node GUARDED_BY(mu);
  std::vector<std::string> reads GUARDED_BY(mu);
  std::vector<std::string> patches GUARDED_BY(mu);
  int conflicts GUARDED_BY(mu) = 0;
};

v1::Taint T(std::string key, std::string value, std::string effect) {
  v1::Taint t;
  t.Key = std::move(key);
  t.Value = std::move(value);
  t.Effect = std::move(effect);
  return t;
}

TEST(Taints, PatchOnlyWhatChanged) {
  FakeNodes c;
  {
    base::MutexLock l(c.mu);
    c.node.ObjectMeta.Name = "n1";
    c.node.ObjectMeta.Labels = {{"zone", "a"}};
    c.node.Spec.Taints = {T("dedicated", "db", "NoSchedule")};
  }
  // The lock is taken in short blocks around the calls because Get and Patch lock the same mutex.
  EXPECT_FALSE(AddOrUpdateTaintOnNode(c, "n1", T("dedicated", "db", "NoSchedule")));
  {
    base::MutexLock l(c.mu);
    EXPECT_TRUE(c.patches.empty());  // an equal taint is there
  }
  EXPECT_FALSE(AddOrUpdateTaintOnNode(c, "n1", T("dedicated", "web", "NoSchedule")));
  {
    base::MutexLock l(c.mu);
    ASSERT_EQ(c.patches.size(), 1u);
    EXPECT_NE(c.patches[0].find("\"web\""), std::string::npos) << c.patches[0];
    EXPECT_EQ(c.patches[0].find("zone"), std::string::npos) << c.patches[0];  // only the taints
    // Forgets the reads of the two adds, so the check at the end sees only those of the removal.
    c.reads.clear();
  }
  // The node as last seen lacks the taint: no request at all.
  v1::Node known;
  EXPECT_FALSE(RemoveTaintOffNode(c, "n1", T("dedicated", "", "NoSchedule"), &known));
  base::MutexLock l(c.mu);
  EXPECT_TRUE(c.reads.empty());
}

TEST(Taints, ConflictsRetriedFromStorage) {
  FakeNodes c;
  {
    base::MutexLock l(c.mu);
    c.node.Spec.Taints = {T("k", "v", "NoExecute")};
    c.conflicts = 2;
  }
  base::clock::FakeClock clock;
  std::atomic<bool> done{false};
  Error err;
  // The removal waits on the fake clock between attempts, so it needs a thread of its own while
  // this one moves the time.
  std::thread t([&] {
    err = RemoveTaintOffNode(c, "n1", T("k", "", "NoExecute"), nullptr, clock);
    done = true;
  });
  while (!done) {
    // Time moves only while someone waits on the clock. With a first wait of 100 to 200 ms, steps
    // of 10 ms end it after about 10 to 20 rounds.
    if (clock.Waiters() > 0) {
      clock.Step(10ms);
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  EXPECT_FALSE(err) << err.Text();
  base::MutexLock l(c.mu);
  // Two conflicts make three attempts: the first reads with "0", the two retries with "", and the
  // third patch succeeds.
  EXPECT_EQ(c.reads, (std::vector<std::string>{"0", "", ""}));
  EXPECT_EQ(c.patches.size(), 3u);
}

}  // namespace
}  // namespace unicorv::pkg::controller
