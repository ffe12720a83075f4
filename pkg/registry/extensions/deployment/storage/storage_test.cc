// Deployments over the real store: the generation rules, the status path,
// scale and rollback.
#include "pkg/registry/extensions/deployment/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"
#include "pkg/api/register.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::deployment::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// A deployment that passes validation, with the name doubling as the label value in both selector
// and template. The three replicas are the starting count that the scale test reads back.
ext::Deployment ValidDeployment(const std::string& name) {
  ext::Deployment d;
  d.ObjectMeta.Name = name;
  d.ObjectMeta.Namespace = "ns";
  d.Spec.Replicas = 3;
  metav1::LabelSelector sel;
  sel.MatchLabels = {{"app", name}};
  d.Spec.Selector = sel;
  d.Spec.Template = grouptest::ValidTemplate({{"app", name}});
  d.Spec.Strategy.Type = ext::kRecreateDeploymentStrategyType;
  return d;
}

// Gives each test a fresh store with all four storages built over it. The members are destroyed in
// reverse order, so the storages go before the store they use.
class DeploymentStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with empty storage
    // pointers.
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewStorage(grouptest::Options(hoard_, {{"extensions", "v1beta1"}}));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    s_ = *s;
  }
  // Fatal assertions need a function returning void, so a failure is recorded here and an empty
  // deployment is returned, which lets the caller go on without a null pointer.
  ext::Deployment Create(ext::Deployment d) {
    auto [out, err] = s_.Deployment->Create(ctx_, runtime::MakeObject(std::move(d)), false);
    EXPECT_FALSE(err) << err.Text();
    return out ? *out->As<ext::Deployment>() : ext::Deployment{};
  }
  ext::Deployment Get(const std::string& name) {
    auto [out, err] = s_.Deployment->Get(ctx_, name, {});
    EXPECT_FALSE(err) << err.Text();
    return out ? *out->As<ext::Deployment>() : ext::Deployment{};
  }
  // The name is passed apart from the object, as in a URL, so a test can aim a body at a name that
  // is not stored.
  rest::UpdateResult Update(const rest::Updater& u, const std::string& name, runtime::ObjectPtr obj) {
    return u.Update(ctx_, name, *rest::DefaultUpdatedObjectInfo(std::move(obj), &pkg::api::Scheme()));
  }

  registrytest::Hoard hoard_;
  rest::Context ctx_ = registrytest::NamespaceContext("ns");
  DeploymentStorage s_;
};

TEST_F(DeploymentStorageTest, SpecAndAnnotationChangesRaiseTheGenerationStatusWritesDoNot) {
  ext::Deployment in = ValidDeployment("web");
  // Both values are the client's and must be dropped: generation 7 becomes 1 and the status comes
  // back empty.
  in.ObjectMeta.Generation = 7;
  in.Status.Replicas = 9;
  ext::Deployment d = Create(in);
  EXPECT_EQ(d.ObjectMeta.Generation, 1);
  EXPECT_EQ(d.Status, ext::DeploymentStatus{});

  struct Step {
    const char* what;
    std::function<void(ext::Deployment&)> change;
    int64_t generation;
  };
  // Each step starts from what the one before stored, so the expected numbers depend on the order:
  // 1 rises to 2 for replicas, stays for labels, rises to 3 for annotations and stays for status.
  const Step steps[] = {
      {"replicas", [](ext::Deployment& x) { x.Spec.Replicas = 5; }, 2},
      {"labels only", [](ext::Deployment& x) { x.ObjectMeta.Labels["tier"] = "front"; }, 2},
      {"annotations", [](ext::Deployment& x) { x.ObjectMeta.Annotations["cause"] = "edit"; }, 3},
      {"status only", [](ext::Deployment& x) { x.Status.Replicas = 4; }, 3},
  };
  for (const auto& step : steps) {
    ext::Deployment next = Get("web");
    step.change(next);
    auto res = Update(*s_.Deployment, "web", runtime::MakeObject(next));
    ASSERT_FALSE(res.err) << step.what << ": " << res.err.Text();
    EXPECT_EQ(res.object->As<ext::Deployment>()->ObjectMeta.Generation, step.generation) << step.what;
    // Holds for the status step too: the 4 it sends is replaced by the stored 0.
    EXPECT_EQ(res.object->As<ext::Deployment>()->Status.Replicas, 0) << step.what;
  }

  // The status path keeps the spec and labels, takes status and annotations.
  ext::Deployment st = Get("web");
  // Changes a field of each sort in one write, to show which ones the status path lets through.
  // The replica count stays at the 5 set by the first step, not the 1 sent here.
  st.Spec.Replicas = 1;
  st.ObjectMeta.Labels = {{"other", "x"}};
  st.ObjectMeta.Annotations["seen"] = "yes";
  st.Status.Replicas = 2;
  st.Status.ObservedGeneration = 3;
  auto res = Update(*s_.Status, "web", runtime::MakeObject(st));
  ASSERT_FALSE(res.err) << res.err.Text();
  ext::Deployment stored = Get("web");
  EXPECT_EQ(stored.Spec.Replicas, 5);
  EXPECT_EQ(stored.ObjectMeta.Labels.at("tier"), "front");
  EXPECT_EQ(stored.ObjectMeta.Labels.count("other"), 0u);
  EXPECT_EQ(stored.ObjectMeta.Annotations.at("seen"), "yes");
  EXPECT_EQ(stored.Status.Replicas, 2);
  // The new annotation would raise the generation on the main path; written through the status
  // path it leaves it at 3.
  EXPECT_EQ(stored.ObjectMeta.Generation, 3);

  // A read of the status path is the whole object.
  auto [whole, gerr] = s_.Status->Get(ctx_, "web", {});
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(*whole->As<ext::Deployment>(), stored);

  // The status path never creates.
  auto missing = Update(*s_.Status, "none", runtime::MakeObject(ValidDeployment("none")));
  EXPECT_EQ(registrytest::Code(missing.err), 404);
  // The error has to name the resource with its group, which NewStorage sets in the store's
  // configuration.
  EXPECT_NE(missing.err.Text().find("deployments.extensions"), std::string::npos) << missing.err.Text();
}

