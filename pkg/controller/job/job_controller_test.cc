/*
 * Exercises the job controller one Sync or handler call at a time, with in-memory fakes behind its
 * pod control, job client, event recorder and clock. A test fills the informer caches through
 * Fixture, calls the controller directly, then reads the outcome from the fakes and the queue. No
 * workers run, so a key that a handler or timer queues stays there until the test takes it. Status
 * writes and pod actions do not flow back into the caches: a later Sync sees the same job and pods
 * unless the test adds to them.
 */
#include "pkg/controller/job/job_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/testing/fake_pod_control.h"

namespace unicorv::pkg::controller::job {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;
using testing::FakePodControl;

// Answers Get from what Put stored and logs each status write. UpdateStatus leaves stored_ alone,
// so a written status shows up in updates() but not in a later Get.
class FakeJobClient final : public JobClient {
 public:
  void Put(const batch::Job& j) {
    base::MutexLock l(mu_);
    // Keyed by name without the namespace, so two jobs of the same name would overwrite each other
    // here.
    stored_[j.ObjectMeta.Name] = j;
  }
  std::vector<batch::Job> updates() {
    base::MutexLock l(mu_);
    return updates_;
  }
  void Clear() {
    base::MutexLock l(mu_);
    updates_.clear();
  }
  // The answer of every later status write.
  void FailUpdates(Error err) {
    base::MutexLock l(mu_);
    update_err_ = std::move(err);
  }
  std::pair<batch::Job, Error> Get(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = stored_.find(name);
    if (it == stored_.end()) return {{}, Error(apierrors::NewNotFound({"batch", "jobs"}, name))};
    return {it->second, {}};
  }
  std::pair<batch::Job, Error> UpdateStatus(const batch::Job& j) override {
    base::MutexLock l(mu_);
    // Logged before the answer is given, so refused writes count too. The conflict test relies on
    // this to tell one attempt from several.
    updates_.push_back(j);
    return {j, update_err_};
  }

 private:
  base::Mutex mu_;
  Error update_err_ GUARDED_BY(mu_);
  std::map<std::string, batch::Job> stored_ GUARDED_BY(mu_);
  std::vector<batch::Job> updates_ GUARDED_BY(mu_);
};

// Keeps each event as "type reason", for example "Warning TooManyActivePods", in the order they
// arrive. Messages are dropped, so tests do not depend on their wording.
class FakeRecorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string&) override {
    base::MutexLock l(mu_);
    reasons_.push_back(type + " " + reason);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& msg) override {
    // Event takes the lock itself, so it is not taken here. The event's time is dropped.
    Event(o, type, reason, msg);
  }
  std::vector<std::string> reasons() {
    base::MutexLock l(mu_);
    return reasons_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> reasons_ GUARDED_BY(mu_);
};

// The informers' caches are filled by hand; the factory never starts.
class Fixture {
 public:
  // Each pointer set in Options replaces a default that would otherwise go through the clientset,
  // so pod actions, status writes and events end up in the fakes.
  Fixture() {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    Options o;
    o.clock = &clock_;
    o.pod_control = pods_;
    o.jobs = jobs_;
    o.recorder = recorder_;
    controller_ = NewJobController(*factory_, cs_, o);
  }
  template <typename T>
  static cache::ObjectRef Ref(const T& o) {
    return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
  }
  // Fills both the lister's cache and the job client, so a cached read and a direct Get agree on
  // the job. It returns void because ASSERT_TRUE needs that, and a failed assertion leaves just
  // this helper, not the test.
  void PutJob(const batch::Job& j) {
    ASSERT_TRUE(factory_->Batch().V1().Jobs().Informer()->GetIndexer()->Update(Ref(j)).ok());
    jobs_->Put(j);
  }
  // Returns the very object it cached, so a test can hand it to a handler as an informer would.
  // Tests that want a handler to run call it themselves.
  cache::ObjectRef PutPod(const v1::Pod& p) {
    auto ref = Ref(p);
    EXPECT_TRUE(factory_->Core().V1().Pods().Informer()->GetIndexer()->Update(ref).ok());
    return ref;
  }
  // Owned pods of `job` in the given phases ("" for a pending pod).
  void PutPods(const batch::Job& job, const std::vector<std::string>& phases) {
    for (const auto& phase : phases) {
      v1::Pod p;
      p.ObjectMeta.Namespace = "default";
      // The number keeps growing over the fixture's life, so a second PutPods adds pods instead of
      // replacing earlier ones. The back-off test builds up pi-0 to pi-3 this way.
      p.ObjectMeta.Name = job.ObjectMeta.Name + "-" + std::to_string(next_pod_++);
      p.ObjectMeta.Labels = {{"job", job.ObjectMeta.Name}};
      // Carries the job's own UID, since a reference with the right name but another UID does not
      // count as this job's.
      p.ObjectMeta.OwnerReferences = {{"batch/v1", "Job", job.ObjectMeta.Name, job.ObjectMeta.UID, true, true}};
      p.ObjectMeta.ResourceVersion = "1";
      p.Status.Phase = phase.empty() ? "Pending" : phase;
      PutPod(p);
    }
  }
  // The status of the latest write, which may stem from an earlier sync if the last one wrote
  // nothing. With no write at all the test fails, but an empty status is returned so that back()
  // is not called on an empty vector.
  batch::JobStatus LastStatus() {
    auto u = jobs_->updates();
    EXPECT_FALSE(u.empty());
    return u.empty() ? batch::JobStatus{} : u.back().Status;
  }
  metav1::Time Ago(base::clock::Duration d) {
    // Splits the moment into whole seconds and the nanoseconds left over: 1,500,000,000 ns becomes
    // 1 s and 500,000,000 ns.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((clock_.Now() - d).time_since_epoch()).count();
    return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
  }

