/*
 * Checks the order of the admission chain and the active deadline's decisions. Stub handlers count
 * how often they are asked, which shows where the chain stopped. The deadline test works on a fake
 * clock, so start times can be set to the millisecond around the 30 second limit.
 */
#include "pkg/corvlet/lifecycle/active_deadline.h"
#include "pkg/corvlet/lifecycle/admit_chain.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

using Recorder = testing::FakeRecorder;

// An empty reason makes this handler admit; any other text makes it refuse with that reason.
struct Refuse : PodAdmitHandler {
  std::string reason;
  int asked = 0;
  explicit Refuse(std::string r) : reason(std::move(r)) {}
  PodAdmitResult Admit(const PodAdmitAttributes&) override {
    ++asked;
    return {.Admit = reason.empty(), .Reason = reason, .Message = "m-" + reason};
  }
};

TEST(CorvletAdmission, ChainStopsAtTheFirstRefusal) {
  auto pod = std::make_shared<const v1::Pod>();
  auto ok = std::make_shared<Refuse>(""), no = std::make_shared<Refuse>("Evicted"), later = std::make_shared<Refuse>("X");
  PodAdmitHandlers all, one;
  for (auto& h : {ok, no, later}) all.Add(h);
  one.Add(ok);
  // The disk test would refuse too, so the "Evicted" reason shows that the handlers are asked
  // before it.
  auto d = CanAdmitPod(all, {.Pod = pod}, [] { return true; });
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.reason, "Evicted");
  EXPECT_EQ(later->asked, 0);
  d = CanAdmitPod(one, {.Pod = pod}, [] { return true; });
  EXPECT_EQ(d.reason, "OutOfDisk");
  EXPECT_EQ(d.message, "cannot be started due to lack of disk space.");
  EXPECT_TRUE(CanAdmitPod(one, {.Pod = pod}, [] { return false; }).admitted);
  EXPECT_EQ(RejectedStatus("OutOfDisk", "cannot be started").Message, "Pod cannot be started");
}

TEST(CorvletAdmission, ActiveDeadline) {
  base::clock::FakeClock clock;
  auto rec = std::make_shared<Recorder>();
  std::optional<v1::PodStatus> held;
  auto h = ActiveDeadlineHandler::New([&](const std::string&) { return held; }, rec, &clock);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(ActiveDeadlineHandler::New(nullptr, rec, &clock).ok());
  v1::Pod pod;
  pod.Spec.ActiveDeadlineSeconds = 30;
  EXPECT_FALSE((*h)->ShouldSync(pod)) << "no start time";
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  auto started = [&](std::chrono::nanoseconds ago) {
    // Time::Unix is given whole seconds and the nanoseconds left over, so an age such as 29999ms
    // is not rounded to a second.
    int64_t t = now_ns - ago.count();
    return metav1::Time::Unix(t / 1'000'000'000, t % 1'000'000'000);
  };
  pod.Status.StartTime = started(30s);
  EXPECT_TRUE((*h)->ShouldSync(pod)) << "exactly the deadline";
  held = v1::PodStatus{};
  // One millisecond short of 30 s, while the pod's own status says exactly 30 s: the false answer
  // can only come from the held status.
  held->StartTime = started(29999ms);
  EXPECT_FALSE((*h)->ShouldSync(pod)) << "the status manager's status comes first";
  held.reset();
  auto e = (*h)->ShouldEvict(pod);
  EXPECT_TRUE(e.Evict);
  EXPECT_EQ(e.Reason, "DeadlineExceeded");
  EXPECT_EQ(e.Message, "Pod was active on the node longer than the specified deadline");
  // One event in all: the ShouldSync calls above, one of them true, recorded none.
  EXPECT_EQ(rec->events, std::vector<std::string>{"Normal DeadlineExceeded Pod was active on the node longer than the specified deadline"});
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::lifecycle
