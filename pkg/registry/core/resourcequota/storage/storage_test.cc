// Resource quotas over the real store: the main path never writes the
// status and "status" never the spec, scopes are fixed once made, and a
// broken rule of an update is told once.
#include "pkg/registry/core/resourcequota/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/fields/fields.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::resourcequota::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::server::registry::rest;
using ::unicorv::machinery::api::resource::MustParse;

api::ResourceQuota Quota(const std::string& name) {
  api::ResourceQuota q;
  q.ObjectMeta.Name = name;
  q.ObjectMeta.Namespace = "ns";
  q.Spec.Hard = {{"pods", MustParse("10")}};
  return q;
}

class QuotaStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewREST(hoard_.options());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    s_ = *s;
  }
  api::ResourceQuota Create(const api::ResourceQuota& q) {
    auto [out, err] = s_.Main->Create(ctx_, runtime::MakeObject(q), false);
    EXPECT_FALSE(err) << err.Text();
    return out ? *out->As<api::ResourceQuota>() : api::ResourceQuota{};
  }
  template <class U>
  rest::UpdateResult Put(const U& path, const api::ResourceQuota& q) {
    return registrytest::Put(path, ctx_, q);
  }

  registrytest::Hoard hoard_;
  Storage s_;
  const registrytest::Context ctx_ = registrytest::NamespaceContext("ns");
};

TEST_F(QuotaStorageTest, SpecAndStatusAreWrittenByTheirOwnPaths) {
  EXPECT_EQ(s_.Main->ShortNames(), std::vector<std::string>{"quota"});
  api::ResourceQuota in = Quota("q");
  in.Status.Used = {{"pods", MustParse("3")}};
  api::ResourceQuota made = Create(in);
  EXPECT_EQ(made.Status, api::ResourceQuotaStatus{}) << "a new quota has observed nothing";

  // The main path changes the spec and keeps the stored status.
  api::ResourceQuota spec = made;
  spec.Spec.Hard["pods"] = MustParse("20");
  spec.Status.Hard = {{"pods", MustParse("99")}};
  auto res = Put(*s_.Main, spec);
  ASSERT_FALSE(res.err) << res.err.Text();
  api::ResourceQuota after = *res.object->As<api::ResourceQuota>();
  EXPECT_EQ(after.Spec.Hard.at("pods").String(), "20");
  EXPECT_TRUE(after.Status.Hard.empty());

  // "status" writes the status and keeps the stored spec.
  api::ResourceQuota status = after;
  status.Status.Hard = {{"pods", MustParse("20")}};
  status.Status.Used = {{"pods", MustParse("1")}};
  status.Spec.Hard["pods"] = MustParse("1");
  res = Put(*s_.Status, status);
  ASSERT_FALSE(res.err) << res.err.Text();
  after = *res.object->As<api::ResourceQuota>();
  EXPECT_EQ(after.Spec.Hard.at("pods").String(), "20");
  EXPECT_EQ(after.Status.Used.at("pods").String(), "1");

  // Export shows the quota as a new one: no status.
  auto [exported, eerr] = s_.Main->Export(ctx_, "q", {.Export = true});
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_EQ(exported->As<api::ResourceQuota>()->Status, api::ResourceQuotaStatus{});
  EXPECT_EQ(exported->As<api::ResourceQuota>()->Spec.Hard.at("pods").String(), "20");
}

TEST_F(QuotaStorageTest, UpdateRulesAndSelection) {
  api::ResourceQuota scoped = Quota("scoped");
  scoped.Spec.Scopes = {api::kResourceQuotaScopeBestEffort};
  api::ResourceQuota made = Create(scoped);
  Create(Quota("other"));

  api::ResourceQuota rescoped = made;
  rescoped.Spec.Scopes = {api::kResourceQuotaScopeNotBestEffort};
  auto res = Put(*s_.Main, rescoped);
  ASSERT_EQ(registrytest::Code(res.err), 422);
  EXPECT_NE(res.err.Text().find("field is immutable"), std::string::npos) << res.err.Text();

  api::ResourceQuota negative = made;
  negative.Spec.Hard["pods"] = MustParse("-1");
  res = Put(*s_.Main, negative);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"spec.hard[pods]"}) << res.err.Text();

  // The whole object's rules hold on update too, each fault named once.
  api::ResourceQuota finalized = made;
  finalized.ObjectMeta.Finalizers = {"orphan", "foregroundDeletion"};
  finalized.Spec.Hard["pods"] = MustParse("-1");
  res = Put(*s_.Main, finalized);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_EQ(registrytest::CauseFields(res.err), (std::vector<std::string>{"metadata.finalizers", "spec.hard[pods]"}))
      << res.err.Text();

  // The create rules judge the new object as well: a name prefix no name
  // could be made from is refused on update as on create.
  api::ResourceQuota prefixed = made;
  prefixed.ObjectMeta.GenerateName = "Bad_";
  res = Put(*s_.Main, prefixed);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"metadata.generateName"}) << res.err.Text();

  EXPECT_EQ(registrytest::Code(Put(*s_.Main, Quota("absent")).err), 404) << "an update never creates a quota";

  machinery::apis::meta::internalversion::ListOptions opts;
  opts.FieldSelector = machinery::fields::ParseSelectorOrDie("metadata.name=scoped");
  auto [list, lerr] = s_.Main->List(ctx_, &opts);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(registrytest::Names<api::ResourceQuotaList>(list), std::vector<std::string>{"scoped"});
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::resourcequota::storage