  // Declared ahead of the factory and controller because members are destroyed in reverse order:
  // the controller holds a raw pointer to this clock, which must outlive it.
  base::clock::FakeClock clock_;
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakePodControl> pods_ = std::make_shared<FakePodControl>();
  std::shared_ptr<FakeJobClient> jobs_ = std::make_shared<FakeJobClient>();
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<JobController> controller_;
  int next_pod_ = 0;
};

// Name, UID and selector are fixed, and the labels PutPods gives to pods of "pi" match that
// selector. An empty optional leaves the field unset, which for completions means that one success
// is enough once no pod runs.
batch::Job NewJob(std::optional<int32_t> parallelism, std::optional<int32_t> completions) {
  batch::Job j;
  j.ObjectMeta.Namespace = "default";
  j.ObjectMeta.Name = "pi";
  j.ObjectMeta.UID = "uid-pi";
  j.ObjectMeta.ResourceVersion = "1";
  j.Spec.Parallelism = parallelism;
  j.Spec.Completions = completions;
  j.Spec.BackoffLimit = 6;
  j.Spec.Selector = metav1::LabelSelector{};
  j.Spec.Selector->MatchLabels = {{"job", "pi"}};
  j.Spec.Template.ObjectMeta.Labels = {{"job", "pi"}};
  return j;
}

// The reason must match exactly, also when it is left out: the default finds a condition whose
// reason is empty, not one with any reason.
bool HasCondition(const batch::JobStatus& s, const std::string& type, const std::string& reason = "") {
  for (const auto& c : s.Conditions) {
    if (c.Type == type && c.Status == "True" && c.Reason == reason) return true;
  }
  return false;
}

