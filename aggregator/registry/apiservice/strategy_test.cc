// APIService storage over the real store: conditions never change through
// the main path, the spec never through the status path, and writes need a
// resource version.
#include "aggregator/registry/apiservice/strategy.h"

#include <gtest/gtest.h>

#include "aggregator/scheme/scheme.h"
#include "aggregator/testing/testing.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::aggregator::registry::apiservice {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::server::registry::rest;
using aggregator::testing::MakeAPIService;
using aggregator::testing::WithAvailable;

// Every test gets its own hoard_ with both storages built over it, because gtest makes a new
// fixture object per TEST_F; nothing one test stores is there for the next. Create and Update wrap
// the storage calls so that the tests work with plain APIService values.
class APIServiceStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with store_ left
    // unfilled.
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewREST(aggregator::testing::Options(hoard_));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    store_ = *s;
  }
  // Returns a copy of the object as stored, so a later Update can carry on from the resource
  // version it holds. A failed create is recorded without ending the test, and the empty
  // APIService stands in for the missing result.
  apireg::APIService Create(const apireg::APIService& in) {
    auto [out, err] = store_.main->Create(ctx_, runtime::MakeObject(in), false);
    EXPECT_FALSE(err) << err.Text();
    return out ? *out->As<apireg::APIService>() : apireg::APIService{};
  }
  // `status` picks the storage, and `next` is offered whole as the new object, looked up under its
  // own name. What of it survives is up to the strategy behind that storage.
  rest::UpdateResult Update(bool status, const apireg::APIService& next) {
    auto info = rest::DefaultUpdatedObjectInfo(runtime::MakeObject(next), &scheme::Scheme());
    return status ? store_.status->Update(ctx_, next.ObjectMeta.Name, *info)
                  : store_.main->Update(ctx_, next.ObjectMeta.Name, *info);
  }

  // Declared before store_ so that it is destroyed after it: the storages work over this store.
  registrytest::Hoard hoard_;
  groupkind::WithStatus store_;
  registrytest::Context ctx_ = registrytest::NamespaceContext("");
};

TEST_F(APIServiceStorage, MainPathNeverChangesConditions) {
  auto created = Create(WithAvailable(MakeAPIService("wardle.example", "v1alpha1", 100, 10, "ns/api"), "True"));
  EXPECT_TRUE(created.Status.Conditions.empty());

  // Built from `created` to keep its resource version. The new priority shows that the update did
  // go through, while the condition sent along with it was dropped.
  auto next = WithAvailable(created, "True");
  next.Spec.VersionPriority = 20;
  auto res = Update(false, next);
  ASSERT_FALSE(res.err) << res.err.Text();
  const auto& stored = *res.object->As<apireg::APIService>();
  EXPECT_EQ(stored.Spec.VersionPriority, 20);
  EXPECT_TRUE(stored.Status.Conditions.empty());
}

TEST_F(APIServiceStorage, StatusPathChangesOnlyTheStatus) {
  auto created = Create(MakeAPIService("wardle.example", "v1alpha1", 100, 10, "ns/api"));
  auto next = WithAvailable(created, "False");
  // Three parts differ from the stored object: spec, labels and condition. Only the condition may
  // arrive, so the priority stays 10 and the labels stay empty.
  next.Spec.VersionPriority = 20;
  next.ObjectMeta.Labels = {{"moved", "yes"}};
  auto res = Update(true, next);
  ASSERT_FALSE(res.err) << res.err.Text();
  const auto& stored = *res.object->As<apireg::APIService>();
  EXPECT_EQ(stored.Spec.VersionPriority, 10);
  EXPECT_TRUE(stored.ObjectMeta.Labels.empty());
  ASSERT_EQ(stored.Status.Conditions.size(), 1u);
  EXPECT_EQ(stored.Status.Conditions[0].Status, "False");

  // Starts from the result of the last update, so its resource version is current and the 422
  // comes from the value "Yes", not from a conflict.
  auto bad = WithAvailable(*res.object->As<apireg::APIService>(), "Yes");
  auto refused = Update(true, bad);
  EXPECT_EQ(registrytest::Code(refused.err), 422) << refused.err.Text();
}

TEST_F(APIServiceStorage, RefusesBadObjectsAndBlindWrites) {
  // The name has to be "<version>.<group>", here "v1alpha1.wardle.example"; "wardle" alone is
  // refused.
  auto wrong_name = MakeAPIService("wardle.example", "v1alpha1", 100, 10);
  wrong_name.ObjectMeta.Name = "wardle";
  auto [out, err] = store_.main->Create(ctx_, runtime::MakeObject(wrong_name), false);
  EXPECT_EQ(registrytest::Code(err), 422) << err.Text();

  auto created = Create(MakeAPIService("wardle.example", "v1alpha1", 100, 10));
  auto blind = created;
  blind.ObjectMeta.ResourceVersion = "";
  EXPECT_NE(registrytest::Code(Update(false, blind).err), 0);
  EXPECT_NE(registrytest::Code(Update(true, blind).err), 0);

  auto missing = MakeAPIService("other.example", "v1", 100, 10);
  // With a resource version set, the write is not blind, so the 404 can only mean that the object
  // does not exist.
  missing.ObjectMeta.ResourceVersion = "1";
  EXPECT_EQ(registrytest::Code(Update(false, missing).err), 404);
}

}  // namespace
}  // namespace unicorv::aggregator::registry::apiservice
