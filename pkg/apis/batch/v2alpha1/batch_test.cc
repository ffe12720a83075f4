// Tests of both batch versions (v2alpha1 builds on v1).
#include <string>

#include "gtest/gtest.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/register.h"
#include "pkg/apis/batch/register.h"
#include "pkg/apis/batch/v1/register.h"
#include "pkg/apis/batch/v2alpha1/register.h"
#include "pkg/apis/extensions/testing/testing.h"

namespace unicorv::pkg::apis::batch::v2alpha1 {
namespace {

namespace runtime = machinery::runtime;
using extensions::testing::Canonical;
using extensions::testing::Convert;
using extensions::testing::Defaulted;

// One scheme for all tests, built at first use and never destroyed. It holds the core group as
// well as the batch versions, because converting or defaulting a job also reaches into its pod
// template.
runtime::Scheme& Full() {
  static runtime::Scheme* s = [] {
    auto* scheme = new runtime::Scheme();
    EXPECT_TRUE(api::AddToScheme(scheme).ok());
    EXPECT_TRUE(::unicorv::pkg::api::v1::AddToScheme(scheme).ok());
    EXPECT_TRUE(batch::AddToScheme(scheme).ok());
    // In this namespace v1 means batch::v1, which is why the core v1 call above is spelled out in
    // full.
    EXPECT_TRUE(v1::AddToScheme(scheme).ok());
    EXPECT_TRUE(AddToScheme(scheme).ok());
    return scheme;
  }();
  return *s;
}

struct Case {
  const char* name;
  const char* in;
  const char* want;
};

// The cases cover each combination of parallelism and completions that the rules tell apart, and
// check that set values, including zeros, survive.
TEST(Defaults, Job) {
  const Case cases[] = {
      {"neither set", R"({})", R"({"spec":{"parallelism":1,"completions":1,"backoffLimit":6,"template":{}}})"},
      {"parallelism alone", R"({"spec":{"parallelism":5}})", R"({"spec":{"parallelism":5,"backoffLimit":6,"template":{}}})"},
      {"completions alone", R"({"spec":{"completions":4}})",
       R"({"spec":{"parallelism":1,"completions":4,"backoffLimit":6,"template":{}}})"},
      {"zero stays", R"({"spec":{"parallelism":0}})", R"({"spec":{"parallelism":0,"backoffLimit":6,"template":{}}})"},
      {"template labels", R"({"spec":{"template":{"metadata":{"labels":{"app":"x"}}}}})",
       R"({"metadata":{"labels":{"app":"x"}},"spec":{"parallelism":1,"completions":1,"backoffLimit":6,
           "template":{"metadata":{"labels":{"app":"x"}}}}})"},
      {"a set back-off limit stays", R"({"spec":{"backoffLimit":0}})",
       R"({"spec":{"parallelism":1,"completions":1,"backoffLimit":0,"template":{}}})"},
      {"own labels stay", R"({"metadata":{"labels":{"o":"p"}},"spec":{"template":{"metadata":{"labels":{"a":"b"}}}}})",
       R"({"metadata":{"labels":{"o":"p"}},"spec":{"parallelism":1,"completions":1,"backoffLimit":6,
           "template":{"metadata":{"labels":{"a":"b"}}}}})"},
  };
  for (const Case& c : cases) {
    // The callback empties the pod spec, so core pod defaults stay out of the comparison and the
    // expected text can say "template":{}. Canonical puts the expected JSON through the v1::Job
    // type, so line breaks in the literals do not matter.
    EXPECT_EQ(Defaulted<v1::Job>(Full(), c.in, [](v1::Job* j) { j->Spec.Template.Spec = {}; }),
              Canonical<v1::Job>(c.want))
        << c.name;
  }
}

// The expected jobTemplate holds only an empty template: no parallelism, completions or
// backoffLimit, which the v1 job rules would have filled in.
TEST(Defaults, CronJobGetsPolicyAndSuspendButNoJobRules) {
  const Case cases[] = {
      {"empty", R"({})",
       R"({"spec":{"schedule":"","concurrencyPolicy":"Allow","suspend":false,"jobTemplate":{"spec":{"template":{}}}}})"},
      {"set values stay", R"({"spec":{"concurrencyPolicy":"Forbid","suspend":true}})",
       R"({"spec":{"schedule":"","concurrencyPolicy":"Forbid","suspend":true,"jobTemplate":{"spec":{"template":{}}}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Defaulted<CronJob>(Full(), c.in, [](CronJob* j) { j->Spec.JobTemplate.Spec.Template.Spec = {}; }),
              Canonical<CronJob>(c.want))
        << c.name;
  }
  // The pod template inside still gets the core container defaults.
  CronJob cj;
  cj.Spec.JobTemplate.Spec.Template.Spec.Containers.resize(1);
  // The tag is something other than latest, for which the core rule picks IfNotPresent as the pull
  // policy.
  cj.Spec.JobTemplate.Spec.Template.Spec.Containers[0].Image = "app:1";
  // The cron job is moved into the object, so the checks below read the result from obj and not
  // from cj.
  runtime::Object obj = runtime::Object::From(std::move(cj));
  Full().Default(&obj);
  const auto& spec = obj.As<CronJob>()->Spec.JobTemplate.Spec;
  EXPECT_EQ(spec.Template.Spec.Containers[0].ImagePullPolicy, "IfNotPresent");
  // Tests that the optional is empty; a defaulted 0 would fail here as well.
  EXPECT_FALSE(spec.Parallelism);
  EXPECT_FALSE(spec.Completions);
}

