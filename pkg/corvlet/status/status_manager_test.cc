#include "machinery/util/runtime/testing/panic_recorder.h"
#include "pkg/corvlet/status/status_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/test_util.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "client/corvane/clientset.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::status {
namespace {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

pod::PodPtr MakePod(const std::string& uid, std::vector<std::string> containers = {"c"}) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.Name = "p-" + uid;
  p->ObjectMeta.Namespace = "default";
  p->ObjectMeta.UID = uid;
  p->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = "api";
  for (auto& n : containers) p->Spec.Containers.push_back(v1::Container{.Name = n});
  return p;
}

v1::PodStatus Ready(const std::string& status, metav1::Time supplied) {
  v1::PodStatus s;
  s.Phase = "Running";
  s.Conditions.push_back({.Type = "Ready", .Status = status, .LastTransitionTime = supplied});
  return s;
}

// No API client: statuses are cached and queued only.
class CorvletStatusManagerTest : public ::testing::Test {
 protected:
  pod::Manager pods_{pod::NewBasicMirrorClient(nullptr)};
  Manager m_{nullptr, &pods_, nullptr};
};

TEST_F(CorvletStatusManagerTest, SameStatusIsCachedAndQueuedOnce) {
  auto p = MakePod("1");
  m_.SetPodStatus(*p, Ready("True", {}));
  m_.SetPodStatus(*p, Ready("True", {}));
  EXPECT_EQ(m_.VersionOf("1"), 1u);
  EXPECT_EQ(m_.Queued(), 1u);
  // Being deleted: stored and queued again even when equal.
  p->ObjectMeta.DeletionTimestamp = metav1::Now();
  m_.SetPodStatus(*p, Ready("True", {}));
  EXPECT_EQ(m_.VersionOf("1"), 2u);
  EXPECT_EQ(m_.Queued(), 2u);
}

TEST_F(CorvletStatusManagerTest, ReadyTransitionTimeKeptOnlyWhileTheStatusStays) {
  auto p = MakePod("1");
  auto supplied = metav1::Time::Unix(1000, 0);
  m_.SetPodStatus(*p, Ready("True", supplied));
  auto first = m_.GetPodStatus("1")->Conditions[0].LastTransitionTime;
  EXPECT_FALSE(first.Equal(supplied));  // the caller's time never survives
  v1::PodStatus again = Ready("True", metav1::Time::Unix(2000, 0));
  again.Message = "changed";
  m_.SetPodStatus(*p, again);
  EXPECT_TRUE(m_.GetPodStatus("1")->Conditions[0].LastTransitionTime.Equal(first));
  EXPECT_TRUE(m_.GetPodStatus("1")->StartTime.has_value());
}

TEST_F(CorvletStatusManagerTest, NormalizesWhatItCaches) {
  auto p = MakePod("1", {"a", "b", "c"});
  v1::PodStatus s;
  s.ContainerStatuses = {{.Name = "b"}, {.Name = "a"}};
  s.ContainerStatuses[0].State.Terminated =
      v1::ContainerStateTerminated{.Message = std::string(5000, 'x'), .StartedAt = metav1::Time::Unix(10, 500)};
  m_.SetPodStatus(*p, s);
  auto got = *m_.GetPodStatus("1");
  ASSERT_EQ(got.ContainerStatuses.size(), 2u);
  EXPECT_EQ(got.ContainerStatuses[0].Name, "a");
  const auto& t = *got.ContainerStatuses[1].State.Terminated;
  EXPECT_EQ(t.Message.size(), 4096u);
  EXPECT_EQ(t.StartedAt.Nanos(), 0);
}

// The cached message is the text the API server gives back, so the batch
// finds no difference to write again: cut at a character's end, each byte
// that is no UTF-8 as U+FFFD.
TEST_F(CorvletStatusManagerTest, TerminationMessagesAreCutAtACharactersEnd) {
  const std::string e_acute = "\xC3\xA9", bad = "\xFF", fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string message, want;
  } cases[] = {
      {"within the budget", "done", "done"},
      {"a cut inside a character", std::string(4095, 'x') + e_acute, std::string(4095, 'x')},
      {"a character ending at the budget", std::string(4094, 'x') + e_acute + "y", std::string(4094, 'x') + e_acute},
      {"a byte that is no UTF-8", "a" + bad + "b", "a" + fffd + "b"},
      {"no UTF-8 across the budget", std::string(4094, 'x') + bad, std::string(4094, 'x')},
  };
  auto p = MakePod("1", {"a", "b", "c"});  // 12288 / 3 = 4096 bytes each
  for (const auto& c : cases) {
    v1::PodStatus s;
    s.ContainerStatuses = {{.Name = "a"}};
    s.ContainerStatuses[0].State.Terminated = v1::ContainerStateTerminated{.Message = c.message};
    m_.SetPodStatus(*p, s);
    v1::PodStatus got = *m_.GetPodStatus("1");
    EXPECT_EQ(got.ContainerStatuses[0].State.Terminated->Message, c.want) << c.what;
    EXPECT_TRUE(NormalizeStatus(*p, got) == got) << c.what;  // what the server gives back stays as it is
  }
}

