// The auto-registration rows: create what is wanted and missing, set back
// the spec of managed objects, delete managed objects no longer wanted, and
// never touch an object without the managed label.
#include "aggregator/controllers/autoregister/autoregister.h"

#include <gtest/gtest.h>

#include "aggregator/testing/testing.h"
#include "base/testing/log_capture.h"

namespace unicorv::aggregator::controllers::autoregister {
namespace {

using aggregator::testing::MakeAPIService;

// A writer that reports success for each call and records it. Create and Update also keep the
// object they were given; Delete has none to keep, so written can be shorter than calls.
struct Recorder final : APIServiceWriter {
  std::vector<std::string> calls;
  std::vector<apireg::APIService> written;
  base::Status Create(const apireg::APIService& s) override {
    calls.push_back("create " + s.ObjectMeta.Name);
    written.push_back(s);
    return base::OkStatus();
  }
  base::Status Update(const apireg::APIService& s) override {
    calls.push_back("update " + s.ObjectMeta.Name);
    written.push_back(s);
    return base::OkStatus();
  }
  base::Status Delete(const std::string& name) override {
    calls.push_back("delete " + name);
    return base::OkStatus();
  }
};

// Takes the object by value, so the caller's one stays unlabelled. With nullopt the label is
// absent altogether, which is a different case from a label with a wrong value.
apireg::APIService Labeled(apireg::APIService s, std::optional<std::string> managed) {
  if (managed) s.ObjectMeta.Labels[kAutoRegisterManagedLabel] = *managed;
  return s;
}

// Each row pairs a stored object, or none, with whether the name is wanted, and lists the exact
// writes one check must make. An empty list means the check must succeed without writing.
TEST(AutoRegister, Rows) {
  const auto want = MakeAPIService("apps", "v1beta1", 17800, 1);
  auto changed = want;
  // The stored copy gets a spec that differs from the wanted one in this field, which is what the
  // "managed, spec differs" row needs to bring about an update.
  changed.Spec.VersionPriority = 7;
  struct Case {
    const char* what;
    std::optional<apireg::APIService> stored;
    bool wanted;
    std::vector<std::string> calls;
  } cases[] = {
      {"neither", std::nullopt, false, {}},
      {"wanted, missing", std::nullopt, true, {"create v1beta1.apps"}},
      {"stored without label", want, true, {}},
      {"label True", Labeled(want, "True"), true, {}},
      {"label yes, not wanted", Labeled(want, "yes"), false, {}},
      {"managed, not wanted", Labeled(want, "true"), false, {"delete v1beta1.apps"}},
      {"managed, equal", Labeled(want, "true"), true, {}},
      {"managed, spec differs", Labeled(changed, "true"), true, {"update v1beta1.apps"}},
  };
  for (const auto& c : cases) {
    // New caches, recorder and controller for each row, so that stored objects, wanted entries and
    // recorded calls do not carry over to the next.
    aggregator::testing::Caches caches;
    auto rec = std::make_shared<Recorder>();
    AutoRegisterController ctl(caches.APIServices(), rec);
    if (c.stored) caches.Put(*c.stored);
    if (c.wanted) ctl.AddAPIServiceToSync(want);
    // Runs the check directly on the test's thread. No workers are started, so names put on the
    // queue by the lines above cause no extra calls.
    EXPECT_TRUE(ctl.CheckAPIService("v1beta1.apps").ok()) << c.what;
    EXPECT_EQ(rec->calls, c.calls) << c.what;
  }
}

TEST(AutoRegister, WrittenObjectsCarryTheLabelAndKeepStoredMetadata) {
  aggregator::testing::Caches caches;
  auto rec = std::make_shared<Recorder>();
  AutoRegisterController ctl(caches.APIServices(), rec);
  auto want = MakeAPIService("apps", "v1beta1", 17800, 1);
  ctl.AddAPIServiceToSync(want);
  EXPECT_TRUE(want.ObjectMeta.Labels.empty()) << "the caller's object is never changed";
  ASSERT_TRUE(ctl.CheckAPIService("v1beta1.apps").ok());
  ASSERT_EQ(rec->written.size(), 1u);
  EXPECT_EQ(rec->written[0].ObjectMeta.Labels.at(kAutoRegisterManagedLabel), "true");

  // Only labels or annotations differ: nothing to write; the spec moved:
  // the stored metadata and status stay, the spec is the wanted one.
  auto stored = rec->written[0];
  // These two values exist on the stored side alone. Finding "42" and "kept" in the second write
  // below shows that the update was built from the stored object and not from the wanted one.
  stored.ObjectMeta.ResourceVersion = "42";
  stored.ObjectMeta.Annotations = {{"note", "kept"}};
  caches.Put(stored);
  ASSERT_TRUE(ctl.CheckAPIService("v1beta1.apps").ok());
  EXPECT_EQ(rec->written.size(), 1u);
  // Now the specs differ, so the next check has to write. The status is changed too, to show that
  // it passes through the update as stored and is not reset.
  stored.Spec.VersionPriority = 99;
  stored.Status.Conditions = {{apireg::kAvailable, apireg::kConditionTrue, {}, "Local", ""}};
  caches.Put(stored);
  ASSERT_TRUE(ctl.CheckAPIService("v1beta1.apps").ok());
  ASSERT_EQ(rec->written.size(), 2u);
  EXPECT_EQ(rec->written[1].Spec, want.Spec);
  EXPECT_EQ(rec->written[1].ObjectMeta.ResourceVersion, "42");
  EXPECT_EQ(rec->written[1].ObjectMeta.Annotations.at("note"), "kept");
  EXPECT_EQ(rec->written[1].Status, stored.Status);

  // The last wanted object of a name wins; removal forgets it.
  auto second = want;
  second.Spec.GroupPriorityMinimum = 5;
  // Both adds use the name v1beta1.apps, the key of the wanted set, so this one replaces the first
  // entry and the priority read back is 5.
  ctl.AddAPIServiceToSync(second);
  EXPECT_EQ(ctl.GetAPIServiceToSync("v1beta1.apps")->Spec.GroupPriorityMinimum, 5);
  ctl.RemoveAPIServiceToSync("v1beta1.apps");
  EXPECT_FALSE(ctl.GetAPIServiceToSync("v1beta1.apps"));
}

// A delete event of another kind, bare or in a tombstone, is dropped and
// told at verbosity 2; an APIService passes either way.
TEST(AutoRegister, DeleteOfAnotherKindDroppedAndTold) {
  namespace cache = ::unicorv::client::tools::cache;
  // Raised before the events are handled, since the messages expected below are given at verbosity
  // 2.
  base::testing::ScopedVerbosity verbosity(2);
  base::testing::LogCapture log;
  auto item = [](auto v) {
    return cache::Item(std::shared_ptr<const machinery::runtime::Object>(machinery::runtime::MakeObject(std::move(v))));
  };
  // An APIServiceList is a runtime object like the other, but the conversion to APIService gives
  // null for it, which makes it the unexpected kind here.
  const cache::Item own = item(MakeAPIService("apps", "v1", 100, 1)), other = item(apireg::APIServiceList{});
  // Compares addresses, not contents: bare or in a tombstone, the very object held by the item
  // must come back.
  EXPECT_EQ(DeletedAPIService(own), own.object());
  EXPECT_EQ(DeletedAPIService(cache::Item::Tombstone("v1.apps", own)), own.object());
  // Checked before the unexpected items are passed in, so the two lines counted later can come
  // from those items alone.
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());

  EXPECT_EQ(DeletedAPIService(other), nullptr);
  EXPECT_EQ(DeletedAPIService(cache::Item::Tombstone("v1.apps", other)), nullptr);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The bare list is reported first and the one inside the tombstone second, each with its own
  // wording. Matching just the start leaves the rest of the printed object open.
  EXPECT_TRUE(lines[0].starts_with("Couldn't get object from tombstone &APIServiceList{")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Tombstone contained unexpected object: &APIServiceList{")) << lines[1];
}

}  // namespace
}  // namespace unicorv::aggregator::controllers::autoregister