TEST_F(DeploymentStorageTest, ScaleReadsAndWritesOnlyTheReplicaCount) {
  ext::Deployment in = ValidDeployment("web");
  Create(in);
  ext::Deployment withStatus = Get("web");
  withStatus.Status.Replicas = 2;
  // The status goes in through the status store because the main store would put the old one back.
  ASSERT_FALSE(Update(*s_.Status, "web", runtime::MakeObject(withStatus)).err);

  auto [got, err] = s_.Scale->Get(ctx_, "web", {});
  ASSERT_FALSE(err) << err.Text();
  ext::Scale sc = *got->As<ext::Scale>();
  EXPECT_EQ(sc.Spec.Replicas, 3);
  EXPECT_EQ(sc.Status.Replicas, 2);
  EXPECT_EQ(sc.Status.Selector, in.Spec.Selector);
  // The scale carries the deployment's own version, which is what lets a scale write detect a
  // conflict.
  EXPECT_EQ(sc.ObjectMeta.ResourceVersion, Get("web").ObjectMeta.ResourceVersion);
  EXPECT_TRUE(sc.ObjectMeta.Labels.empty());

  // This copy keeps the version that was read. The first write with it succeeds and moves the
  // stored version on, so sending the same object again is out of date.
  ext::Scale write = sc;
  write.Spec.Replicas = 5;
  write.ObjectMeta.Labels = {{"ignored", "yes"}};
  auto res = Update(*s_.Scale, "web", runtime::MakeObject(write));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_FALSE(res.created);
  EXPECT_EQ(res.object->As<ext::Scale>()->Spec.Replicas, 5);
  ext::Deployment after = Get("web");
  EXPECT_EQ(after.Spec.Replicas, 5);
  // The replica count is part of the spec, so scaling raises the generation from 1 to 2; the
  // status write before it did not.
  EXPECT_EQ(after.ObjectMeta.Generation, 2);
  EXPECT_EQ(after.ObjectMeta.Labels.count("ignored"), 0u);

  // The same, now stale, version conflicts; none at all is unconditional.
  EXPECT_EQ(registrytest::Code(Update(*s_.Scale, "web", runtime::MakeObject(write)).err), 409);
  write.ObjectMeta.ResourceVersion.clear();
  write.Spec.Replicas = 6;
  ASSERT_FALSE(Update(*s_.Scale, "web", runtime::MakeObject(write)).err);
  EXPECT_EQ(Get("web").Spec.Replicas, 6);

  // The version is still empty from the step above, so the write is refused for its value and not
  // for a conflict.
  write.Spec.Replicas = -1;
  auto invalid = Update(*s_.Scale, "web", runtime::MakeObject(write));
  EXPECT_EQ(registrytest::Code(invalid.err), 422);
  EXPECT_NE(invalid.err.Text().find("spec.replicas"), std::string::npos) << invalid.err.Text();

  // A deployment sent where a scale is expected. Searching backwards from position 0 makes the
  // next check a test of how the message begins.
  auto wrong = Update(*s_.Scale, "web", runtime::MakeObject(in));
  EXPECT_EQ(registrytest::Code(wrong.err), 400);
  EXPECT_EQ(wrong.err.Text().rfind("expected input object type to be Scale, but ", 0), 0u) << wrong.err.Text();

  // A missing deployment is a missing scale, for reads and writes alike.
  auto [none, nerr] = s_.Scale->Get(ctx_, "none", {});
  EXPECT_EQ(registrytest::Code(nerr), 404);
  EXPECT_NE(nerr.Text().find("deployments/scale.extensions \"none\" not found"), std::string::npos) << nerr.Text();
  // The object still asks for -1 replicas, so a 404 here also shows that the missing deployment is
  // reported ahead of the invalid count.
  auto missing = Update(*s_.Scale, "none", runtime::MakeObject(write));
  EXPECT_EQ(registrytest::Code(missing.err), 404);
  EXPECT_NE(missing.err.Text().find("deployments/scale.extensions \"none\" not found"), std::string::npos)
      << missing.err.Text();
}