TEST_F(CorvletStatusManagerTest, FullQueueStillCachesTheNewVersion) {
  for (size_t i = 0; i < kStatusQueueRoom; ++i) m_.SetPodStatus(*MakePod(std::to_string(i)), Ready("True", {}));
  EXPECT_EQ(m_.Queued(), kStatusQueueRoom);
  auto p = MakePod("0");
  m_.SetPodStatus(*p, Ready("False", {}));
  EXPECT_EQ(m_.Queued(), kStatusQueueRoom);
  EXPECT_EQ(m_.VersionOf("0"), 2u);
}

TEST_F(CorvletStatusManagerTest, MirrorUIDReadsTheStaticPodsStatus) {
  auto st = MakePod("static");
  st->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = "file";
  auto mirror = MakePod("mirror");
  mirror->ObjectMeta.Name = st->ObjectMeta.Name;
  mirror->ObjectMeta.Annotations[types::kConfigMirrorAnnotationKey] = "";
  pods_.AddPod(st);
  pods_.AddPod(mirror);
  m_.SetPodStatus(*st, Ready("True", {}));
  ASSERT_TRUE(m_.GetPodStatus("mirror").has_value());
  EXPECT_EQ(m_.GetPodStatus("mirror")->Phase, "Running");
}

TEST_F(CorvletStatusManagerTest, ReadinessAndTermination) {
  auto p = MakePod("1", {"a"});
  pods_.AddPod(p);
  v1::PodStatus s = Ready("False", {});
  s.ContainerStatuses = {{.Name = "a", .ContainerID = "docker://a1"}};
  s.InitContainerStatuses = {{.Name = "init", .ContainerID = "docker://i1"}};
  s.ContainerStatuses[0].State.Running = v1::ContainerStateRunning{};
  s.InitContainerStatuses[0].State.Terminated = v1::ContainerStateTerminated{.ExitCode = 3, .Reason = "Error"};
  m_.SetPodStatus(*p, s);
  m_.SetContainerReadiness("1", "docker://a1", true);
  auto got = *m_.GetPodStatus("1");
  EXPECT_TRUE(got.ContainerStatuses[0].Ready);
  EXPECT_EQ(got.Conditions[0].Status, "True");
  // An init container's readiness leaves the Ready condition to the others.
  m_.SetContainerReadiness("1", "docker://i1", true);
  EXPECT_TRUE(m_.GetPodStatus("1")->InitContainerStatuses[0].Ready);
  m_.TerminatePod(*p);
  got = *m_.GetPodStatus("1");
  EXPECT_TRUE(got.ContainerStatuses[0].State.Terminated.has_value());
  EXPECT_FALSE(got.ContainerStatuses[0].State.Running.has_value());
  // One that had ended already keeps how it ended.
  ASSERT_TRUE(got.InitContainerStatuses[0].State.Terminated.has_value());
  EXPECT_EQ(got.InitContainerStatuses[0].State.Terminated->ExitCode, 3);
  EXPECT_EQ(got.InitContainerStatuses[0].State.Terminated->Reason, "Error");
}

