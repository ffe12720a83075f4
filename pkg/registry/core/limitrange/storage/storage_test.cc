// Limit ranges over the real store: named by a UUID when created without a
// name, created by an update of a missing one, each broken rule of an
// update told once, exported as stored, and no field to select on.
#include "pkg/registry/core/limitrange/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"
#include "machinery/fields/fields.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::registry::core::limitrange::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::server::registry::rest;
using ::unicorv::machinery::api::resource::MustParse;

api::LimitRange Limits(const std::string& name) {
  api::LimitRange l;
  l.ObjectMeta.Name = name;
  l.ObjectMeta.Namespace = "ns";
  api::LimitRangeItem item;
  item.Type = api::kLimitTypeContainer;
  item.Max = {{"cpu", MustParse("2")}};
  l.Spec.Limits = {item};
  return l;
}

class LimitRangeStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewREST(hoard_.options());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    store_ = *s;
  }
  std::pair<api::LimitRange, rest::Error> Create(const api::LimitRange& l) {
    auto [out, err] = store_->Create(ctx_, runtime::MakeObject(l), false);
    return {out ? *out->As<api::LimitRange>() : api::LimitRange{}, err};
  }
  rest::UpdateResult Put(const api::LimitRange& l) { return registrytest::Put(*store_, ctx_, l); }

  registrytest::Hoard hoard_;
  std::shared_ptr<REST> store_;
  const registrytest::Context ctx_ = registrytest::NamespaceContext("ns");
};

TEST_F(LimitRangeStorageTest, NamesOnCreate) {
  EXPECT_EQ(store_->ShortNames(), std::vector<std::string>{"limits"});
  auto [named, err] = Create(Limits("kept"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(named.ObjectMeta.Name, "kept");

  auto [bare, berr] = Create(Limits(""));
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(bare.ObjectMeta.Name.size(), 36u) << bare.ObjectMeta.Name;

  // The UUID is given before a prefix could be: the prefix goes unused.
  api::LimitRange prefixed = Limits("");
  prefixed.ObjectMeta.GenerateName = "lr-";
  auto [gen, gerr] = Create(prefixed);
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(gen.ObjectMeta.Name.size(), 36u) << gen.ObjectMeta.Name;
  EXPECT_FALSE(gen.ObjectMeta.Name.starts_with("lr-")) << gen.ObjectMeta.Name;
  EXPECT_NE(gen.ObjectMeta.Name, bare.ObjectMeta.Name);
}

TEST_F(LimitRangeStorageTest, UpdatesCreateAndTellEachRuleOnce) {
  // An update of a missing limit range creates it.
  auto res = Put(Limits("fresh"));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_TRUE(res.created);
  api::LimitRange made = *res.object->As<api::LimitRange>();

  api::LimitRange broken = made;
  broken.Spec.Limits[0].Type = "Bogus";
  res = Put(broken);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"spec.limits[0].type"}) << res.err.Text();

  api::LimitRange graced = made;
  graced.ObjectMeta.DeletionGracePeriodSeconds = 5;
  res = Put(graced);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"metadata.deletionGracePeriodSeconds"})
      << res.err.Text();

  api::LimitRange labelled = made;
  labelled.ObjectMeta.Labels = {{"app", "not a value"}};
  res = Put(labelled);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_EQ(registrytest::CauseFields(res.err), std::vector<std::string>{"metadata.labels"}) << res.err.Text();

  // Unconditional: no resource version sent.
  api::LimitRange blind = made;
  blind.ObjectMeta.ResourceVersion.clear();
  blind.Spec.Limits[0].Max["cpu"] = MustParse("3");
  res = Put(blind);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::LimitRange>()->Spec.Limits[0].Max.at("cpu").String(), "3");

  auto [exported, eerr] = store_->Export(ctx_, "fresh", {.Export = true});
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_EQ(exported->As<api::LimitRange>()->Spec, res.object->As<api::LimitRange>()->Spec);

  // No field to select on: a selector that asks for a value finds none.
  machinery::apis::meta::internalversion::ListOptions opts;
  opts.FieldSelector = machinery::fields::ParseSelectorOrDie("metadata.name=fresh");
  auto [list, lerr] = store_->List(ctx_, &opts);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_TRUE(registrytest::Names<api::LimitRangeList>(list).empty());
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::limitrange::storage