// Each row is one Sync over a fresh fixture. It gives the pods in the cache, then the expected
// creations and deletions and the status written afterwards.
TEST(JobControllerTest, SizesPodsAndDecidesCompletion) {
  struct Case {
    const char* name;
    std::optional<int32_t> parallelism, completions;
    std::vector<std::string> pods;
    int creates, deletes;
    int32_t active, succeeded, failed;
    bool complete;
    std::vector<std::string> events;
    // Needed where the counts after the sync would equal a fresh job's. Deleting both pods of a
    // zero-parallelism job ends at 0 active; were 0 stored as well, nothing would be written and
    // LastStatus would have nothing to read.
    int32_t stored_active = 0;  // the counts the cache shows before the sync
  };
  // The active count already includes what the sync just did. With 4 of 5 completions done, one
  // pod remains to be started although parallelism is 2, so active is 1. With 600 running and none
  // wanted, 500 go and 100 stay counted. In the surplus row the running pod is left alone, so it
  // still counts as active on a complete job.
  const Case cases[] = {
      {"starts parallelism pods", 2, std::nullopt, {}, 2, 0, 2, 0, 0, false, {}},
      {"no new pod once one succeeded", 2, std::nullopt, {"Succeeded", "Running"}, 0, 0, 1, 1, 0, false, {}},
      {"complete when none runs, a failure does not block", 2, std::nullopt, {"Succeeded", "Failed"}, 0, 0, 0, 1, 1,
       true, {}},
      {"remaining completions capped by parallelism", 2, 5, {"Succeeded", "Succeeded", "Succeeded", "Succeeded"}, 1,
       0, 1, 4, 0, false, {}},
      {"surplus successes complete with warnings", 2, 3,
       {"Succeeded", "Succeeded", "Succeeded", "Succeeded", "Running"}, 0, 0, 1, 4, 0, true,
       {"Warning TooManyActivePods", "Warning TooManySucceededPods"}},
      {"parallelism zero deletes every active pod", 0, std::nullopt, {"Running", ""}, 0, 2, 0, 0, 0, false, {}, 2},
      {"too many active pods are cut to parallelism", 1, 4, {"Running", "Running", "Running"}, 0, 2, 1, 0, 0, false,
       {}},
      // One thread a pod: a wide job starts a burst a sync, not a thread for
      // each of its pods at once.
      {"a wide job creates a burst a sync", 2000, 2000, {}, kBurstPods, 0, kBurstPods, 0, 0, false, {}},
      {"a surplus is deleted a burst a sync", 0, std::nullopt, std::vector<std::string>(600, "Running"), 0, kBurstPods,
       100, 0, 0, false, {}, 600},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    auto job = NewJob(tc.parallelism, tc.completions);
    job.Status.Active = tc.stored_active;
    f.PutJob(job);
    f.PutPods(job, tc.pods);
    // An Error tests true when it holds an error, so ASSERT_FALSE means the sync succeeded.
    ASSERT_FALSE(f.controller_->Sync("default/pi"));
    EXPECT_EQ(static_cast<int>(f.pods_->creates().size()), tc.creates);
    EXPECT_EQ(static_cast<int>(f.pods_->deletes().size()), tc.deletes);
    auto s = f.LastStatus();
    EXPECT_EQ(s.Active, tc.active);
    EXPECT_EQ(s.Succeeded, tc.succeeded);
    EXPECT_EQ(s.Failed, tc.failed);
    EXPECT_EQ(HasCondition(s, kJobComplete), tc.complete);
    EXPECT_EQ(s.CompletionTime.has_value(), tc.complete);
    EXPECT_TRUE(s.StartTime.has_value());
    // Compares order as well as content: the warning about active pods comes before the one about
    // succeeded pods.
    EXPECT_EQ(f.recorder_->reasons(), tc.events);
    for (const auto& c : f.pods_->creates()) {
      // Stops the test before a missing owner reference is dereferenced below.
      ASSERT_TRUE(c.ref);
      EXPECT_EQ(c.ref->Kind, "Job");
      EXPECT_EQ(c.ref->UID, "uid-pi");
    }
  }
}

TEST(JobControllerTest, ActiveDeadline) {
  // Past the deadline: every active pod goes and the job fails.
  {
    Fixture f;
    auto job = NewJob(3, std::nullopt);
    job.Spec.ActiveDeadlineSeconds = 60;
    job.Status.StartTime = f.Ago(100s);
    f.PutJob(job);
    f.PutPods(job, {"Running", "Running", "", "Failed"});
    ASSERT_FALSE(f.controller_->Sync("default/pi"));
    // Two running pods and the pending one; the pod that already failed is not deleted.
    EXPECT_EQ(f.pods_->deletes().size(), 3u);
    EXPECT_TRUE(f.pods_->creates().empty());
    auto s = f.LastStatus();
    EXPECT_EQ(s.Active, 0);
    // The three pods deleted for the deadline count as failed on top of the one that had failed: 3
    // + 1 = 4.
    EXPECT_EQ(s.Failed, 4);
    EXPECT_TRUE(HasCondition(s, kJobFailed, "DeadlineExceeded"));
    EXPECT_EQ(f.recorder_->reasons(), std::vector<std::string>{"Normal DeadlineExceeded"});
  }
  // Before it: the key comes back when the remaining time has passed.
  {
    Fixture f;
    auto job = NewJob(1, std::nullopt);
    job.Spec.ActiveDeadlineSeconds = 60;
    // 10 of the 60 seconds are used up, so the key is due in 50: still absent after a step of 49,
    // there after one more.
    job.Status.StartTime = f.Ago(10s);
    f.PutJob(job);
    f.PutPods(job, {"Running"});
    ASSERT_FALSE(f.controller_->Sync("default/pi"));
    EXPECT_EQ(f.controller_->queue()->Len(), 0);
    f.clock_.Step(49s);
    EXPECT_EQ(f.controller_->queue()->Len(), 0);
    f.clock_.Step(1s);
    EXPECT_EQ(f.controller_->queue()->Get(), "default/pi");  // waits for the timer's delivery
  }
}

