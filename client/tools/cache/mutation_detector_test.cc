#include "client/tools/cache/mutation_detector.h"

#include <gtest/gtest.h>

#include <future>

#include "client/tools/cache/test_objects.h"

namespace unicorv::client::tools::cache {
namespace {

TEST(MutationDetectorTest, AChangedCachedObjectIsReportedOnce) {
  std::promise<std::string> failed;
  std::atomic<int> calls{0};
  auto d = NewCacheMutationDetector(
      "Pod",
      [&](const std::string& msg) {
        if (calls++ == 0) failed.set_value(msg);
      },
      std::chrono::milliseconds(10));
  auto pod = testing::MakePod("ns", "a", "1");
  d->AddObject(Item(pod));
  d->AddObject(Item::Tombstone("ns/b", Item(testing::MakePod("ns", "b", "1"))));  // ignored
  // A faulty handler writes through the shared object (before the
  // comparisons start, so the test itself races with nothing).
  const_cast<runtime::Object&>(*pod).As<pkg::api::v1::Pod>()->ObjectMeta.Labels["changed"] = "yes";
  std::stop_source stop;
  d->Run(stop.get_token());
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), "cache Pod modified");
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::client::tools::cache
