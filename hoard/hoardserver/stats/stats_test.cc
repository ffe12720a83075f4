/*
 * Checks the statistics records and their JSON text against exact numbers by moving time by hand.
 * The rate queue and the server record read a settable clock, so ages, spans and uptimes come out
 * the same on every run. Follower latencies are passed in as durations and need no clock. Tests
 * that compare rendered times first pin the process to UTC.
 */
#include "hoard/hoardserver/stats/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace unicorv::hoard::hoardserver::stats {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class FakeClock {
 public:
  TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  // The returned function reads `now` through `this`, so a later change to `now` shows at the next
  // call, and this object must outlive whatever holds the function.
  Clock Fn() {
    return [this] { return now; };
  }
};

class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The C library picks up the changed TZ at tzset(). The setting stays in force for the rest of
    // the process, as nothing restores it.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST(JSONValueTest, FloatForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},       {30, "30"},       {3000.5, "3000.5"}, {0.1, "0.1"},
      {1e-7, "1e-7"}, {1e21, "1e+21"},  {9223372036854775808.0, "9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONFloat(c.v), c.want) << c.v;
}

using TimeTextTest = UtcZone;
TEST_F(TimeTextTest, RFC3339DropsTrailingZeros) {
  TimePoint t = TimePoint(std::chrono::seconds(0));
  EXPECT_EQ(RFC3339Nano(t), "1970-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339Nano(t + 1500ms), "1970-01-01T00:00:01.5Z");
}

TEST(StatsQueueTest, RingKeepsTheLast200AndRatesOverTheirSpan) {
  FakeClock clock;
  StatsQueue q(clock.Fn());
  // Sizes 1 to 201 go in and the oldest, 1, falls out, leaving 2 + ... + 201 = 20300.
  for (int i = 1; i <= 201; ++i) q.Insert({clock.now, i});
  EXPECT_EQ(q.Len(), 200);
  EXPECT_EQ(q.ReqSize(), (2 + 201) * 200 / 2);  // entry 1 was dropped

  StatsQueue r(clock.Fn());
  TimePoint t0 = clock.now;
  r.Insert({t0, 100});
  r.Insert({t0 + 50ms, 100});
  r.Insert({t0 + 100ms, 100});
  clock.now = t0 + 500ms;
  // The divisor is the 100 ms between oldest and newest entry, not the 500 ms to the present: 3 /
  // 0.1 = 30 messages and 300 / 0.1 = 3000 bytes a second.
  auto [pkg, bytes] = r.Rate();
  EXPECT_DOUBLE_EQ(pkg, 30);
  EXPECT_DOUBLE_EQ(bytes, 3000);

  clock.now = t0 + 100ms + 1500ms;  // stale: answers nothing and empties
  EXPECT_EQ(r.Rate(), std::make_pair(0.0, 0.0));
  EXPECT_EQ(r.Len(), 0);
  r.Insert({clock.now, 7});
  EXPECT_EQ(r.ReqSize(), 7);
}

using ServerStatsTest = UtcZone;
TEST_F(ServerStatsTest, FreshFollowerThenLeader) {
  FakeClock clock;
  ServerStats s("node1", "8e9e05c52164694d", clock.Fn());
  s.Initialize();
  clock.now += 90s;
  std::string j = s.JSON();
  EXPECT_EQ(j,
            "{\"name\":\"node1\",\"id\":\"8e9e05c52164694d\",\"state\":\"StateFollower\","
            "\"startTime\":\"2023-11-14T22:13:20Z\",\"leaderInfo\":{\"leader\":\"\",\"uptime\":\"1m30s\","
            "\"startTime\":\"2023-11-14T22:13:20Z\"},\"recvAppendRequestCnt\":0,\"sendAppendRequestCnt\":0}");

  // Taking the lead restarts the leader's uptime, hence "0s" although the member has run for 90 s.
  s.BecomeLeader();
  j = s.JSON();
  EXPECT_THAT(j, HasSubstr("\"state\":\"StateLeader\""));
  EXPECT_THAT(j, HasSubstr("\"leader\":\"8e9e05c52164694d\",\"uptime\":\"0s\""));

  s.SendAppendReq(100);
  clock.now += 100ms;
  s.SendAppendReq(100);
  j = s.JSON();
  EXPECT_THAT(j, HasSubstr("\"sendAppendRequestCnt\":2,\"sendPkgRate\":20,\"sendBandwidthRate\":2000}"));
  EXPECT_THAT(j, Not(HasSubstr("recvPkgRate")));
}

TEST_F(ServerStatsTest, AppendFromNewLeaderResetsLeaderInfo) {
  FakeClock clock;
  ServerStats s("n", "1", clock.Fn());
  s.Initialize();
  s.BecomeLeader();
  clock.now += 10s;
  // Arrives at 22:13:20 + 10 s, which becomes the new leader's start time, and demotes this
  // member.
  s.RecvAppendReq("2", 10);
  clock.now += 5s;
  s.RecvAppendReq("2", 10);  // same leader: start time kept
  std::string j = s.JSON();
  EXPECT_THAT(j, HasSubstr("\"state\":\"StateFollower\""));
  EXPECT_THAT(j, HasSubstr("\"leader\":\"2\",\"uptime\":\"5s\",\"startTime\":\"2023-11-14T22:13:30Z\""));
  EXPECT_THAT(j, HasSubstr("\"recvAppendRequestCnt\":2,"));
}

TEST(LeaderStatsTest, FollowerLatencyAndJSON) {
  LeaderStats ls("1");
  auto f = ls.Follower("2");
  EXPECT_EQ(ls.Follower("2"), f);
  // Sorts before "2" because IDs compare as text.
  ls.Follower("10");  // no samples yet
  f->Succ(10ms);
  f->Succ(30ms);
  f->Fail();
  auto s = f->Get();
  EXPECT_DOUBLE_EQ(s.Latency.Current, 30);
  EXPECT_DOUBLE_EQ(s.Latency.Average, 20);
  EXPECT_DOUBLE_EQ(s.Latency.Minimum, 10);
  EXPECT_DOUBLE_EQ(s.Latency.Maximum, 30);
  // Population deviation: the mean square is (100 + 900) / 2 = 500, less 20 squared gives 100,
  // whose root is 10. The failure adds no sample.
  EXPECT_DOUBLE_EQ(s.Latency.StandardDeviation, 10);
  EXPECT_EQ(ls.JSON(),
            "{\"leader\":\"1\",\"followers\":{"
            "\"10\":{\"latency\":{\"current\":0,\"average\":0,\"standardDeviation\":0,"
            "\"minimum\":9223372036854775808,\"maximum\":0},\"counts\":{\"fail\":0,\"success\":0}},"
            "\"2\":{\"latency\":{\"current\":30,\"average\":20,\"standardDeviation\":10,"
            "\"minimum\":10,\"maximum\":30},\"counts\":{\"fail\":1,\"success\":2}}}}");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::stats
