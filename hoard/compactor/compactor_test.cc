#include "hoard/compactor/compactor.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::compactor {
namespace {

using namespace std::chrono_literals;

// Time moves only when the test advances it; sleepers wake when passed.
class FakeClock : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(std::stop_token stop, std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    const TimePoint deadline = now_ + d;
    ++sleepers_;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    return !stop.stop_requested();
  }
  // Waits for the loop to sleep, then moves time one check interval on and
  // waits until the loop has handled it and sleeps again.
  void Tick() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ == 1; });
    const int64_t seen = sleeps_;
    now_ += kCheckInterval;
    cv_.notify_all();
    cv_.wait(lock, [&] { return sleeps_ > seen && sleepers_ == 1; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_{};
  int sleepers_ = 0;
  int64_t sleeps_ = 0;
};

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
