// Jobs over the real store: selector and template labels generated from the
// job's UID, a manual selector left alone, the status split, the
// status.successful field, and the orphaning default.
#include "pkg/registry/batch/job/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/internalversion/types.h"
#include "pkg/api/register.h"
#include "pkg/apis/batch/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::batch::job::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace api = ::unicorv::pkg::apis::batch;
namespace rest = ::unicorv::server::registry::rest;
using Labels = std::map<std::string, std::string>;

// A job for the namespace that the fixture's context uses. The labels go on the pod template, not
// on the job, because the tests are about what happens to template labels.
api::Job NewJob(const std::string& name, Labels template_labels = {}) {
  api::Job j;
  j.ObjectMeta.Name = name;
  j.ObjectMeta.Namespace = "ns";
  j.Spec.Template = grouptest::ValidTemplate(std::move(template_labels));
  j.Spec.Template.Spec.RestartPolicy = "Never";
  return j;
}

// Gives each test its own store and job storages. Members are destroyed in reverse order, so the
// storages in s_ go before the hoard_ they were built on; keep the declarations in this order.
class JobStorageTest : public ::testing::Test {
 protected:
  // The setup is here and not in a constructor because ASSERT_TRUE returns from the function on
  // failure, which a constructor does not allow. After a fatal failure here the test body is not
  // run.
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewREST(grouptest::Options(hoard_, {{"batch", "v1"}}));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    s_ = *s;
  }
  rest::ObjectResult Create(api::Job j) { return s_.main->Create(ctx_, runtime::MakeObject(std::move(j)), false); }
  // The caller picks the main or the status storage, so one helper serves both paths.
  rest::UpdateResult Put(const rest::Updater& u, const api::Job& j) {
    return u.Update(ctx_, j.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(j), &pkg::api::Scheme()));
  }

  registrytest::Hoard hoard_;
  rest::Context ctx_ = registrytest::NamespaceContext("ns");
  groupkind::WithStatus s_;
};

// Four creates cover the generated selector, the manual one and two refusals; an update that drops
// the selector comes last.
TEST_F(JobStorageTest, SelectorAndLabelsComeFromTheJobsOwnUID) {
  api::Job in = NewJob("plain");
  in.Status.Succeeded = 5;
  auto [out, err] = Create(in);
  ASSERT_FALSE(err) << err.Text();
  const api::Job& j = *out->As<api::Job>();
  // The UID is not sent by the test, so it has to be assigned before the labels are generated from
  // it. The checks below compare with this value, as it cannot be known in advance.
  const std::string uid = j.ObjectMeta.UID;
  ASSERT_FALSE(uid.empty());
  ASSERT_TRUE(j.Spec.Selector.has_value());
  EXPECT_EQ(j.Spec.Selector->MatchLabels, (Labels{{"controller-uid", uid}}));
  EXPECT_EQ(j.Spec.Template.ObjectMeta.Labels, (Labels{{"controller-uid", uid}, {"job-name", "plain"}}));
  // The 5 sent with the create is reset.
  EXPECT_EQ(j.Status.Succeeded, 0);

  // A manual selector stands as sent.
  api::Job manual = NewJob("manual", {{"app", "x"}});
  manual.Spec.ManualSelector = true;
  manual.Spec.Selector.emplace().MatchLabels = {{"app", "x"}};
  auto [m, merr] = Create(manual);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(m->As<api::Job>()->Spec.Selector->MatchLabels, (Labels{{"app", "x"}}));
  EXPECT_EQ(m->As<api::Job>()->Spec.Template.ObjectMeta.Labels, (Labels{{"app", "x"}}));

  // Without it, a selector asking for more is refused, and so is a template
  // label "job-name" naming another job.
  api::Job extra = NewJob("extra", {{"app", "x"}});
  // ManualSelector is not set here, so generation adds "controller-uid" beside "app". The selector
  // then asks for more than the generated one, and validation refuses it.
  extra.Spec.Selector.emplace().MatchLabels = {{"app", "x"}};
  auto [e, eerr] = Create(extra);
  EXPECT_EQ(registrytest::Code(eerr), 422);
  EXPECT_NE(eerr.Text().find("`selector` not auto-generated"), std::string::npos) << eerr.Text();
  // The label is not overwritten with "other": generation leaves existing entries alone, so the
  // wrong name reaches validation and is refused.
  auto [o, oerr] = Create(NewJob("other", {{"job-name", "someone"}}));
  EXPECT_EQ(registrytest::Code(oerr), 422);
  EXPECT_NE(oerr.Text().find("spec.template.metadata.labels"), std::string::npos) << oerr.Text();

  // An update generates nothing: dropping the selector is refused.
  api::Job drop = j;
  drop.Spec.Selector.reset();
  EXPECT_EQ(registrytest::Code(Put(*s_.main, drop).err), 422);
}

// Ordinary and status writes are told apart first. The count of 3 they leave behind is then what
// the field selector looks for, so the list checks depend on the earlier writes.
TEST_F(JobStorageTest, StatusSplitAndSuccessfulField) {
  auto [out, err] = Create(NewJob("j"));
  ASSERT_FALSE(err) << err.Text();
  api::Job j = *out->As<api::Job>();

  // The main path keeps the stored status: 2 is sent and 0 comes back.
  api::Job ordinary = j;
  ordinary.Status.Succeeded = 2;
  auto res = Put(*s_.main, ordinary);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::Job>()->Status.Succeeded, 0);

  // Through the status path the count of 3 is stored, while the parallelism of 7 is dropped in
  // favour of the value the job was created with.
  api::Job st = *res.object->As<api::Job>();
  st.Status.Succeeded = 3;
  st.Spec.Parallelism = 7;
  res = Put(*s_.status, st);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::Job>()->Status.Succeeded, 3);
  EXPECT_EQ(res.object->As<api::Job>()->Spec.Parallelism, j.Spec.Parallelism);

  // A second job with no successes gives each selector exactly one match. It also shows that a
  // count of zero can be selected as "0" and is not treated as a missing field.
  ASSERT_FALSE(Create(NewJob("fresh")).second);
  for (auto [selector, want] : {std::pair{"status.successful=3", "j"}, std::pair{"status.successful=0", "fresh"}}) {
    machinery::apis::meta::internalversion::ListOptions opts;
    opts.FieldSelector = machinery::fields::ParseSelectorOrDie(selector);
    auto [list, lerr] = s_.main->List(ctx_, &opts);
    ASSERT_FALSE(lerr) << lerr.Text();
    EXPECT_EQ(registrytest::Names<api::JobList>(list), std::vector<std::string>{want}) << selector;
  }
}

// A delete that names no policy orphans the job's pods: the job stays,
// held by the "orphan" finalizer, until the collector has released them.
TEST_F(JobStorageTest, DeleteWithoutPolicyOrphansThePods) {
  ASSERT_FALSE(Create(NewJob("j")).second);
  // The null argument stands for a delete without options, which makes the strategy's default
  // decide.
  auto del = s_.main->Delete(ctx_, "j", nullptr);
  ASSERT_FALSE(del.err) << del.err.Text();
  EXPECT_FALSE(del.deleted_immediately);
  auto [held, err] = s_.main->Get(ctx_, "j", {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(held->As<api::Job>()->ObjectMeta.Finalizers, std::vector<std::string>{"orphan"});
  // The job is marked as being deleted although it can still be read.
  EXPECT_TRUE(held->As<api::Job>()->ObjectMeta.DeletionTimestamp.has_value());
}

}  // namespace
}  // namespace unicorv::pkg::registry::batch::job::storage
