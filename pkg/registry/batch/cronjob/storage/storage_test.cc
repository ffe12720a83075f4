// Cron jobs over the real store: the status split, status writes that are
// checked, and the orphaning default.
#include "pkg/registry/batch/cronjob/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/batch/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::batch::cronjob::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::batch;
namespace rest = ::unicorv::server::registry::rest;

// One cron job is created, written through the status path and at last deleted. The checks build
// on each other, since later steps use the object that earlier ones stored.
TEST(CronJobStorage, StatusSplitCheckedStatusWritesAndOrphaning) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"batch", "v2alpha1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  auto put = [&](const rest::Updater& u, const api::CronJob& c) {
    return u.Update(ctx, c.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(c), &pkg::api::Scheme()));
  };

  api::CronJob in;
  in.ObjectMeta.Name = "c";
  in.ObjectMeta.Namespace = "ns";
  in.Spec.Schedule = "*/1 * * * *";
  in.Spec.ConcurrencyPolicy = api::kAllowConcurrent;
  in.Spec.JobTemplate.Spec.Template = grouptest::ValidTemplate({});
  in.Spec.JobTemplate.Spec.Template.Spec.RestartPolicy = "OnFailure";
  // An active entry sent with a create must not survive; the created object comes back with an
  // empty list.
  in.Status.Active.emplace_back().Name = "sent";
  auto [out, err] = s->main->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  api::CronJob c = *out->As<api::CronJob>();
  EXPECT_TRUE(c.Status.Active.empty());

  // The schedule is made invalid on purpose. The write still succeeds, because the status path
  // puts the stored spec back: the old schedule is returned, and only the active entry "c-1" is
  // taken over.
  api::CronJob st = c;
  st.Spec.Schedule = "not a schedule";
  st.Status.Active.emplace_back().Name = "c-1";
  auto res = put(*s->status, st);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::CronJob>()->Spec.Schedule, "*/1 * * * *");
  ASSERT_EQ(res.object->As<api::CronJob>()->Status.Active.size(), 1u);

  // Two separate faults go into one status write: a second active entry without a name and a
  // malformed label key. The 422 answer must mention both, which shows that the checks are
  // gathered and do not stop at the first error. Entries are counted from zero, so the nameless
  // one is reported as status.active[1].name.
  api::CronJob bad = *res.object->As<api::CronJob>();
  bad.Status.Active.emplace_back();
  bad.ObjectMeta.Labels = {{"bad key!", "v"}};
  res = put(*s->status, bad);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_NE(res.err.Text().find("status.active[1].name"), std::string::npos) << res.err.Text();
  EXPECT_NE(res.err.Text().find("metadata.labels"), std::string::npos) << res.err.Text();

  // A delete that names no policy leaves the jobs made so far: the cron job
  // stays, held by the "orphan" finalizer.
  auto del = s->main->Delete(ctx, "c", nullptr);
  // The delete itself succeeds, yet it reports that the object was not removed at once, so the Get
  // that follows must still find it.
  ASSERT_FALSE(del.err) << del.err.Text();
  EXPECT_FALSE(del.deleted_immediately);
  auto [held, herr] = s->main->Get(ctx, "c", {});
  ASSERT_FALSE(herr) << herr.Text();
  EXPECT_EQ(held->As<api::CronJob>()->ObjectMeta.Finalizers, std::vector<std::string>{"orphan"});
}

}  // namespace
}  // namespace unicorv::pkg::registry::batch::cronjob::storage
