#include "hoard/compactor/compactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hoard/compactor/fake_clock_for_test.h"
#include "base/stop.h"
#include "base/testing/log_capture.h"
#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::compactor {
namespace {

using namespace std::chrono_literals;

class Fixture : public RevGetter, public Compactable {
 public:
  int64_t Rev() override { return ++rev; }
  base::Status Compact(std::stop_token, const CompactionRequest& req) override {
    asked.push_back(req.revision);
    return next;
  }
  int64_t rev = 0;  // each sample reads the next revision: 1, 2, 3 ...
  std::vector<int64_t> asked;
  base::Status next;
};

TEST(PeriodicTest, CompactsAtTheRevisionOfOnePeriodAgo) {
  FakeClock clock;
  Fixture f;
  auto p = Periodic::New(1, &f, &f, &clock);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->Start().ok());
  for (int i = 0; i < 11; ++i) clock.Tick();
  EXPECT_TRUE(f.asked.empty());
  clock.Tick();  // one hour after start: the sample taken at start
  EXPECT_EQ(f.asked, (std::vector<int64_t>{1}));
  // The next one an hour later, at the sample right after that compaction.
  for (int i = 0; i < 11; ++i) clock.Tick();
  EXPECT_EQ(f.asked.size(), 1u);
  clock.Tick();
  EXPECT_EQ(f.asked, (std::vector<int64_t>{1, 13}));
  EXPECT_TRUE((*p)->Stop().ok());
  EXPECT_TRUE((*p)->Stop().ok());  // a second stop is harmless
}

// The loop's own lines, in the order written.
std::vector<std::string> CompactionLines(base::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.Lines()) {
    if (l.find("auto-compaction") != std::string::npos || l.starts_with("Retry after")) out.push_back(l);
  }
  return out;
}

TEST(PeriodicTest, FailuresRetryEveryCheckAndCompactedCountsAsDone) {
  base::testing::LogCapture log;
  FakeClock clock;
  Fixture f;
  auto p = *Periodic::New(1, &f, &f, &clock);
  f.next = base::Unavailable("no leader");
  ASSERT_TRUE(p->Start().ok());
  for (int i = 0; i < 12; ++i) clock.Tick();
  clock.Tick();
  EXPECT_EQ(f.asked, (std::vector<int64_t>{1, 2}));  // each a period before its check
  // Each failed attempt is told with its cause and when the next one comes.
  EXPECT_THAT(CompactionLines(log),
              ::testing::ElementsAre("Starting auto-compaction at revision 1",
                                     "Failed auto-compaction at revision 1 (no leader)", "Retry after 5m0s",
                                     "Starting auto-compaction at revision 2",
                                     "Failed auto-compaction at revision 2 (no leader)", "Retry after 5m0s"));
  f.next = mvcc::ErrCompacted();
  clock.Tick();
  EXPECT_EQ(f.asked.size(), 3u);
  // An answer that the revision is compacted already counts as done.
  std::vector<std::string> lines = CompactionLines(log);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[6], "Starting auto-compaction at revision 3");
  EXPECT_EQ(lines[7], "Finished auto-compaction at revision 3");
  clock.Tick();
  EXPECT_EQ(f.asked.size(), 3u);  // samples dropped, period restarts
}

TEST(PeriodicTest, PausedSkipsCompactionButKeepsSampling) {
  FakeClock clock;
  Fixture f;
  auto p = *Periodic::New(1, &f, &f, &clock);
  ASSERT_TRUE(p->Start().ok());
  p->Pause();
  for (int i = 0; i < 20; ++i) clock.Tick();
  EXPECT_TRUE(f.asked.empty());
  p->Resume();
  clock.Tick();
  EXPECT_EQ(f.asked, (std::vector<int64_t>{10}));
}

// A compaction that ignores its context holds the stop back; Wait says so.
TEST(PeriodicTest, WaitAnswersDeadlineWhileACompactionIsStuck) {
  struct Stuck : Fixture {
    base::Status Compact(std::stop_token, const CompactionRequest&) override {
      entered.Notify();
      release.Wait();
      return base::OkStatus();
    }
    base::Notification entered, release;
  } f;
  FakeClock clock;
  auto p = *Periodic::New(1, &f, &f, &clock);
  ASSERT_TRUE(p->Start().ok());
  for (int i = 0; i < 11; ++i) clock.Tick();
  clock.BlockUntilWaiters(1);
  clock.Step(kCheckInterval);
  f.entered.Wait();
  p->RequestStop();
  EXPECT_EQ(p->Wait(1ms).code(), base::Code::kDeadlineExceeded);
  f.release.Notify();
  EXPECT_TRUE(p->Wait(base::Service::Clock::time_point::max()).ok());
}

TEST(PeriodicTest, RejectsNonPositiveRetention) {
  Fixture f;
  EXPECT_FALSE(Periodic::New(0, &f, &f).ok());
  EXPECT_FALSE(Periodic::New(-1, &f, &f).ok());
}

}  // namespace
}  // namespace unicorv::hoard::compactor