TEST_F(CorvletStatusManagerTest, ARuntimeThatCannotTellLeavesNoContainerReady) {
  auto running = MakePod("1", {"a", "b"});
  auto finished = MakePod("2", {"a"});
  pods_.AddPod(running);
  pods_.AddPod(finished);
  v1::PodStatus s = Ready("True", {});
  s.ContainerStatuses = {{.Name = "a"}, {.Name = "b"}};
  for (auto& c : s.ContainerStatuses) c.Ready = true;
  m_.SetPodStatus(*running, s);
  v1::PodStatus done = Ready("False", {});
  done.Phase = "Succeeded";
  done.ContainerStatuses = {{.Name = "a"}};
  done.ContainerStatuses[0].Ready = true;
  m_.SetPodStatus(*finished, done);
  const auto running_version = m_.VersionOf("1"), finished_version = m_.VersionOf("2");

  m_.SetContainersNotReady();
  auto got = *m_.GetPodStatus("1");
  for (const auto& c : got.ContainerStatuses) EXPECT_FALSE(c.Ready) << c.Name;
  ASSERT_EQ(got.Conditions.size(), 1u);
  EXPECT_EQ(got.Conditions[0].Status, "False");
  EXPECT_EQ(got.Conditions[0].Reason, "ContainersNotReady");
  EXPECT_EQ(m_.VersionOf("1"), running_version + 1) << "queued for the API server";
  EXPECT_EQ(m_.VersionOf("2"), finished_version) << "a finished pod keeps its status";
  // Nothing left ready: nothing more to write.
  m_.SetContainersNotReady();
  EXPECT_EQ(m_.VersionOf("1"), running_version + 1);
  // The pod's next sync says what runs again.
  m_.SetPodStatus(*running, s);
  EXPECT_EQ(m_.GetPodStatus("1")->Conditions[0].Status, "True");
}

TEST_F(CorvletStatusManagerTest, OrphansGoByKeyPresence) {
  m_.SetPodStatus(*MakePod("1"), Ready("True", {}));
  m_.SetPodStatus(*MakePod("2"), Ready("True", {}));
  m_.RemoveOrphanedStatuses({{"1", false}});
  EXPECT_TRUE(m_.GetPodStatus("1").has_value());
  EXPECT_FALSE(m_.GetPodStatus("2").has_value());
}

// The first line that starts with `prefix`, or "" when none does.
std::string LineStarting(base::testing::LogCapture& log, std::string_view prefix) {
  for (const auto& l : log.Lines()) {
    if (l.starts_with(prefix)) return l;
  }
  return "";
}

// The lines that say a status was not written name the status they hold.
TEST_F(CorvletStatusManagerTest, SkippedAndIgnoredLinesCarryTheStatus) {
  const int verbosity = base::Verbosity();
  base::SetVerbosity(5);
  base::testing::LogCapture log;
  auto p = MakePod("1", {"a"});
  pods_.AddPod(p);
  v1::PodStatus s;
  s.Phase = "Running";
  s.ContainerStatuses = {{.Name = "a", .ContainerID = "docker://a1"}};
  m_.SetPodStatus(*p, s);
  m_.SetPodStatus(*p, s);
  // No Ready condition cached: readiness appends one and says what it had.
  m_.SetContainerReadiness("1", "docker://a1", true);
  for (size_t i = 0; m_.Queued() < kStatusQueueRoom; ++i) m_.SetPodStatus(*MakePod("q" + std::to_string(i)), s);
  m_.SetPodStatus(*MakePod("late"), s);
  base::SetVerbosity(verbosity);

  struct Case {
    std::string prefix, holds;
  } cases[] = {
      {R"x(Ignoring same status for pod "p-1_default(1)", status: {Phase:Running )x", " Ready:false "},
      {"PodStatus missing PodReady condition: {Phase:Running ", " Ready:true "},
      {R"x(Skpping the status update for pod "p-late_default(late)" for now because the channel is full; status: {)x",
       "Phase:Running "},
  };
  for (const auto& c : cases) {
    std::string line = LineStarting(log, c.prefix);
    EXPECT_NE(line, "") << c.prefix;
    EXPECT_NE(line.find(c.holds), std::string::npos) << line;
  }
}

// An API server for pods "p-<uid>": a read answers the pod with that UID
// (or what the test serves under the name), a status write echoes the pod,
// and every request is kept.
class PodAPI {
 public:
  struct Request {
    boost::beast::http::verb method;
    std::string name, body;
  };

