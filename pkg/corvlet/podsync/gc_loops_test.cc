/*
 * Calls the container and image clean-up runs by hand with scripted results and compares the
 * events and log lines they leave. One loop object serves a whole sequence, because its `failed`
 * flag has to carry over from run to run. The scripted results are read through an index that
 * moves on with each run, so there must be no more runs than results.
 */
#include "pkg/corvlet/podsync/gc_loops.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet::podsync {
namespace {

using Recorder = testing::FakeRecorder;

TEST(CorvletGCLoops, ImageFailuresReportedFromTheSecondInARow) {
  auto rec = std::make_shared<Recorder>();
  // "no stats" is a first failure, the success resets the count, "a" is a first failure again, and
  // "b" is the second in a row, so only "b" becomes an event.
  std::vector<base::Status> results = {base::UnknownError("no stats"), base::OkStatus(), base::UnknownError("a"),
                                       base::UnknownError("b")};
  size_t i = 0;
  GCLoop images{.collect = [&] { return results[i++]; }, .recorder = rec};
  for (size_t k = 0; k < results.size(); ++k) images.RunImageGC();
  EXPECT_EQ(rec->events, std::vector<std::string>{"Warning ImageGCFailed b"});

  rec->events.clear();
  // A container failure needs no earlier one to become an event.
  GCLoop containers{.collect = [] { return base::UnknownError("runtime down"); }, .recorder = rec};
  containers.RunContainerGC();
  EXPECT_EQ(rec->events, std::vector<std::string>{"Warning ContainerGCFailed runtime down"});
  EXPECT_TRUE(containers.failed);
}

// What each run logs: errors at error level, and a success at verbosity 1
// only when it ends a run of failures (else at 4, not shown here).
TEST(CorvletGCLoops, LogLinesOfEachRun) {
  // At this level the success that ends a run of failures is shown and a success after another is
  // not, so the last of the four container runs adds no line.
  base::testing::ScopedVerbosity v1(1);
  struct Case {
    const char* what;
    bool image;
    std::vector<base::Status> results;
    std::vector<std::string> lines, events;
  } cases[] = {
      {"images: fail, fail, succeed, fail",
       true,
       {base::UnknownError("a"), base::UnknownError("b"), base::OkStatus(), base::UnknownError("c")},
       {"Image garbage collection failed once. Stats initialization may not have completed yet: a",
        "Image garbage collection failed multiple times in a row: b", "Image garbage collection succeeded",
        "Image garbage collection failed once. Stats initialization may not have completed yet: c"},
       {"Warning ImageGCFailed b"}},
      {"containers: fail, fail, succeed, succeed",
       false,
       {base::UnknownError("a"), base::UnknownError("b"), base::OkStatus(), base::OkStatus()},
       {"Container garbage collection failed: a", "Container garbage collection failed: b",
        "Container garbage collection succeeded"},
       {"Warning ContainerGCFailed a", "Warning ContainerGCFailed b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = std::make_shared<Recorder>();
    size_t i = 0;
    GCLoop loop{.collect = [&] { return c.results[i++]; }, .recorder = rec};
    // Made anew for each case, so lines of an earlier case do not count.
    base::testing::LogCapture log;
    for (size_t k = 0; k < c.results.size(); ++k) c.image ? loop.RunImageGC() : loop.RunContainerGC();
    // Only clean-up lines are compared, so other log output cannot fail the case.
    std::vector<std::string> gc_lines;
    for (const auto& l : log.Lines())
      if (l.find("garbage collection") != std::string::npos) gc_lines.push_back(l);
    EXPECT_EQ(gc_lines, c.lines);
    EXPECT_EQ(rec->events, c.events);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podsync
