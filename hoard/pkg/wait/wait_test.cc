#include "hoard/pkg/wait/wait.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <thread>

namespace unicorv::hoard::pkg::wait {
namespace {

TEST(ListTest, TriggerDeliversOnceAndForgets) {
  List w;
  auto n = w.Register(1);
  EXPECT_TRUE(w.IsRegistered(1));
  std::jthread t([&] { w.Trigger(1, std::any(42)); });
  EXPECT_EQ(n->Wait(std::nullopt, {}), Notifier::Outcome::kDelivered);
  EXPECT_EQ(std::any_cast<int>(*n->Take()), 42);
  EXPECT_FALSE(w.IsRegistered(1));
  w.Trigger(1, std::any(7));  // unknown now: ignored
  w.Trigger(99, std::nullopt);
}

TEST(ListTest, TriggerWithoutValueWakesWithNothing) {
  List w;
  auto n = w.Register(5);
  w.Trigger(5, std::nullopt);
  EXPECT_EQ(n->Wait(std::nullopt, {}), Notifier::Outcome::kDelivered);
  EXPECT_FALSE(n->Take().has_value());
}

TEST(ListDeathTest, DuplicateIdEndsTheProcess) {
  EXPECT_DEATH(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_st("death"));
        List w;
        auto a = w.Register(0xabc);
        auto b = w.Register(0xabc);
      },
      "dup id abc");
}

TEST(NotifierTest, DeadlineAndStop) {
  Notifier n;
  EXPECT_EQ(n.Wait(Notifier::Clock::now(), {}), Notifier::Outcome::kDeadline);
  std::stop_source s;
  s.request_stop();
  EXPECT_EQ(n.Wait(std::nullopt, s.get_token()), Notifier::Outcome::kStopped);
  n.Deliver(std::any(1));
  EXPECT_EQ(n.Wait(std::nullopt, s.get_token()), Notifier::Outcome::kDelivered);
}

TEST(TimeListTest, FiresAtOrAboveItsIndex) {
  TimeList tl;
  tl.Trigger(7);
  EXPECT_TRUE(tl.Wait(5)->Delivered());
  EXPECT_TRUE(tl.Wait(7)->Delivered());
  auto w9 = tl.Wait(9);
  auto w9b = tl.Wait(9);
  EXPECT_EQ(w9, w9b);
  tl.Trigger(8);
  EXPECT_FALSE(w9->Delivered());
  auto w12 = tl.Wait(12);
  tl.Trigger(10);
  EXPECT_TRUE(w9->Delivered());
  EXPECT_FALSE(w12->Delivered());
}

}  // namespace
}  // namespace unicorv::hoard::pkg::wait