// The deadline counts from the start time and holds once exactly that many
// seconds have passed; without either there is none.
TEST(JobControllerTest, PastActiveDeadlineBoundaries) {
  // The same moment as the Unix(1000, 0) start time set below, so since_start is exactly the job's
  // age.
  const auto start = base::clock::Time(std::chrono::seconds(1000));
  struct Case {
    const char* name;
    std::optional<int64_t> deadline;
    bool started;
    base::clock::Duration since_start;
    bool past;
  };
  // An unset deadline differs from a deadline of 0, which has passed at the very start.
  // 10,000,000,000 s would be 10^19 ns, above the 64-bit limit of about 9.2 * 10^18, while fifty
  // years, about 1.6 * 10^18 ns, still fit; a deadline converted to nanoseconds without care would
  // overflow and seem past.
  const Case cases[] = {
      {"no deadline", std::nullopt, true, 1h, false},
      {"not started", 60, false, 1h, false},
      {"a moment before", 60, true, 59s + 999ms, false},
      {"exactly at", 60, true, 60s, true},
      {"after", 60, true, 61s, true},
      {"zero deadline at the start", 0, true, 0s, true},
      // Seconds past what the clock's nanoseconds hold: a deadline far off.
      {"the longest deadline, fifty years on", std::numeric_limits<int64_t>::max(), true, 50 * 8760h, false},
      {"past the clock's nanoseconds", 10'000'000'000, true, 50 * 8760h, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    batch::Job job;
    job.Spec.ActiveDeadlineSeconds = tc.deadline;
    if (tc.started) job.Status.StartTime = metav1::Time::Unix(1000, 0);
    EXPECT_EQ(PastActiveDeadline(job, start + tc.since_start), tc.past);
  }
}

// Walks one job through three failures with a limit of 2: a pause of 10 s, then one of 20 s, then
// the end of the job. Cached pods pile up, so each PutPods raises the failed count by one.
TEST(JobControllerTest, FailedPodsAreReplacedAfterBackoffUntilTheLimit) {
  Fixture f;
  auto job = NewJob(1, 1);
  job.Spec.BackoffLimit = 2;
  f.PutJob(job);
  f.PutPods(job, {"Failed"});
  // First failure: no replacement for 10 s; the key is queued for then.
  ASSERT_FALSE(f.controller_->Sync("default/pi"));
  EXPECT_TRUE(f.pods_->creates().empty());
  // The failure is reported at once, even though its replacement still waits.
  EXPECT_EQ(f.LastStatus().Failed, 1);
  f.clock_.Step(9s);
  // A sync during the pause must not restart it: the wait runs from when this failed count was
  // first seen, so the replacement is still due one second later.
  ASSERT_FALSE(f.controller_->Sync("default/pi"));
  EXPECT_TRUE(f.pods_->creates().empty());
  f.clock_.Step(1s);
  EXPECT_EQ(f.controller_->queue()->Get(), "default/pi");
  // Gives the key back to the queue; while it is held as being processed, adding it again would
  // not make it available to Get.
  f.controller_->queue()->Done("default/pi");
  ASSERT_FALSE(f.controller_->Sync("default/pi"));
  EXPECT_EQ(f.pods_->creates().size(), 1u);
  f.pods_->Clear();
  // Stands in for the informer event of the pod just created. While that creation is still
  // expected, the next sync would hold back its pod actions.
  f.controller_->expectations().CreationObserved("default/pi");

  // Second failure: the pause doubles.
  f.PutPods(job, {"Failed"});
  ASSERT_FALSE(f.controller_->Sync("default/pi"));
  f.clock_.Step(19s);
  ASSERT_FALSE(f.controller_->Sync("default/pi"));
  EXPECT_TRUE(f.pods_->creates().empty());
  f.clock_.Step(1s);
  ASSERT_FALSE(f.controller_->Sync("default/pi"));
  EXPECT_EQ(f.pods_->creates().size(), 1u);
  // Two failures equal the limit of 2 and do not exceed it, so the job goes on.
  EXPECT_FALSE(HasCondition(f.LastStatus(), kJobFailed, "BackoffLimitExceeded"));
  f.pods_->Clear();

  // Past the limit: the job fails and its running pod is deleted.
  f.PutPods(job, {"Failed", "Running"});
  ASSERT_FALSE(f.controller_->Sync("default/pi"));
  EXPECT_TRUE(f.pods_->creates().empty());
  EXPECT_EQ(f.pods_->deletes().size(), 1u);
  auto s = f.LastStatus();
  EXPECT_TRUE(HasCondition(s, kJobFailed, "BackoffLimitExceeded"));
  // Three failed pods plus the running one that was deleted when the job failed.
  EXPECT_EQ(s.Failed, 4);
  EXPECT_EQ(s.Active, 0);
}

TEST(JobControllerTest, WritesOnlyWhatChanged) {
  // A finished job is left alone.
  {
    Fixture f;
    auto job = NewJob(1, 1);
    // The cache holds no pods, so an unfinished job with these numbers would get one; the
    // condition alone keeps the sync from acting.
    job.Status.Conditions.push_back({kJobComplete, "True", {}, {}, "", ""});
    f.PutJob(job);
    ASSERT_FALSE(f.controller_->Sync("default/pi"));
    EXPECT_TRUE(f.jobs_->updates().empty());
    EXPECT_TRUE(f.pods_->creates().empty());
  }
  // A status that already matches is not written.
  {
    Fixture f;
    auto job = NewJob(1, 1);
    // Matches the one running pod, which is also all the job wants, so neither a pod action nor a
    // write is due. The unset start time alone does not cause a write.
    job.Status.Active = 1;
    f.PutJob(job);
    f.PutPods(job, {"Running"});
    ASSERT_FALSE(f.controller_->Sync("default/pi"));
    EXPECT_TRUE(f.jobs_->updates().empty());
  }
  // Unmet expectations hold pod actions back, but the counts are written.
  {
    Fixture f;
    auto job = NewJob(2, std::nullopt);
    f.PutJob(job);
    f.PutPods(job, {"Running"});
    // One of two wanted pods runs, so the sync would otherwise create another. The status
    // therefore shows 1 active, not 2.
    ASSERT_TRUE(f.controller_->expectations().ExpectCreations("default/pi", 1).ok());
    ASSERT_FALSE(f.controller_->Sync("default/pi"));
    EXPECT_TRUE(f.pods_->creates().empty());
    EXPECT_EQ(f.LastStatus().Active, 1);
  }
  // A job being deleted gets no pods, but its counts.
  {
    Fixture f;
    auto job = NewJob(2, std::nullopt);
    job.ObjectMeta.DeletionTimestamp = f.Ago(0s);
    f.PutJob(job);
    f.PutPods(job, {"Succeeded"});
    ASSERT_FALSE(f.controller_->Sync("default/pi"));
    EXPECT_TRUE(f.pods_->creates().empty());
    // One success with no active pod completes the job even while it is being deleted.
    EXPECT_TRUE(HasCondition(f.LastStatus(), kJobComplete));
  }
  // A selector that cannot be read stops the sync before anything is counted
  // or written.
  {
    Fixture f;
    auto job = NewJob(1, std::nullopt);
    // "Bogus" is not a selector operator, so converting the selector fails.
    job.Spec.Selector->MatchExpressions.push_back({"job", "Bogus", {"pi"}});
    f.PutJob(job);
    Error err = f.controller_->Sync("default/pi");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("couldn't convert Job selector: ")) << err.Text();
    EXPECT_TRUE(f.pods_->creates().empty());
    EXPECT_TRUE(f.jobs_->updates().empty());
  }
  // A status write the server refuses fails the sync with its error, so the
  // key is retried; it is written once, not again in the same sync.
  {
    Fixture f;
    auto job = NewJob(1, 1);
    f.PutJob(job);
    f.PutPods(job, {"Succeeded"});
    f.jobs_->FailUpdates(Error(apierrors::NewConflict({"batch", "jobs"}, "pi", Error(base::Internal("stale")))));
    Error err = f.controller_->Sync("default/pi");
    ASSERT_TRUE(err);
    // The conflict must stay recognizable to the caller, not merely appear as some error.
    EXPECT_TRUE(apierrors::IsConflict(err)) << err.Text();
    EXPECT_EQ(f.jobs_->updates().size(), 1u);
  }
}