  PodAPI()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          std::string target(r.msg.target());
          if (target.ends_with("/status")) target.resize(target.size() - 7);
          std::string name = target.substr(target.rfind('/') + 1);
          base::http::Response res{boost::beast::http::status::ok, 11};
          res.set(boost::beast::http::field::content_type, "application/json");
          base::MutexLock l(mu_);
          if (r.msg.method() == boost::beast::http::verb::put && failing_puts_[name] > 0) {
            --failing_puts_[name];
            res.result(boost::beast::http::status::internal_server_error);
            res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"InternalError","code":500})";
          } else if (r.msg.method() == boost::beast::http::verb::put) {
            res.body() = r.msg.body();
          } else if (missing_.contains(name)) {
            res.result(boost::beast::http::status::not_found);
            res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404})";
          } else if (auto it = served_.find(name); it != served_.end()) {
            res.body() = it->second;
          } else {
            res.body() = R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":")" + name +
                         R"(","namespace":"default","uid":")" + name.substr(2) + R"("}})";
          }
          requests_.push_back({r.msg.method(), name, r.msg.body()});
          cv_.NotifyAll();
          (void)w.Send(std::move(res));
        }) {}
  void Serve(const std::string& name, std::string pod_json) {
    base::MutexLock l(mu_);
    missing_.erase(name);
    served_[name] = std::move(pod_json);
  }
  // The next `n` status writes of `name` answer 500.
  void FailPuts(const std::string& name, int n) {
    base::MutexLock l(mu_);
    failing_puts_[name] = n;
  }
  // Reads of `name` answer 404 until it is served.
  void Missing(const std::string& name) {
    base::MutexLock l(mu_);
    missing_.insert(name);
  }
  std::shared_ptr<client::corvane::Clientset> Client() const {
    client::rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    auto cs = client::corvane::Clientset::NewForConfig(c);
    EXPECT_TRUE(cs.ok());
    return cs.ok() ? *cs : nullptr;
  }
  std::vector<Request> Of(boost::beast::http::verb method, const std::string& name) {
    base::MutexLock l(mu_);
    return OfLocked(method, name);
  }
  bool WaitFor(boost::beast::http::verb method, const std::string& name, size_t n) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu_) { return OfLocked(method, name).size() >= n; });
  }
  bool WaitWrites(int n) { return WaitFor(boost::beast::http::verb::put, "p-1", n); }
  int writes() { return static_cast<int>(Of(boost::beast::http::verb::put, "p-1").size()); }

 private:
  std::vector<Request> OfLocked(boost::beast::http::verb method, const std::string& name) REQUIRES(mu_) {
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.method == method && r.name == name) out.push_back(r);
    }
    return out;
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, std::string> served_ GUARDED_BY(mu_);
  std::set<std::string> missing_ GUARDED_BY(mu_);
  std::map<std::string, int> failing_puts_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  base::http::testing::TestServer server_;
};

TEST(CorvletStatusManagerSyncTest, AStatusSetWhileIdleIsWrittenAtOnceAndTheClockDrivesTheBatch) {
  PodAPI api;
  base::clock::FakeClock clock;
  pod::Manager pods{pod::NewBasicMirrorClient(nullptr)};
  auto p = MakePod("1");
  pods.AddPod(p);
  std::stop_source stop;
  {
    Manager m(api.Client(), &pods, nullptr, std::chrono::seconds(10), clock);
    m.Start(stop.get_token());
    // Nothing queued: the writer waits without a thread until a status comes.
    m.SetPodStatus(*p, Ready("True", {}));
    ASSERT_TRUE(api.WaitWrites(1));
    // The pod's record still differs from the written status: each batch,
    // due only when the clock passes the period, writes it again.
    clock.BlockUntilWaiters(1);
    EXPECT_EQ(api.writes(), 1);
    clock.Step(std::chrono::seconds(10));
    ASSERT_TRUE(api.WaitWrites(2));
    clock.BlockUntilWaiters(1);
    clock.Step(std::chrono::seconds(10));
    ASSERT_TRUE(api.WaitWrites(3));
    stop.request_stop();
  }  // the destructor waits for a write under way
  clock.Step(std::chrono::seconds(10));
  EXPECT_EQ(api.writes(), 3) << "a batch ran after the stop";
}

