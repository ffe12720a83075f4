#include "pkg/corvlet/podsync/gc_loops.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet::podsync {
namespace {

using Recorder = testing::FakeRecorder;

TEST(CorvletGCLoops, ImageFailuresReportedFromTheSecondInARow) {
  auto rec = std::make_shared<Recorder>();
  std::vector<base::Status> results = {base::UnknownError("no stats"), base::OkStatus(), base::UnknownError("a"),
                                       base::UnknownError("b")};
  size_t i = 0;
  GCLoop images{.collect = [&] { return results[i++]; }, .recorder = rec};
  for (size_t k = 0; k < results.size(); ++k) images.RunImageGC();
  EXPECT_EQ(rec->events, std::vector<std::string>{"Warning ImageGCFailed b"});

  rec->events.clear();
  GCLoop containers{.collect = [] { return base::UnknownError("runtime down"); }, .recorder = rec};
  containers.RunContainerGC();
  EXPECT_EQ(rec->events, std::vector<std::string>{"Warning ContainerGCFailed runtime down"});
  EXPECT_TRUE(containers.failed);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podsync