TEST_F(DeploymentStorageTest, RollbackRecordsTheRequestOnTheNamedDeployment) {
  ext::Deployment in = ValidDeployment("web");
  // One annotation the request leaves alone and one it overwrites, to tell a merge from a
  // replacement.
  in.ObjectMeta.Annotations = {{"keep", "1"}, {"swap", "old"}};
  Create(in);

  ext::DeploymentRollback rb;
  rb.Name = "web";
  rb.RollbackTo.Revision = 3;
  rb.UpdatedAnnotations = {{"swap", "new"}};
  auto [out, err] = s_.Rollback->Create(ctx_, "web", runtime::MakeObject(rb), false);
  ASSERT_FALSE(err) << err.Text();
  const metav1::Status* st = out->As<metav1::Status>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Status_, metav1::kStatusSuccess);
  EXPECT_EQ(st->Code, 200);
  EXPECT_EQ(st->Message, "rollback request for deployment \"web\" succeeded");
  ext::Deployment d = Get("web");
  ASSERT_TRUE(d.Spec.RollbackTo.has_value());
  EXPECT_EQ(d.Spec.RollbackTo->Revision, 3);
  EXPECT_EQ(d.ObjectMeta.Annotations, (std::map<std::string, std::string>{{"keep", "1"}, {"swap", "new"}}));
  // Spec and annotations both changed, which would give 2 through the main store. The rollback
  // write runs no strategy, so the generation stays at 1.
  EXPECT_EQ(d.ObjectMeta.Generation, 1);

  // A body without a name takes the URL's; the second request wins.
  ext::DeploymentRollback second;
  second.RollbackTo.Revision = 4;
  ASSERT_FALSE(s_.Rollback->Create(ctx_, "web", runtime::MakeObject(second), false).second);
  EXPECT_EQ(Get("web").Spec.RollbackTo->Revision, 4);

  // The body says db while the URL says web. The stored revision is still 4 afterwards, not the 3
  // in this body, so nothing was written.
  ext::DeploymentRollback other = rb;
  other.Name = "db";
  auto [o, oerr] = s_.Rollback->Create(ctx_, "web", runtime::MakeObject(other), false);
  EXPECT_EQ(registrytest::Code(oerr), 400);
  EXPECT_EQ(Get("web").Spec.RollbackTo->Revision, 4);

  // The body's name has to match the URL here, or the answer would be the 400 for a name mismatch
  // instead of 404.
  rb.Name = "none";
  auto [m, merr] = s_.Rollback->Create(ctx_, "none", runtime::MakeObject(rb), false);
  EXPECT_EQ(registrytest::Code(merr), 404);
  EXPECT_NE(merr.Text().find("deployments.extensions"), std::string::npos) << merr.Text();

  // The name is set back for the same reason: the name check comes before validation, which is
  // what turns down revision -1 with 422.
  rb.Name = "web";
  rb.RollbackTo.Revision = -1;
  EXPECT_EQ(registrytest::Code(s_.Rollback->Create(ctx_, "web", runtime::MakeObject(rb), false).second), 422);
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::deployment::storage