TEST(CorvletStatusManagerSyncTest, ARecreatedPodIsLeftAloneAndAReclaimedOneIsDeletedByItsUID) {
  using boost::beast::http::verb;
  PodAPI api;
  // The API server holds another pod under the name of pod 1 by now.
  api.Serve("p-1", R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p-1","namespace":"default","uid":"9"}})");
  api.Serve("p-2", R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p-2","namespace":"default","uid":"2",)"
                   R"("deletionTimestamp":"2027-01-01T00:00:00Z"}})");
  base::clock::FakeClock clock;
  pod::Manager pods{pod::NewBasicMirrorClient(nullptr)};
  auto replaced = MakePod("1");
  auto deleting = MakePod("2");
  deleting->ObjectMeta.DeletionTimestamp = metav1::Now();
  pods.AddPod(replaced);
  pods.AddPod(deleting);
  std::stop_source stop;
  Manager m(api.Client(), &pods, [](const v1::Pod&, const v1::PodStatus&) { return true; }, std::chrono::seconds(10),
            clock);
  m.Start(stop.get_token());
  m.SetPodStatus(*replaced, Ready("True", {}));
  m.SetPodStatus(*deleting, Ready("False", {}));
  // One writer, in queue order: pod 1 is done when pod 2 is deleted.
  ASSERT_TRUE(api.WaitFor(verb::delete_, "p-2", 1));
  EXPECT_TRUE(api.Of(verb::put, "p-1").empty()) << "a status written to the pod that took the name";
  EXPECT_FALSE(m.GetPodStatus("1").has_value()) << "the replaced pod's status stays cached";
  EXPECT_EQ(api.Of(verb::put, "p-2").size(), 1u);
  const std::string body = api.Of(verb::delete_, "p-2").front().body;
  EXPECT_NE(body.find(R"("gracePeriodSeconds":0)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("uid":"2")"), std::string::npos) << "no UID precondition: " << body;
  stop.request_stop();
}

// A write the API server refuses leaves its version unwritten, so the next
// batch writes the status again even though the pod's record does not
// differ from it; once a write went through, batches leave the pod alone.
TEST(CorvletStatusManagerSyncTest, ARefusedWriteIsRetriedByTheNextBatchOnly) {
  using boost::beast::http::verb;
  PodAPI api;
  api.FailPuts("p-1", 1);
  base::clock::FakeClock clock;
  pod::Manager pods{pod::NewBasicMirrorClient(nullptr)};
  auto p = MakePod("1");
  // Written again at every batch (its record never holds the status): each
  // of its writes marks a batch's end, which syncs pod 1 first.
  auto marker = MakePod("z");
  pods.AddPod(p);
  pods.AddPod(marker);
  std::stop_source stop;
  Manager m(api.Client(), &pods, nullptr, std::chrono::seconds(10), clock);
  m.SetPodStatus(*p, Ready("True", {}));
  m.SetPodStatus(*marker, Ready("True", {}));
  p->Status = *m.GetPodStatus("1");  // no drift to reconcile
  m.Start(stop.get_token());
  ASSERT_TRUE(api.WaitFor(verb::put, "p-z", 1));
  ASSERT_EQ(api.Of(verb::put, "p-1").size(), 1u);
  auto batch = [&](size_t n) {
    clock.BlockUntilWaiters(1);
    clock.Step(std::chrono::seconds(10));
    ASSERT_TRUE(api.WaitFor(verb::put, "p-z", n));
  };
  batch(2);
  EXPECT_EQ(api.Of(verb::put, "p-1").size(), 2u) << "the refused write was not tried again";
  batch(3);
  EXPECT_EQ(api.Of(verb::put, "p-1").size(), 2u) << "a written status was written again";
  stop.request_stop();
}

// A write that throws is reported as a crash and the writer goes on: the
// next pod's status is still written.
TEST(CorvletStatusManagerSyncTest, AWriteThatThrowsIsReportedAndTheWriterGoesOn) {
  using boost::beast::http::verb;
  ::unicorv::machinery::util::runtime::testing::PanicRecorder panics;
  PodAPI api;
  api.Serve("p-1", R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p-1","namespace":"default","uid":"1",)"
                   R"("deletionTimestamp":"2027-01-01T00:00:00Z"}})");
  base::clock::FakeClock clock;
  pod::Manager pods{pod::NewBasicMirrorClient(nullptr)};
  auto deleting = MakePod("1");
  deleting->ObjectMeta.DeletionTimestamp = metav1::Now();
  auto next = MakePod("2");
  pods.AddPod(deleting);
  pods.AddPod(next);
  std::stop_source stop;
  Manager m(
      api.Client(), &pods,
      [](const v1::Pod&, const v1::PodStatus&) -> bool { throw std::runtime_error("the reclaim check broke"); },
      std::chrono::seconds(10), clock);
  m.Start(stop.get_token());
  m.SetPodStatus(*deleting, Ready("False", {}));
  ASSERT_TRUE(api.WaitFor(verb::put, "p-1", 1));
  m.SetPodStatus(*next, Ready("True", {}));
  ASSERT_TRUE(api.WaitFor(verb::put, "p-2", 1)) << "the writer ended with the throw";
  EXPECT_TRUE(api.Of(verb::delete_, "p-1").empty());
  stop.request_stop();
  EXPECT_EQ(panics.Texts(), std::vector<std::string>{"the reclaim check broke"});
}

