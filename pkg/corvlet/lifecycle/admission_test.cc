#include "pkg/corvlet/lifecycle/admission.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

class Recorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string&) override {
    events.push_back(type + " " + reason);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    Event(o, type, reason, message);
  }
  std::vector<std::string> events;
};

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
  v1::Pod pod;
  auto ok = std::make_shared<Refuse>(""), no = std::make_shared<Refuse>("Evicted"), later = std::make_shared<Refuse>("X");
  auto d = CanAdmitPod({ok, no, later}, {.Pod = &pod}, [] { return true; });
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.reason, "Evicted");
  EXPECT_EQ(later->asked, 0);
  d = CanAdmitPod({ok}, {.Pod = &pod}, [] { return true; });
  EXPECT_EQ(d.reason, "OutOfDisk");
  EXPECT_EQ(d.message, "cannot be started due to lack of disk space.");
  EXPECT_TRUE(CanAdmitPod({ok}, {.Pod = &pod}, [] { return false; }).admitted);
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
    int64_t t = now_ns - ago.count();
    return metav1::Time::Unix(t / 1'000'000'000, t % 1'000'000'000);
  };
  pod.Status.StartTime = started(30s);
  EXPECT_TRUE((*h)->ShouldSync(pod)) << "exactly the deadline";
  held = v1::PodStatus{};
  held->StartTime = started(29999ms);
  EXPECT_FALSE((*h)->ShouldSync(pod)) << "the status manager's status comes first";
  held.reset();
  auto e = (*h)->ShouldEvict(pod);
  EXPECT_TRUE(e.evict);
  EXPECT_EQ(e.reason, "DeadlineExceeded");
  EXPECT_EQ(e.message, "Pod was active on the node longer than the specified deadline");
  EXPECT_EQ(rec->events, std::vector<std::string>{"Normal DeadlineExceeded"});
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::lifecycle
