/*
 * Tests the job and cron job rules by breaking a valid object and comparing the full list of
 * errors. ValidJob and ValidCronJob build objects that pass, and both take their pod template from
 * Template. Each table row edits a fresh copy, and Texts flattens the result to strings, so
 * wording, number and order of errors all count. A new check, or a changed order of checks, can
 * therefore fail rows that have nothing to do with it.
 */
#include "pkg/apis/batch/validation/validation.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace unicorv::pkg::apis::batch::validation {
namespace {

using Strings = std::vector<std::string>;

// "path: detail" of each error, in order.
Strings Texts(const ErrorList& errs) {
  Strings out;
  // An error without detail ends in a colon and a blank, as in "spec.selector: ". The kind of
  // error isn't shown, so two kinds with the same path and detail look alike here.
  for (const auto& e : errs) out.push_back(e.field + ": " + e.detail);
  return out;
}

// Builds a pod template that passes the pod checks. The policies are written out because no
// defaulting runs in these tests, and the two labels are those the generated selector rule looks
// for.
api::PodTemplateSpec Template(const std::string& uid, const std::string& name) {
  api::PodTemplateSpec t;
  t.ObjectMeta.Labels = {{"controller-uid", uid}, {"job-name", name}};
  t.Spec.RestartPolicy = "OnFailure";
  t.Spec.DNSPolicy = "ClusterFirst";
  api::Container c;
  c.Name = "work";
  c.Image = "busybox";
  c.ImagePullPolicy = "IfNotPresent";
  c.TerminationMessagePolicy = "File";
  t.Spec.Containers = {c};
  return t;
}

// The uid "1234" must agree in the metadata, the selector and the template labels, and "pi" in the
// name and the job-name label. The selector names the uid alone, which is enough for the generated
// rule.
Job ValidJob() {
  Job j;
  j.ObjectMeta.Name = "pi";
  j.ObjectMeta.Namespace = "default";
  j.ObjectMeta.UID = "1234";
  j.Spec.Selector.emplace();
  j.Spec.Selector->MatchLabels = {{"controller-uid", "1234"}};
  j.Spec.Template = Template("1234", "pi");
  return j;
}

TEST(ValidateJobTest, Cases) {
  // Stops at once if the starting job isn't valid, since every row below would then fail for the
  // wrong reason.
  ASSERT_EQ(Texts(ValidateJob(ValidJob())), Strings{});
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    Strings want;
  } cases[] = {
      {"negative counts",
       [](Job& j) {
         // The expected errors follow the order of the checks, not of these assignments, so
         // backoffLimit comes before activeDeadlineSeconds.
         j.Spec.Parallelism = -1;
         j.Spec.Completions = -2;
         j.Spec.ActiveDeadlineSeconds = -3;
         j.Spec.BackoffLimit = -4;
       },
       {"spec.parallelism: must be greater than or equal to 0", "spec.completions: must be greater than or equal to 0",
        "spec.backoffLimit: must be greater than or equal to 0",
        "spec.activeDeadlineSeconds: must be greater than or equal to 0"}},
      {"zero counts are fine",
       [](Job& j) {
         // Zero is the lowest value allowed, which pins the limit at 0 rather than 1.
         j.Spec.Parallelism = 0;
         j.Spec.Completions = 0;
       },
       {}},
      {"restart policy Always", [](Job& j) { j.Spec.Template.Spec.RestartPolicy = "Always"; },
       {"spec.template.spec.restartPolicy: supported values: OnFailure, Never"}},
      {"restart policy Never", [](Job& j) { j.Spec.Template.Spec.RestartPolicy = "Never"; }, {}},
      {"no uid", [](Job& j) { j.ObjectMeta.UID.clear(); },
       {"metadata.uid: ", "spec.template.metadata.labels[controller-uid]: must be ''",
        "spec.selector: `selector` not auto-generated"}},
      {"missing job-name label", [](Job& j) { j.Spec.Template.ObjectMeta.Labels.erase("job-name"); },
       {"spec.template.metadata.labels[job-name]: must be 'pi'"}},
      {"selector demands more",
       [](Job& j) {
         // The label goes on both sides so that the selector still matches the template. Only the
         // generated rule objects, because it tries the selector against the uid and job-name
         // labels alone.
         j.Spec.Selector->MatchLabels["tier"] = "batch";
         j.Spec.Template.ObjectMeta.Labels["tier"] = "batch";
       },
       {"spec.selector: `selector` not auto-generated"}},
      {"manual selector skips the generated rule",
       [](Job& j) {
         // With the uid cleared and neither generated label present, this row would fail in
         // several places if the manual flag didn't skip the whole rule.
         j.Spec.ManualSelector = true;
         j.ObjectMeta.UID.clear();
         j.Spec.Selector->MatchLabels = {{"app", "pi"}};
         j.Spec.Template.ObjectMeta.Labels = {{"app", "pi"}};
       },
       {}},
      {"selector misses the template",
       [](Job& j) {
         // The manual flag silences the generated rule, which would also reject this selector, and
         // leaves the mismatch with the template as the only error.
         j.Spec.ManualSelector = true;
         j.Spec.Selector->MatchLabels = {{"app", "other"}};
       },
       {"spec.template.metadata.labels: `selector` does not match template `labels`"}},
      {"no selector", [](Job& j) { j.Spec.Selector.reset(); }, {"spec.selector: "}},
      {"no namespace", [](Job& j) { j.ObjectMeta.Namespace.clear(); }, {"metadata.namespace: "}},
  };
  for (const auto& c : cases) {
    Job j = ValidJob();
    c.change(j);
    EXPECT_EQ(Texts(ValidateJob(j)), c.want) << c.name;
  }
}

