#include "hoard/compactor/compactor.h"

#include <gtest/gtest.h>

#include "hoard/compactor/fake_clock_for_test.h"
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
  (*p)->Run();
  for (int i = 0; i < 11; ++i) clock.Tick();
  EXPECT_TRUE(f.asked.empty());
  clock.Tick();  // one hour after start: the sample taken at start
  EXPECT_EQ(f.asked, (std::vector<int64_t>{1}));
  // The next one an hour later, at the sample right after that compaction.
  for (int i = 0; i < 11; ++i) clock.Tick();
  EXPECT_EQ(f.asked.size(), 1u);
  clock.Tick();
  EXPECT_EQ(f.asked, (std::vector<int64_t>{1, 13}));
  (*p)->Stop();
}

TEST(PeriodicTest, FailuresRetryEveryCheckAndCompactedCountsAsDone) {
  FakeClock clock;
  Fixture f;
  auto p = *Periodic::New(1, &f, &f, &clock);
  f.next = base::Unavailable("no leader");
  p->Run();
  for (int i = 0; i < 12; ++i) clock.Tick();
  clock.Tick();
  EXPECT_EQ(f.asked, (std::vector<int64_t>{1, 2}));  // each a period before its check
  f.next = mvcc::ErrCompacted();
  clock.Tick();
  EXPECT_EQ(f.asked.size(), 3u);
  clock.Tick();
  EXPECT_EQ(f.asked.size(), 3u);  // samples dropped, period restarts
}

TEST(PeriodicTest, PausedSkipsCompactionButKeepsSampling) {
  FakeClock clock;
  Fixture f;
  auto p = *Periodic::New(1, &f, &f, &clock);
  p->Run();
  p->Pause();
  for (int i = 0; i < 20; ++i) clock.Tick();
  EXPECT_TRUE(f.asked.empty());
  p->Resume();
  clock.Tick();
  EXPECT_EQ(f.asked, (std::vector<int64_t>{10}));
}

TEST(PeriodicTest, RejectsNonPositiveRetention) {
  Fixture f;
  EXPECT_FALSE(Periodic::New(0, &f, &f).ok());
  EXPECT_FALSE(Periodic::New(-1, &f, &f).ok());
}

}  // namespace
}  // namespace unicorv::hoard::compactor