// Converts v1 to internal and back and expects an equal job. The values are chosen to cover plain
// optionals, a map inside an optional selector and a container in the pod template.
TEST(Conversion, JobRoundTripOwnsItsValues) {
  v1::Job in;
  in.ObjectMeta.Name = "j";
  in.Spec.Parallelism = 2;
  in.Spec.Completions = 3;
  in.Spec.ActiveDeadlineSeconds = 60;
  in.Spec.ManualSelector = true;
  in.Spec.Selector.emplace();
  in.Spec.Selector->MatchLabels["a"] = "b";
  in.Spec.Template.Spec.Containers.resize(1);
  in.Spec.Template.Spec.Containers[0].Name = "c";
  // Present but empty: the round trip has to keep it set rather than drop it.
  in.Spec.Template.Spec.SecurityContext.emplace();
  auto internal = Convert<batch::Job>(Full(), in);
  ASSERT_TRUE(internal.ok()) << internal.status().message();
  // Changing the source after the conversion must not show in the result, which would happen if
  // the two shared storage.
  in.Spec.ManualSelector = false;
  EXPECT_EQ(internal->Spec.ManualSelector, true);
  // Put back so that the comparison with the round-tripped job below can hold.
  in.Spec.ManualSelector = true;
  auto back = Convert<v1::Job>(Full(), *internal);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, in);

  CronJob cj;
  cj.Spec.Schedule = "*/1 * * * *";
  // Set two levels down, to show that the conversion also carries the job spec nested in the cron
  // job's template.
  cj.Spec.JobTemplate.Spec.Completions = 1;
  auto icj = Convert<batch::CronJob>(Full(), cj);
  ASSERT_TRUE(icj.ok()) << icj.status().message();
  EXPECT_EQ(icj->Spec.Schedule, "*/1 * * * *");
  EXPECT_EQ(icj->Spec.JobTemplate.Spec.Completions, 1);
}

TEST(Registration, ScheduledJobNamesTheCronJobRecord) {
  EXPECT_TRUE(Full().Recognizes({"batch", "v2alpha1", "CronJob"}));
  EXPECT_TRUE(Full().Recognizes({"batch", "v2alpha1", "ScheduledJob"}));
  // The type is registered under two kind names, and looking up its kinds still has to succeed.
  auto kinds = Full().TypeKinds(machinery::reflect::TypeOf<CronJob>());
  ASSERT_TRUE(kinds.ok());
  // Creating an object by the second name must yield the CronJob record; As returns null for
  // another type.
  auto obj = Full().New({"batch", "v2alpha1", "ScheduledJob"});
  ASSERT_TRUE(obj.ok());
  EXPECT_NE((*obj)->As<CronJob>(), nullptr);
  EXPECT_TRUE(Full().Recognizes({"batch", "v1", "Job"}));
  // The internal version has the second list name too.
  EXPECT_TRUE(Full().Recognizes({"batch", "__internal", "ScheduledJobList"}));
}

TEST(FieldLabels, JobsAndCronJobs) {
  EXPECT_TRUE(Full().ConvertFieldLabel("batch/v1", "Job", "status.successful", "1").ok());
  // An existing spec field is still refused, since only name, namespace and status.successful are
  // accepted.
  auto bad = Full().ConvertFieldLabel("batch/v1", "Job", "spec.parallelism", "1");
  EXPECT_EQ(bad.status().message(), R"(field label "spec.parallelism" not supported for Job)");
  bad = Full().ConvertFieldLabel("batch/v2alpha1", "CronJob", "spec.parallelism", "1");
  // The kind is in quotes here but bare in the v1 message, because each version formats its own
  // error.
  EXPECT_EQ(bad.status().message(), R"(field label "spec.parallelism" not supported for "CronJob")");
}

}  // namespace
}  // namespace unicorv::pkg::apis::batch::v2alpha1