// A static pod's status goes to its mirror pod: while there is none the
// batch passes the pod over; once there is, the status is written to the
// mirror pod and the version written is kept under the mirror's UID, so
// later batches write nothing more while the mirror pod holds that status.
TEST(CorvletStatusManagerSyncTest, AStaticPodsStatusGoesToItsMirrorPodOnceThereIsOne) {
  using boost::beast::http::verb;
  PodAPI api;
  api.Missing("p-a");
  base::clock::FakeClock clock;
  pod::Manager pods{pod::NewBasicMirrorClient(nullptr)};
  auto fixed = MakePod("a");
  fixed->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = types::kFileSource;
  // Written again at every batch (its record never holds the status): each
  // of its writes marks a batch's end, which syncs pod "a" first.
  auto marker = MakePod("z");
  pods.AddPod(fixed);
  pods.AddPod(marker);
  std::stop_source stop;
  Manager m(api.Client(), &pods, nullptr, std::chrono::seconds(10), clock);
  m.SetPodStatus(*fixed, Ready("True", {}));
  m.SetPodStatus(*marker, Ready("True", {}));
  m.Start(stop.get_token());
  ASSERT_TRUE(api.WaitFor(verb::put, "p-z", 1));
  auto batch = [&](size_t n) {
    clock.BlockUntilWaiters(1);
    clock.Step(std::chrono::seconds(10));
    ASSERT_TRUE(api.WaitFor(verb::put, "p-z", n));
  };
  // No mirror pod: the queued write found none, and the batch asks nothing.
  batch(2);
  EXPECT_EQ(api.Of(verb::get, "p-a").size(), 1u);
  EXPECT_TRUE(api.Of(verb::put, "p-a").empty());

  auto mirror = MakePod("m");
  mirror->ObjectMeta.Name = fixed->ObjectMeta.Name;
  mirror->ObjectMeta.Annotations[types::kConfigMirrorAnnotationKey] = "";
  mirror->Status = *m.GetPodStatus("a");
  pods.AddPod(mirror);
  api.Serve("p-a", R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p-a","namespace":"default","uid":"m"}})");
  batch(3);
  auto writes = api.Of(verb::put, "p-a");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].body.find(R"("uid":"m")"), std::string::npos) << writes[0].body;
  EXPECT_NE(writes[0].body.find(R"("type":"Ready")"), std::string::npos) << writes[0].body;
  batch(4);
  EXPECT_EQ(api.Of(verb::put, "p-a").size(), 1u) << "the version written was not kept under the mirror's UID";
  stop.request_stop();
}

// A queued request of a static pod is weighed against the version written
// under its mirror pod's UID: once a batch has written that version, the
// request writes nothing (a request under the static pod's own UID, under
// which nothing is ever recorded, wrote every time, and an older one
// overwrote what the batch had written).
TEST(CorvletStatusManagerSyncTest, AStaticPodsQueuedRequestIsWeighedUnderItsMirrorPodsUID) {
  using boost::beast::http::verb;
  PodAPI api;
  api.Serve("p-a", R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p-a","namespace":"default","uid":"m"}})");
  base::clock::FakeClock clock;
  pod::Manager pods{pod::NewBasicMirrorClient(nullptr)};
  auto fixed = MakePod("a");
  fixed->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = types::kFileSource;
  auto mirror = MakePod("m");
  mirror->ObjectMeta.Name = fixed->ObjectMeta.Name;
  mirror->ObjectMeta.Annotations[types::kConfigMirrorAnnotationKey] = "";
  auto marker = MakePod("y");
  pods.AddPod(fixed);
  pods.AddPod(mirror);
  pods.AddPod(marker);
  std::stop_source stop;
  Manager m(api.Client(), &pods, nullptr, std::chrono::seconds(10), clock);
  m.SetPodStatus(*fixed, Ready("True", {}));  // queued, version 1
  m.SyncBatch();                              // writes version 1 to the mirror pod
  ASSERT_EQ(api.Of(verb::put, "p-a").size(), 1u);
  m.SetPodStatus(*marker, Ready("True", {}));  // queued behind the static pod's request
  m.Start(stop.get_token());
  // One writer takes the requests in order: the marker's write comes after
  // the static pod's request was weighed.
  ASSERT_TRUE(api.WaitFor(verb::put, "p-y", 1));
  EXPECT_EQ(api.Of(verb::put, "p-a").size(), 1u) << "the written version was weighed under the static pod's UID";
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::status

