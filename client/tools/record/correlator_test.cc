/*
 * Drives the correlator as a sink writer would, on a fake clock so that event names and window
 * limits are exact. Most cases go through the fixture's Write, which correlates an event and then
 * reports it back as stored, since the resource version in a later patch comes from that report.
 * They cover repeats, combined bursts, the sliding window, the role of the field path, eviction
 * from the caches and the filter.
 */
#include "client/tools/record/correlator.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"

namespace unicorv::client::tools::record {
namespace {

using namespace std::chrono_literals;

// Every event has the same source, object and reason, so by default all of them fall into one
// group and only the message, or the field path, tells them apart.
api::Event MakeEvent(const std::string& message, const std::string& field_path = "") {
  api::Event e;
  e.ObjectMeta.Name = "web-1.first";
  e.ObjectMeta.Namespace = "default";
  e.InvolvedObject = {.Kind = "Pod", .Namespace = "default", .Name = "web-1", .UID = "u1", .APIVersion = "v1",
                      .FieldPath = field_path};
  e.Source = {.Component = "corvlet", .Host = "node-1"};
  e.Type = "Warning";
  e.Reason = "BackOff";
  e.Message = message;
  e.Count = 1;
  return e;
}

// What the server would hand back for a created event.
api::Event Stored(api::Event e, const std::string& rv) {
  e.ObjectMeta.ResourceVersion = rv;
  return e;
}

class CorrelatorTest : public ::testing::Test {
 protected:
  // Correlates and, like the sink writer, records what the server stored.
  EventCorrelateResult Write(const api::Event& e, const std::string& rv = "1") {
    auto [r, status] = c.EventCorrelate(e);
    EXPECT_TRUE(status.ok()) << status.ToString();
    // `rv` plays the version the server assigned; the next repeat of the same event is expected to
    // carry it.
    if (!r.Skip) c.UpdateState(Stored(r.Event, rv));
    return r;
  }
  // Declared before the correlator, which keeps a pointer to it, so the clock is destroyed after
  // it.
  base::clock::FakeClock clock{base::clock::Time(1500000000s + 1ns)};
  EventCorrelator c{&clock};
};

TEST(EventNames, ObjectNameDotUnixNanosInHex) {
  EXPECT_EQ(EventName("web-1", base::clock::Time(1500000000s + 1ns)), "web-1.14d1120d7b160001");
}

TEST_F(CorrelatorTest, RepeatBecomesAPatchOfTheStoredEvent) {
  auto first = Write(MakeEvent("pulling"), "7");
  EXPECT_TRUE(first.Patch.empty());
  EXPECT_EQ(first.Event.Count, 1);

  clock.Step(30s);
  api::Event again = MakeEvent("pulling");
  // A different name from the first event's, so the checks below can tell that the logged name
  // replaces the incoming one.
  again.ObjectMeta.Name = "web-1.second";
  // MakeEvent leaves this unset, and the logger does not fill it in: the patch carries the
  // timestamp the event came with.
  again.LastTimestamp = ToAPITime(clock.Now());
  auto second = Write(again);
  EXPECT_EQ(second.Event.ObjectMeta.Name, "web-1.first");
  EXPECT_EQ(second.Event.ObjectMeta.ResourceVersion, "7");
  EXPECT_EQ(second.Event.Count, 2);
  auto want_ts = machinery::reflect::ToJson(again.LastTimestamp);
  ASSERT_TRUE(want_ts.ok());
  // The message is in the patch although it did not change, and name, version and first timestamp
  // are absent because both compared forms share them.
  EXPECT_EQ(second.Patch, R"({"count":2,"lastTimestamp":)" + *want_ts + R"(,"message":"pulling"})");
  EXPECT_EQ(Write(again).Event.Count, 3);
}

TEST_F(CorrelatorTest, BurstOfDistinctMessagesIsCombined) {
  // Nine distinct messages stay below the limit of 10, so each is passed on as a new event.
  for (int i = 0; i < 9; i++) {
    auto r = Write(MakeEvent("m" + std::to_string(i)));
    EXPECT_EQ(r.Event.Message, "m" + std::to_string(i));
    EXPECT_TRUE(r.Patch.empty()) << i;
  }
  // The tenth distinct message reaches the limit. "m0", the smallest string, leaves the set, and
  // nine messages remain.
  auto tenth = Write(MakeEvent("m9"), "20");
  EXPECT_EQ(tenth.Event.Message, "(combined from similar events): m9");
  EXPECT_EQ(tenth.Event.Count, 1);
  EXPECT_TRUE(tenth.Patch.empty());
  EXPECT_EQ(tenth.Event.ObjectMeta.Name, EventName("web-1", clock.Now()));
  EXPECT_EQ(tenth.Event.Type, "Warning");
  EXPECT_EQ(tenth.Event.Source.Component, "corvlet");

  // "m10" makes ten again and is combined. It is logged under the same group key as the tenth,
  // hence the count of 2 and a patch. This time "m1" is dropped, so "m5" is still held for the
  // check below.
  auto eleventh = Write(MakeEvent("m10"));
  EXPECT_EQ(eleventh.Event.ObjectMeta.Name, tenth.Event.ObjectMeta.Name);
  EXPECT_EQ(eleventh.Event.Count, 2);
  EXPECT_NE(eleventh.Patch.find(R"("message":"(combined from similar events): m10")"), std::string::npos)
      << eleventh.Patch;

  // Still a retained message: passes as itself, a repeat of its own event.
  auto retained = Write(MakeEvent("m5"));
  EXPECT_EQ(retained.Event.Message, "m5");
  EXPECT_EQ(retained.Event.Count, 2);
}

TEST_F(CorrelatorTest, WindowSlidesFromTheGroupsLastEvent) {
  struct Case {
    base::clock::Duration gap;
    bool combined;
  };
  // The two gaps lie on either side of the limit: exactly 600 s still combines, one nanosecond
  // more starts the group afresh.
  for (const Case& cs : {Case{600s, true}, Case{600s + 1ns, false}}) {
    SCOPED_TRACE(cs.gap.count());
    base::clock::FakeClock clk;
    EventCorrelator ec(&clk);
    for (int i = 0; i < 9; i++) {
      ec.EventCorrelate(MakeEvent("m" + std::to_string(i)));
      clk.Step(1s);  // the window is measured from the last one
    }
    // The loop has already stepped 1 s past "m8", so this makes the gap since that event exactly
    // `gap`. In the first case "m0" is then 608 s old, so a window measured from the first event
    // would have expired.
    clk.Step(cs.gap - 1s);
    auto [r, status] = ec.EventCorrelate(MakeEvent("m9"));
    EXPECT_EQ(r.Event.Message != "m9", cs.combined) << r.Event.Message;
  }
}

TEST_F(CorrelatorTest, FieldPathSharesTheGroupButNotTheRepeat) {
  // Both events have the same message and so add only one entry to the group, yet their full keys
  // differ by field path, so neither is a patch of the other.
  auto a = Write(MakeEvent("same", "spec.containers{a}"));
  auto b = Write(MakeEvent("same", "spec.containers{b}"));
  EXPECT_TRUE(a.Patch.empty());
  EXPECT_TRUE(b.Patch.empty());  // not a repeat of a
  // Both count towards one group: eight more messages combine.
  for (int i = 0; i < 8; i++) Write(MakeEvent("m" + std::to_string(i)));
  // "same" and "m0" to "m7" make nine, so this is the tenth distinct message.
  EXPECT_EQ(Write(MakeEvent("m8")).Event.Message, "(combined from similar events): m8");
}

TEST_F(CorrelatorTest, ForgottenAfterTheCacheTurnsOver) {
  auto first = Write(MakeEvent("pulling"));
  // Each of the 4096 events concerns another object and so takes its own entry in both caches.
  // Together they push out the entries for "web-1", and the message that returns is treated as
  // new.
  for (int i = 0; i < kMaxLruCacheEntries; i++) {
    api::Event other = MakeEvent("x");
    other.InvolvedObject.Name = "other-" + std::to_string(i);
    Write(other);
  }
  auto again = Write(MakeEvent("pulling"));
  EXPECT_TRUE(again.Patch.empty());
  EXPECT_EQ(again.Event.Count, 1);
}

TEST(Correlator, FilterSkipsAndTheDefaultKeepsAll) {
  base::clock::FakeClock clock;
  EXPECT_FALSE(DefaultEventFilterFunc(MakeEvent("x")));
  // Built with the same limits as the default correlator, but owned by the test and declared
  // before the correlator that points to them.
  EventAggregator agg(16, EventAggregatorByReasonFunc, EventAggregatorByReasonMessageFunc, 10, 600, &clock);
  EventLogger logger(16);
  EventCorrelator c([](const api::Event& e) { return e.Reason == "Noisy"; }, &agg, &logger);
  api::Event noisy = MakeEvent("x");
  noisy.Reason = "Noisy";
  EXPECT_TRUE(c.EventCorrelate(noisy).first.Skip);
  EXPECT_FALSE(c.EventCorrelate(MakeEvent("x")).first.Skip);
}

}  // namespace
}  // namespace unicorv::client::tools::record