TEST(JobControllerTest, KeysAndHandlers) {
  Fixture f;
  // A key without a namespace is an error, while a well-formed key whose job no longer exists
  // succeeds, so it is not retried.
  auto err = f.controller_->Sync("pi");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid job key \"pi\""), std::string::npos);
  EXPECT_FALSE(f.controller_->Sync("default/gone"));

  auto job = NewJob(1, std::nullopt);
  f.PutJob(job);
  // An owned pod counts one expected creation down and wakes its job.
  ASSERT_TRUE(f.controller_->expectations().ExpectCreations("default/pi", 1).ok());
  v1::Pod p;
  p.ObjectMeta.Namespace = "default";
  p.ObjectMeta.Name = "pi-x";
  p.ObjectMeta.Labels = {{"job", "pi"}};
  p.ObjectMeta.ResourceVersion = "1";
  p.ObjectMeta.OwnerReferences = {{"batch/v1", "Job", "pi", "uid-pi", true, true}};
  f.controller_->AddPod(f.PutPod(p));
  EXPECT_TRUE(f.controller_->expectations().SatisfiedExpectations("default/pi"));
  EXPECT_EQ(f.controller_->queue()->Len(), 1);
  // Empties the queue for the next step. Without Done the key would count as being processed, and
  // the next event would leave Len at 0 instead of 1.
  f.controller_->queue()->Done(*f.controller_->queue()->Get());
  // Its deletion counts one expected deletion down and wakes the job too.
  ASSERT_TRUE(f.controller_->expectations().ExpectDeletions("default/pi", 1).ok());
  // The pod is still in the cache here; the handler works from the object it is given.
  f.controller_->DeletePod(Fixture::Ref(p));
  EXPECT_TRUE(f.controller_->expectations().SatisfiedExpectations("default/pi"));
  EXPECT_EQ(f.controller_->queue()->Len(), 1);
  f.controller_->queue()->Done(*f.controller_->queue()->Get());
  // A reference to another job with the same name, or to another kind, wakes nothing.
  for (auto ref : {metav1::OwnerReference{"batch/v1", "Job", "pi", "other", true, true},
                   metav1::OwnerReference{"apps/v1beta1", "StatefulSet", "pi", "uid-pi", true, true}}) {
    // The labels still match the job's selector, so an empty queue shows that the owner reference
    // decides: the first has another UID, the second another kind.
    p.ObjectMeta.OwnerReferences = {ref};
    f.controller_->AddPod(f.PutPod(p));
    EXPECT_EQ(f.controller_->queue()->Len(), 0);
  }
  // A resync (same resource version) wakes nothing; an orphan whose labels
  // now match wakes the job.
  p.ObjectMeta.OwnerReferences.clear();
  auto old_ref = f.PutPod(p);
  // The labels of this orphan already match, so the equal resource versions are what keeps the job
  // from being woken.
  f.controller_->UpdatePod(old_ref, old_ref);
  EXPECT_EQ(f.controller_->queue()->Len(), 0);
  // Copied before p's labels change: p becomes the old version, which the job does not select, and
  // the copy the new one, which it does.
  v1::Pod relabeled = p;
  relabeled.ObjectMeta.ResourceVersion = "2";
  p.ObjectMeta.Labels = {{"job", "other"}};
  f.controller_->UpdatePod(Fixture::Ref(p), f.PutPod(relabeled));
  EXPECT_EQ(f.controller_->queue()->Len(), 1);

  // An orphan two jobs select: the user is told, the labels printed as a map.
  auto twin = NewJob(1, std::nullopt);
  // Name and UID change but the selector stays that of "pi", so both jobs now select the same
  // pods.
  twin.ObjectMeta.Name = "pi2";
  twin.ObjectMeta.UID = "uid-pi2";
  f.PutJob(twin);
  // Has no owner, since the references were cleared before the copy was made; an owned pod would
  // be matched by its reference instead of by labels.
  v1::Pod shared = relabeled;
  shared.ObjectMeta.Name = "pi-shared";
  shared.ObjectMeta.Labels = {{"job", "pi"}, {"tier", "batch"}};
  // Must exist before the handler runs, or the message would not be captured.
  base::testing::LogCapture log;
  f.controller_->AddPod(f.PutPod(shared));
  const std::string said = "user error! more than one job is selecting pods with labels: map[job:pi tier:batch]";
  auto lines = log.Lines();
  // Compares the end of each line, so whatever the logger puts in front does not matter. The
  // labels are expected in key order, "job" before "tier".
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(said); }));
}

}  // namespace
}  // namespace unicorv::pkg::controller::job
