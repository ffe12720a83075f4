/*
 * Tests the schedule helpers directly and the controller through SyncLists, with fakes in place of
 * the API server and the event recorder. Fixture joins a fake clock, one FakeAPI for all three
 * control interfaces and a FakeRecorder into a controller without a client. A test builds a cron
 * job and its children, runs a pass at a fixed time, and then checks the write calls in order, the
 * stored statuses and the event reasons. The fakes do not carry a pass's effects over to the next
 * one: the test hands the lists in anew each time.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/cronjob/cronjob_controller.h"
#include "pkg/controller/cronjob/utils.h"

namespace unicorv::pkg::controller::cronjob {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;

// Takes the parsed value without a check, so the text must be a valid RFC 3339 time.
metav1::Time T(const char* rfc3339) { return *metav1::Time::ParseRFC3339(rfc3339); }

// The plain starting point: no last start, deadline, suspension or history limits. Without a last
// start the search for due times begins at `created`, and without limits the cleanup makes no
// status write, so the last stored status comes from the sync itself.
batch::CronJob NewCronJob(const std::string& schedule, const char* created) {
  batch::CronJob cj;
  cj.ObjectMeta.Namespace = "default";
  cj.ObjectMeta.Name = "nightly";
  cj.ObjectMeta.UID = "uid-cj";
  cj.ObjectMeta.ResourceVersion = "1";
  cj.ObjectMeta.CreationTimestamp = T(created);
  cj.Spec.Schedule = schedule;
  cj.Spec.ConcurrencyPolicy = "Allow";
  cj.Spec.JobTemplate.Spec.Parallelism = 1;
  cj.Spec.JobTemplate.Spec.Template.Spec.RestartPolicy = "Never";
  return cj;
}

// Reduces times to Unix seconds, so that comparisons do not depend on how a time is represented.
std::vector<int64_t> Seconds(const std::vector<metav1::Time>& v) {
  std::vector<int64_t> out;
  for (const auto& t : v) out.push_back(t.UnixSeconds());
  return out;
}

// Checks which start times count as unmet between the last start, or the creation if there is
// none, and now. The result must be ordered from oldest to newest, because the controller starts
// the last one.
TEST(CronJobScheduleTest, UnmetStartTimes) {
  struct Case {
    const char* name;
    const char* schedule;
    const char* created;
    const char* last;  // "" for none
    std::optional<int64_t> deadline;
    const char* now;
    std::vector<const char*> want;
    const char* error;  // substring; "" for none
  };
  // The deadline moves the start of the search forward. At 12:00:30 a deadline of 200 s reaches
  // back to 11:57:10, which leaves 11:58, 11:59 and 12:00 although the last start was a month
  // earlier. At 12:00:45 a deadline of 30 s reaches back to 12:00:15, so 12:00 is already too
  // late. For the limit, every minute from 10:20 to 12:00 gives exactly 100 times, and from 10:19
  // it gives 101. The schedule for 30 February has no matching day at all.
  const Case cases[] = {
      {"hourly, two missed", "0 * * * *", "2017-01-01T00:00:00Z", "2017-06-01T10:00:00Z", std::nullopt,
       "2017-06-01T12:30:00Z", {"2017-06-01T11:00:00Z", "2017-06-01T12:00:00Z"}, ""},
      {"a time equal to now is due", "0 * * * *", "2017-01-01T00:00:00Z", "2017-06-01T11:00:00Z", std::nullopt,
       "2017-06-01T12:00:00Z", {"2017-06-01T12:00:00Z"}, ""},
      {"created after now", "* * * * *", "2017-06-01T13:00:00Z", "", std::nullopt, "2017-06-01T12:00:00Z", {}, ""},
      {"deadline zero never starts", "* * * * *", "2017-06-01T11:00:00Z", "", 0, "2017-06-01T12:00:30Z", {}, ""},
      {"deadline bounds the search", "* * * * *", "2017-01-01T00:00:00Z", "2017-05-01T00:00:00Z", 200,
       "2017-06-01T12:00:30Z",
       {"2017-06-01T11:58:00Z", "2017-06-01T11:59:00Z", "2017-06-01T12:00:00Z"}, ""},
      {"deadline passed", "0 * * * *", "2017-01-01T00:00:00Z", "2017-06-01T11:00:00Z", 30, "2017-06-01T12:00:45Z", {},
       ""},
      {"exactly 100 is a list", "* * * * *", "2017-06-01T10:20:00Z", "", std::nullopt, "2017-06-01T12:00:00Z", {},
       ""},
      {"101 is an error", "* * * * *", "2017-06-01T10:19:00Z", "", std::nullopt, "2017-06-01T12:00:00Z", {},
       "Too many missed start time (> 100)"},
      {"never fires: reported as too many", "0 0 30 2 *", "2017-01-01T00:00:00Z", "", std::nullopt,
       "2017-06-01T12:00:00Z", {}, "Too many missed start time (> 100)"},
      {"unparseable", "* * * *", "2017-01-01T00:00:00Z", "", std::nullopt, "2017-06-01T12:00:00Z", {},
       "Unparseable schedule: * * * * : Expected exactly 5 fields, found 4"},
      {"empty", "", "2017-01-01T00:00:00Z", "", std::nullopt, "2017-06-01T12:00:00Z", {},
       "Unparseable schedule:  : Empty spec string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cj = NewCronJob(tc.schedule, tc.created);
    // An empty text leaves the field unset, which is different from a last start at some very
    // early time.
    if (*tc.last) cj.Status.LastScheduleTime = T(tc.last);
    cj.Spec.StartingDeadlineSeconds = tc.deadline;
    auto got = GetRecentUnmetScheduleTimes(cj, T(tc.now));
    // Error cases compare only a part of the message, and their `want` list is not looked at.
    if (*tc.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.status().message().find(tc.error), std::string::npos) << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    // This case leaves `want` empty and is checked by its count alone.
    if (std::string(tc.name) == "exactly 100 is a list") {
      EXPECT_EQ(got->size(), 100u);
      continue;
    }
    std::vector<int64_t> want;
    for (const char* w : tc.want) want.push_back(T(w).UnixSeconds());
    EXPECT_EQ(Seconds(*got), want);
  }
}

// Follows a job from the template to its parent and back: GetJobFromTemplate writes the link,
// GetParentUIDFromJob reads it, and GroupJobsByParent relies on it.
TEST(CronJobScheduleTest, JobsFromTemplatesAndTheirParents) {
  auto cj = NewCronJob("0 0 * * *", "2017-01-01T00:00:00Z");
  // The template already uses the created-by key. The helper must overwrite that value, yet keep
  // the unrelated annotation "a".
  cj.Spec.JobTemplate.ObjectMeta.Annotations = {{kCreatedByAnnotation, "user's"}, {"a", "b"}};
  auto job = GetJobFromTemplate(cj, T("2017-09-01T00:00:00Z"));
  ASSERT_TRUE(job.ok()) << job.status().message();
  // The name ends in the scheduled time as Unix seconds: 2017-09-01T00:00:00Z is 1504224000. The
  // same scheduled time therefore gives the same name.
  EXPECT_EQ(job->ObjectMeta.Name, "nightly-1504224000");
  // The template job has no namespace; the create call supplies it.
  EXPECT_EQ(job->ObjectMeta.Namespace, "");
  EXPECT_TRUE(job->ObjectMeta.Labels.empty());
  EXPECT_EQ(job->ObjectMeta.Annotations.at("a"), "b");
  ASSERT_EQ(job->ObjectMeta.OwnerReferences.size(), 1u);
  EXPECT_EQ(job->ObjectMeta.OwnerReferences[0].Kind, "CronJob");
  EXPECT_EQ(job->ObjectMeta.OwnerReferences[0].APIVersion, "batch/v2alpha1");
  EXPECT_EQ(job->Spec, cj.Spec.JobTemplate.Spec);
  // The created-by annotation (not the user's) ties the job to its parent.
  job->ObjectMeta.Namespace = "default";
  // The namespace had to be set first, because the parent's reference counts only if it names the
  // job's own namespace.
  EXPECT_EQ(GetParentUIDFromJob(*job), std::make_pair(std::string("uid-cj"), true));

  struct Case {
    const char* name;
    std::optional<std::string> annotation;
    std::string ns;
  };
  // Each entry has one reason to have no parent: the annotation is absent, is not valid JSON,
  // names another kind, or names another namespace.
  const Case orphans[] = {
      {"no annotation", std::nullopt, "default"},
      {"unreadable", "{", "default"},
      {"another kind", R"({"kind":"SerializedReference","apiVersion":"v1","reference":{"kind":"ReplicaSet","namespace":"default","uid":"u"}})", "default"},
      {"another namespace", R"({"kind":"SerializedReference","apiVersion":"v1","reference":{"kind":"CronJob","namespace":"other","uid":"u"}})", "default"},
  };
  std::vector<batchv1::Job> all = {*job};
  for (const auto& tc : orphans) {
    SCOPED_TRACE(tc.name);
    batchv1::Job j;
    j.ObjectMeta.Namespace = tc.ns;
    j.ObjectMeta.Name = tc.name;
    if (tc.annotation) j.ObjectMeta.Annotations[kCreatedByAnnotation] = *tc.annotation;
    EXPECT_FALSE(GetParentUIDFromJob(j).second);
    all.push_back(j);
  }
  // The orphans must be left out altogether, not gathered under an empty UID, so one group with
  // the one real child remains.
  auto groups = GroupJobsByParent(all);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups["uid-cj"].size(), 1u);
}

// Covers three helpers the controller builds on: the finished status, the sort order for trimming,
// and the edits of the active list.
TEST(CronJobScheduleTest, FinishedStatusOrderAndActiveList) {
  batchv1::Job j;
  // The first condition is "Failed" with status "False" and must be passed over. Of the two that
  // are true, the earlier one, "Complete", decides.
  j.Status.Conditions = {{"Failed", "False", {}, {}, "", ""}, {"Complete", "True", {}, {}, "", ""},
                         {"Failed", "True", {}, {}, "", ""}};
  EXPECT_EQ(GetFinishedStatus(j), std::make_pair(true, std::string("Complete")));
  // Only the "Failed" condition with status "False" is left, and that does not make the job
  // finished.
  j.Status.Conditions.resize(1);
  EXPECT_FALSE(IsJobFinished(j));

  auto job = [](const char* name, const char* start) {
    batchv1::Job x;
    x.ObjectMeta.Name = name;
    // An empty start leaves the field unset, as for a job that has not started.
    if (*start) x.Status.StartTime = T(start);
    return x;
  };
  // Expected order: "c" started at 09:00 and comes first; "a" and "b-a" share 10:00 and are
  // ordered by name; "b" has no start time and goes last.
  std::vector<batchv1::Job> v = {job("b-a", "2017-01-01T10:00:00Z"), job("b", ""), job("c", "2017-01-01T09:00:00Z"),
                                 job("a", "2017-01-01T10:00:00Z")};
  std::sort(v.begin(), v.end(), JobStartTimeLess);
  std::vector<std::string> names;
  for (const auto& x : v) names.push_back(x.ObjectMeta.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b-a", "b"}));

  batch::CronJob cj;
  // Two entries share the UID "u1" under different names. One call removes both, which shows that
  // entries are matched by UID and not by name.
  cj.Status.Active = {{"Job", "", "a", "u1"}, {"Job", "", "b", "u2"}, {"Job", "", "a2", "u1"}};
  EXPECT_TRUE(InActiveList(cj, "u2"));
  DeleteFromActiveList(&cj, "u1");
  ASSERT_EQ(cj.Status.Active.size(), 1u);
  EXPECT_EQ(cj.Status.Active[0].Name, "b");
  // Removing a UID that is not in the list must change nothing.
  DeleteFromActiveList(&cj, "absent");
  EXPECT_EQ(cj.Status.Active.size(), 1u);
}

// The API as the controller sees it: jobs, pods and cron job status writes.
class FakeAPI final : public JobControlInterface, public PodControlInterface, public CronJobControlInterface {
 public:
  // Notes the call before it can fail, so a refused attempt is visible too. The created job gets a
  // namespace and a UID but is not put into `jobs_`, so GetJob does not find it afterwards.
  std::pair<batchv1::Job, Error> CreateJob(const std::string& ns, const batchv1::Job& job) override {
    base::MutexLock l(mu_);
    calls_.push_back("create " + job.ObjectMeta.Name);
    if (fail_create_) return {{}, Error(apierrors::NewAlreadyExists({"batch", "jobs"}, job.ObjectMeta.Name))};
    batchv1::Job out = job;
    out.ObjectMeta.Namespace = ns;
    out.ObjectMeta.UID = "uid-" + job.ObjectMeta.Name;
    return {out, {}};
  }
  // Only notes the call; the job stays in `jobs_`.
  Error DeleteJob(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    calls_.push_back("delete job " + name);
    return {};
  }
  // Reads leave no trace in `calls_`, so the expected lists of the tests name writes only.
  std::pair<batchv1::Job, Error> GetJob(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = jobs_.find(name);
    if (it == jobs_.end()) return {{}, Error(apierrors::NewNotFound({"batch", "jobs"}, name))};
    return {it->second, {}};
  }
  // Keeps the patch text for the test to inspect and answers with the stored job, to which the
  // patch is not applied.
  std::pair<batchv1::Job, Error> PatchJob(const std::string&, const std::string& name, const std::string&,
                                          const std::string& patch) override {
    base::MutexLock l(mu_);
    calls_.push_back("patch " + name);
    patches_.push_back(patch);
    return {jobs_[name], {}};
  }
  // Reads the parallelism without a check. That holds for the controller, which sets it to 0 just
  // before this call.
  std::pair<batchv1::Job, Error> UpdateJob(const std::string&, const batchv1::Job& job) override {
    base::MutexLock l(mu_);
    calls_.push_back("scale " + job.ObjectMeta.Name + " to " + std::to_string(*job.Spec.Parallelism));
    return {job, {}};
  }
  Error DeletePod(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    calls_.push_back("delete pod " + name);
    if (pod_delete_err_) return pod_delete_err_;
    return {};
  }
  // Builds the pod's name from the selector, so a later "delete pod" entry shows which selector
  // the controller listed with. There is one pod for whatever selector is asked.
  std::pair<v1::PodList, Error> ListPods(const std::string&, const std::string& selector) override {
    base::MutexLock l(mu_);
    v1::PodList list;
    v1::Pod p;
    p.ObjectMeta.Name = "pod-of-" + selector;
    list.Items.push_back(p);
    return {list, {}};
  }
  // Stores the status even when the write is then refused, so the last entry is the last one
  // attempted. `fail_status_` counts down: a value of 1 refuses the first write and lets the
  // following ones through.
  std::pair<batch::CronJob, Error> UpdateStatus(const batch::CronJob& cj) override {
    base::MutexLock l(mu_);
    statuses_.push_back(cj.Status);
    if (fail_status_ > 0) {
      --fail_status_;
      return {{}, Error(apierrors::NewConflict({"batch", "cronjobs"}, cj.ObjectMeta.Name, base::Status()))};
    }
    return {cj, {}};
  }
  // Guards all fields below. It is public because the fixture and some tests set fields directly,
  // and they must take it first.
  base::Mutex mu_;
  std::map<std::string, batchv1::Job> jobs_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<std::string> patches_ GUARDED_BY(mu_);
  std::vector<batch::CronJobStatus> statuses_ GUARDED_BY(mu_);
  bool fail_create_ GUARDED_BY(mu_) = false;
  int fail_status_ GUARDED_BY(mu_) = 0;
  // The default value means no error. Once set, each pod delete answers with it.
  Error pod_delete_err_ GUARDED_BY(mu_);
};

// Keeps the reasons in order and drops the object, type and message, so tests do not depend on the
// wording of events.
class FakeRecorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string&, const std::string& reason,
             const std::string&) override {
    base::MutexLock l(mu_);
    reasons_.push_back(reason);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& msg) override {
    // Event takes the lock itself, so this method must not hold it when it forwards.
    Event(o, type, reason, msg);
  }
  base::Mutex mu_;
  std::vector<std::string> reasons_ GUARDED_BY(mu_);
};

// Wires a controller to the fakes at a fixed time. It has no client, so tests must go through
// SyncLists; SyncAll, Run and Start would need one.
class Fixture {
 public:
  explicit Fixture(const char* now) {
    clock_.SetTime(base::clock::Time(std::chrono::seconds(T(now).UnixSeconds())));
    Options o;
    o.clock = &clock_;
    // The same object serves all three interfaces, so job and pod calls land in one list and their
    // order relative to each other can be checked.
    o.jobs = api_;
    o.pods = api_;
    o.cronjobs = api_;
    o.recorder = recorder_;
    controller_ = CronJobController::New(nullptr, o);
  }
  // A job the cron job made for `scheduled`, finished with `condition` ("" for running).
  batchv1::Job Child(const batch::CronJob& cj, const char* scheduled, const char* condition = "",
                     const char* start = "") {
    // Uses the controller's own template helper, so the job carries the annotation that groups it
    // under `cj`. Setting the namespace completes that link.
    auto j = *GetJobFromTemplate(cj, T(scheduled));
    j.ObjectMeta.Namespace = "default";
    j.ObjectMeta.UID = "uid-" + j.ObjectMeta.Name;
    // Must not be zero, otherwise DeleteJob skips the scale step that the expected calls contain.
    j.Spec.Parallelism = 2;
    j.Spec.Selector = metav1::LabelSelector{};
    // The job's own UID as label value gives each child a selector of its own, and the name of the
    // fake pod shows it.
    j.Spec.Selector->MatchLabels = {{"controller-uid", j.ObjectMeta.UID}};
    if (*condition) j.Status.Conditions = {{condition, "True", {}, {}, "", ""}};
    if (*start) j.Status.StartTime = T(start);
    base::MutexLock l(api_->mu_);
    // Stored as well as returned, because replacing a job reads it again through GetJob. A test
    // that changes the returned job must also change this copy if the controller is to read the
    // change.
    api_->jobs_[j.ObjectMeta.Name] = j;
    return j;
  }
  // Adds the job as the controller would have listed it. The UID must be the child's, or the next
  // pass reports the job as missing.
  static void Activate(batch::CronJob* cj, const batchv1::Job& j) {
    cj->Status.Active.push_back({"Job", "default", j.ObjectMeta.Name, j.ObjectMeta.UID, "batch/v1"});
  }
  std::vector<std::string> calls() {
    base::MutexLock l(api_->mu_);
    return api_->calls_;
  }
  // Needs at least one earlier status write. SyncOne makes one for each cron job it is given, so
  // any pass over a cron job is enough.
  batch::CronJobStatus LastStatus() {
    base::MutexLock l(api_->mu_);
    return api_->statuses_.back();
  }
  std::vector<std::string> reasons() {
    base::MutexLock l(recorder_->mu_);
    return recorder_->reasons_;
  }
  // Declared before the controller, and therefore destroyed after it, since the controller keeps a
  // plain pointer to this clock.
  base::clock::FakeClock clock_;
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<CronJobController> controller_;
};

// Checks the plain start of a job, and that a resumed cron job does not catch up on the times it
// missed.
TEST(CronJobControllerTest, StartsTheLatestDueJob) {
  Fixture f("2017-06-01T12:01:05Z");
  // Created at 12:00:30 and synced at 12:01:05, so 12:01:00 is the one time due.
  auto cj = NewCronJob("* * * * *", "2017-06-01T12:00:30Z");
  f.controller_->SyncLists({}, {cj});
  auto name = "nightly-" + std::to_string(T("2017-06-01T12:01:00Z").UnixSeconds());
  EXPECT_EQ(f.calls(), std::vector<std::string>{"create " + name});
  // This is the second status write, made after the create. The first one still had an empty
  // active list.
  auto s = f.LastStatus();
  ASSERT_EQ(s.Active.size(), 1u);
  EXPECT_EQ(s.Active[0].Name, name);
  // The scheduled 12:01:00 is stored, not the 12:01:05 of the pass.
  EXPECT_EQ(s.LastScheduleTime->UnixSeconds(), T("2017-06-01T12:01:00Z").UnixSeconds());
  EXPECT_EQ(f.reasons(), std::vector<std::string>{"SuccessfulCreate"});

  // Suspended across several due times, then resumed: only the latest starts.
  Fixture g("2017-06-01T12:05:40Z");
  cj.Spec.Suspend = true;
  g.controller_->SyncLists({}, {cj});
  EXPECT_TRUE(g.calls().empty());
  cj.Spec.Suspend = false;
  // The earlier passes worked on copies, so `cj` still has no last start. The times 12:01 to 12:05
  // are all unmet, and one job for 12:05 is expected.
  g.controller_->SyncLists({}, {cj});
  EXPECT_EQ(g.calls(),
            std::vector<std::string>{"create nightly-" + std::to_string(T("2017-06-01T12:05:00Z").UnixSeconds())});
}

// Nothing due, whether the schedule has no time left or cannot be read: the
// same line ends the sync, the unreadable one after its warning.
TEST(CronJobControllerTest, NothingDueIsLogged) {
  struct Case {
    const char* name;
    const char* schedule;
    std::vector<std::string> reasons;
  };
  // The first schedule is next due on 1 January, long after the fixed time. The second has four
  // fields instead of five.
  const Case cases[] = {
      {"no time due yet", "0 0 1 1 *", {}},
      {"unreadable schedule", "* * * *", {"FailedNeedsStart"}},
  };
  // The expected line is logged at verbosity 4 and would not appear at a lower level.
  base::testing::ScopedVerbosity v4(4);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::testing::LogCapture logs;
    Fixture f("2017-06-01T12:00:30Z");
    f.controller_->SyncLists({}, {NewCronJob(tc.schedule, "2017-06-01T12:00:00Z")});
    EXPECT_TRUE(f.calls().empty());
    EXPECT_EQ(f.reasons(), tc.reasons);
    EXPECT_TRUE(logs.Has("No unmet start times for default/nightly"));
  }
}

// Runs each policy against a job from 11:00 that still runs while the one for 12:00 is due.
// Comparing the full call list also fixes the order of a replacement: scale, pods, old job, new
// job.
TEST(CronJobControllerTest, ConcurrencyPolicies) {
  struct Case {
    const char* policy;
    bool listed;  // the running job is in the active list
    std::vector<std::string> calls;
    bool selectorless = false;  // the running job's selector matches everything
  };
  const std::string old_job = "nightly-" + std::to_string(T("2017-06-01T11:00:00Z").UnixSeconds());
  const std::string new_job = "nightly-" + std::to_string(T("2017-06-01T12:00:00Z").UnixSeconds());
  const Case cases[] = {
      {"Allow", true, {"create " + new_job}},
      {"Forbid", true, {}},
      // A running child missing from the list (its status write failed) still blocks.
      {"Forbid", false, {}},
      {"Replace", true,
       {"scale " + old_job + " to 0", "delete pod pod-of-controller-uid=uid-" + old_job, "delete job " + old_job,
        "create " + new_job}},
      // A selector of everything would list every pod of the namespace: no
      // pod is deleted, the job stays and nothing new starts.
      {"Replace", true, {"scale " + old_job + " to 0"}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.policy) + (tc.listed ? " listed" : " unlisted") +
                 (tc.selectorless ? " selectorless" : ""));
    Fixture f("2017-06-01T12:00:30Z");
    auto cj = NewCronJob("0 * * * *", "2017-06-01T10:30:00Z");
    cj.Spec.ConcurrencyPolicy = tc.policy;
    // Makes 12:00 the only unmet time at 12:00:30; without it 11:00 would be unmet too.
    cj.Status.LastScheduleTime = T("2017-06-01T11:00:00Z");
    auto running = f.Child(cj, "2017-06-01T11:00:00Z");
    if (tc.selectorless) {
      // An empty selector matches everything. The stored job has to be changed along with the
      // local one, because the controller reads it back through GetJob before it deletes.
      running.Spec.Selector = metav1::LabelSelector{};
      base::MutexLock l(f.api_->mu_);
      f.api_->jobs_[running.ObjectMeta.Name] = running;
    }
    if (tc.listed) Fixture::Activate(&cj, running);
    f.controller_->SyncLists({running}, {cj});
    EXPECT_EQ(f.calls(), tc.calls);
    // The pass ends at the unusable selector, so this is the last event.
    if (tc.selectorless) EXPECT_EQ(f.reasons().back(), "FailedList");
  }
}

// Checks that the active list is brought in line with the jobs that exist, and what happens if the
// result cannot be stored.
TEST(CronJobControllerTest, ReconcilesTheActiveList) {
  Fixture f("2017-06-01T11:30:00Z");
  auto cj = NewCronJob("0 * * * *", "2017-06-01T10:30:00Z");
  cj.Spec.ConcurrencyPolicy = "Forbid";
  cj.Status.LastScheduleTime = T("2017-06-01T11:00:00Z");
  auto done = f.Child(cj, "2017-06-01T11:00:00Z", "Complete");
  Fixture::Activate(&cj, done);
  // No child has this UID, so the entry stands for a job that vanished without being seen as
  // finished.
  cj.Status.Active.push_back({"Job", "default", "gone", "uid-gone", "batch/v1"});
  f.controller_->SyncLists({done}, {cj});
  EXPECT_TRUE(f.LastStatus().Active.empty());
  // Children are looked at before leftover entries, hence this order. At 11:30 nothing is due, so
  // no further event follows.
  EXPECT_EQ(f.reasons(), (std::vector<std::string>{"SawCompletedJob", "MissingJob"}));

  // A failed first status write ends the sync: nothing starts.
  Fixture g("2017-06-01T12:00:30Z");
  {
    base::MutexLock l(g.api_->mu_);
    g.api_->fail_status_ = 1;
  }
  // `cj` still lists both entries here, and without children both are dropped. "Forbid" would then
  // no longer block the due 12:00 job, so the refused write is what keeps it from starting.
  g.controller_->SyncLists({}, {cj});
  EXPECT_TRUE(g.calls().empty());
}

// Checks how many successful jobs are removed and which ones. The schedule is next due on 1
// January, so no start mixes with the deletions.
TEST(CronJobControllerTest, HistoryLimits) {
  struct Case {
    const char* name;
    std::optional<int32_t> successful;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {"limit 1 keeps the newest", 1, {"a08", "a09"}},
      {"limit 0 removes all", 0, {"a08", "a09", "a10"}},
      {"no limit removes none", std::nullopt, {}},
      {"a negative limit removes none", -1, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f("2017-06-01T12:00:30Z");
    auto cj = NewCronJob("0 0 1 1 *", "2017-06-01T00:00:00Z");
    cj.Spec.SuccessfulJobsHistoryLimit = tc.successful;
    std::vector<batchv1::Job> jobs;
    // Given out of order on purpose of the sort: the oldest start, not the first place in the
    // list, decides which job goes. With limit 1, 3 - 1 = 2 jobs go, "a08" and then "a09".
    for (auto [name, start] : {std::pair{"a10", "2017-06-01T10:00:00Z"}, {"a08", "2017-06-01T08:00:00Z"},
                               {"a09", "2017-06-01T09:00:00Z"}}) {
      auto j = f.Child(cj, start, "Complete", start);
      // Renamed after it was stored, which does no harm here: the cleanup deletes the listed
      // children and does not read them back.
      j.ObjectMeta.Name = name;
      jobs.push_back(j);
    }
    // No limit is set for failed jobs, so this one must survive in each case, even with limit 0
    // for the successful ones.
    jobs.push_back(f.Child(cj, "2017-06-01T11:00:00Z", "Failed"));
    f.controller_->SyncLists(jobs, {cj});
    std::vector<std::string> deleted;
    for (const auto& c : f.calls()) {
      // The prefix "delete job " has 11 characters, so the rest is the job's name.
      if (c.rfind("delete job ", 0) == 0) deleted.push_back(c.substr(11));
    }
    EXPECT_EQ(deleted, tc.deleted);
  }
}

// With a schedule of every minute several times are due, so the deletion time alone keeps a job
// from starting. The active list and the history limit must still be handled.
TEST(CronJobControllerTest, BeingDeletedOnlyTrimsAndReconciles) {
  Fixture f("2017-06-01T12:00:30Z");
  auto cj = NewCronJob("* * * * *", "2017-06-01T11:00:00Z");
  cj.ObjectMeta.DeletionTimestamp = T("2017-06-01T12:00:00Z");
  cj.Spec.SuccessfulJobsHistoryLimit = 0;
  auto done = f.Child(cj, "2017-06-01T11:59:00Z", "Complete");
  Fixture::Activate(&cj, done);
  f.controller_->SyncLists({done}, {cj});
  for (const auto& c : f.calls()) EXPECT_EQ(c.rfind("create", 0), std::string::npos) << c;
  // Scaling and pod deletion come earlier in the list; the job itself goes last.
  EXPECT_EQ(f.calls().back(), "delete job " + done.ObjectMeta.Name);
  EXPECT_TRUE(f.LastStatus().Active.empty());
}

// Covers two separate paths: a child without an owner gets a patch, and a failed pod delete stops
// a replacement.
TEST(CronJobControllerTest, AdoptsOrphanChildrenAndKeepsPodDeleteErrors) {
  Fixture f("2017-06-01T12:00:30Z");
  auto cj = NewCronJob("0 0 1 1 *", "2017-06-01T00:00:00Z");
  auto orphan = f.Child(cj, "2017-06-01T11:00:00Z", "Complete");
  // The annotation stays, so the job is still grouped under `cj`; it merely lacks the owner
  // reference that adoption adds.
  orphan.ObjectMeta.OwnerReferences.clear();
  f.controller_->SyncLists({orphan}, {cj});
  {
    base::MutexLock l(f.api_->mu_);
    ASSERT_EQ(f.api_->patches_.size(), 1u);
    // Looks for the job's own uid. The owner reference in the same patch carries the cron job's
    // uid, "uid-cj", and would not match.
    EXPECT_NE(f.api_->patches_[0].find("\"uid\":\"uid-" + orphan.ObjectMeta.Name + "\""), std::string::npos);
    EXPECT_NE(f.api_->patches_[0].find("\"kind\":\"CronJob\""), std::string::npos);
  }

  // Replace: a pod that cannot be deleted keeps its job, and nothing new starts.
  Fixture g("2017-06-01T12:00:30Z");
  auto rj = NewCronJob("0 * * * *", "2017-06-01T10:30:00Z");
  rj.Spec.ConcurrencyPolicy = "Replace";
  rj.Status.LastScheduleTime = T("2017-06-01T11:00:00Z");
  auto running = g.Child(rj, "2017-06-01T11:00:00Z");
  Fixture::Activate(&rj, running);
  {
    base::MutexLock l(g.api_->mu_);
    // An error other than "not found", which DeleteJob does not overlook.
    g.api_->pod_delete_err_ = Error(base::Status(base::Code::kUnavailable, "boom"));
  }
  g.controller_->SyncLists({running}, {rj});
  // Scaling and the attempted pod delete may appear, but neither the job's deletion nor a new job.
  for (const auto& c : g.calls()) {
    EXPECT_EQ(c.rfind("create", 0), std::string::npos) << c;
    EXPECT_EQ(c.rfind("delete job", 0), std::string::npos) << c;
  }
  EXPECT_EQ(g.reasons().back(), "FailedDelete");
}

// Replacing a running job stops only for a real failure: a pod already gone
// is no failure, while a job gone before its read ends the pass.
TEST(CronJobControllerTest, ReplaceStopsOnlyForRealFailures) {
  struct Case {
    const char* name;
    bool pod_gone;  // the pod's delete answers not found
    bool job_gone;  // the job is gone when read before its delete
    bool replaced;  // the old job deleted and the new one created
    const char* last_reason;
  };
  const Case cases[] = {
      {"pod already gone", true, false, true, "SuccessfulCreate"},
      {"job gone before its read", false, true, false, "FailedGet"},
  };
  const std::string old_job = "nightly-" + std::to_string(T("2017-06-01T11:00:00Z").UnixSeconds());
  const std::string new_job = "nightly-" + std::to_string(T("2017-06-01T12:00:00Z").UnixSeconds());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f("2017-06-01T12:00:30Z");
    auto cj = NewCronJob("0 * * * *", "2017-06-01T10:30:00Z");
    cj.Spec.ConcurrencyPolicy = "Replace";
    cj.Status.LastScheduleTime = T("2017-06-01T11:00:00Z");
    auto running = f.Child(cj, "2017-06-01T11:00:00Z");
    Fixture::Activate(&cj, running);
    {
      base::MutexLock l(f.api_->mu_);
      // The pod is still listed but its delete answers "not found", as if it had vanished in
      // between.
      if (tc.pod_gone) f.api_->pod_delete_err_ = Error(apierrors::NewNotFound({"", "pods"}, "gone"));
      // Removed from the store but still in the list given to the pass, so it stays active until
      // the controller tries to read it.
      if (tc.job_gone) f.api_->jobs_.erase(old_job);
    }
    f.controller_->SyncLists({running}, {cj});
    auto calls = f.calls();
    // Looks for single calls, as the list also holds the scale and pod entries of a replacement.
    auto made = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
    EXPECT_EQ(made("delete job " + old_job), tc.replaced);
    EXPECT_EQ(made("create " + new_job), tc.replaced);
    EXPECT_EQ(f.reasons().back(), tc.last_reason);
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::cronjob