TEST(ValidateJobTest, UpdateFreezesCompletionsSelectorAndTemplate) {
  Job old = ValidJob();
  // Set before the copy below, so the stored and the new job carry the same resource version.
  old.ObjectMeta.ResourceVersion = "1";
  Job job = old;
  job.Spec.Parallelism = 5;  // may change
  EXPECT_EQ(Texts(ValidateJobUpdate(job, old)), Strings{});

  job.Spec.Completions = 3;
  // This one edit causes two errors: the selector differs from the stored one, and the template
  // has no label x=y for it to match.
  job.Spec.Selector->MatchLabels["x"] = "y";
  job.Spec.Template.Spec.Containers[0].Image = "other";
  job.ObjectMeta.Name = "renamed";
  auto errs = ValidateJobUpdate(job, old);
  Strings fields;
  // Keeps only the path and marks the immutable errors, so the label mismatch shows up as a bare
  // path.
  for (const auto& e : errs) fields.push_back(e.field + (e.detail == "field is immutable" ? " immutable" : ""));
  EXPECT_EQ(fields, (Strings{"metadata.name immutable", "spec.template.metadata.labels", "spec.completions immutable",
                             "spec.selector immutable", "spec.template immutable"}));
}

TEST(ValidateJobTest, StatusUpdateCountsAndMetadata) {
  Job old = ValidJob();
  old.ObjectMeta.ResourceVersion = "1";
  Job job = old;
  job.Status.Active = 2;
  EXPECT_EQ(Texts(ValidateJobUpdateStatus(job, old)), Strings{});
  job.Status.Active = -1;
  job.Status.Succeeded = -1;
  job.Status.Failed = -1;
  // The template still says controller-uid "1234", yet no label error is expected, because a
  // status update doesn't check the spec.
  job.ObjectMeta.UID = "other";
  EXPECT_EQ(Texts(ValidateJobUpdateStatus(job, old)),
            (Strings{"metadata.uid: field is immutable", "status.active: must be greater than or equal to 0",
                     "status.succeeded: must be greater than or equal to 0",
                     "status.failed: must be greater than or equal to 0"}));
}

CronJob ValidCronJob() {
  CronJob c;
  c.ObjectMeta.Name = "nightly";
  c.ObjectMeta.Namespace = "default";
  c.Spec.Schedule = "0 3 * * *";
  c.Spec.ConcurrencyPolicy = "Allow";
  // Template always sets the two job labels, so they are cleared on the next line. A cron job's
  // template has no selector, and nothing requires labels to match one.
  c.Spec.JobTemplate.Spec.Template = Template("", "");
  c.Spec.JobTemplate.Spec.Template.ObjectMeta.Labels.clear();
  return c;
}

TEST(ValidateCronJobTest, Cases) {
  // As with jobs, the rows mean something only if the unchanged object passes.
  ASSERT_EQ(Texts(ValidateCronJob(ValidCronJob())), Strings{});
  struct Case {
    const char* name;
    std::function<void(CronJob&)> change;
    Strings want;
  } cases[] = {
      {"descriptor", [](CronJob& c) { c.Spec.Schedule = "@every 5m"; }, {}},
      {"no schedule", [](CronJob& c) { c.Spec.Schedule.clear(); }, {"spec.schedule: "}},
      {"four fields", [](CronJob& c) { c.Spec.Schedule = "0 3 * *"; },
       {"spec.schedule: Expected exactly 5 fields, found 4: 0 3 * *"}},
      {"minute out of range", [](CronJob& c) { c.Spec.Schedule = "61 * * * *"; },
       {"spec.schedule: End of range (61) above maximum (59): 61"}},
      {"negative limits",
       [](CronJob& c) {
         // The starting deadline is checked before the policy and the job template, the history
         // limits after them; with those two valid, the three errors stand together.
         c.Spec.StartingDeadlineSeconds = -1;
         c.Spec.SuccessfulJobsHistoryLimit = -1;
         c.Spec.FailedJobsHistoryLimit = -1;
       },
       {"spec.startingDeadlineSeconds: must be greater than or equal to 0",
        "spec.successfulJobsHistoryLimit: must be greater than or equal to 0",
        "spec.failedJobsHistoryLimit: must be greater than or equal to 0"}},
      {"no policy", [](CronJob& c) { c.Spec.ConcurrencyPolicy.clear(); }, {"spec.concurrencyPolicy: "}},
      {"unknown policy", [](CronJob& c) { c.Spec.ConcurrencyPolicy = "Sometimes"; },
       {"spec.concurrencyPolicy: supported values: Allow, Forbid, Replace"}},
      {"template selector",
       [](CronJob& c) {
         // The selector is present but empty, which shows that presence alone is refused, whatever
         // it holds.
         c.Spec.JobTemplate.Spec.Selector.emplace();
         c.Spec.JobTemplate.Spec.ManualSelector = true;
       },
       {"spec.jobTemplate.spec.selector: `selector` will be auto-generated",
        "spec.jobTemplate.spec.manualSelector: supported values: nil, false"}},
      {"template restart policy", [](CronJob& c) { c.Spec.JobTemplate.Spec.Template.Spec.RestartPolicy = "Always"; },
       {"spec.jobTemplate.spec.template.spec.restartPolicy: supported values: OnFailure, Never"}},
  };
  for (const auto& c : cases) {
    // A new object for each row keeps one row's change from reaching the next.
    CronJob cj = ValidCronJob();
    c.change(cj);
    EXPECT_EQ(Texts(ValidateCronJob(cj)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace unicorv::pkg::apis::batch::validation
