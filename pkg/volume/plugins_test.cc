/*
 * Tests the volume plug-in registry and the metrics providers. The registry tests register
 * instances of one fake plug-in, which claims empty-dir volumes and counts its Init calls, then
 * check the joined error text and what the lookups find afterwards. The metrics test runs against
 * a real temporary directory with a real command runner, so its exact counts follow from the two
 * files it writes there. A small local provider that fails once drives the cache test.
 */
#include "pkg/volume/plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "pkg/volume/metrics.h"

namespace unicorv::pkg::volume {
namespace {

using ::testing::HasSubstr;

// Supports pod volumes with an empty-dir source.
class FakePlugin : public VolumePlugin {
 public:
  // The init status is what Init returns on each call, so a test makes a failing plug-in by
  // passing an error here.
  FakePlugin(std::string name, base::Status init = base::OkStatus()) : name_(std::move(name)), init_(init) {}
  bool CanSupport(const Spec& s) const override { return s.Volume && s.Volume->VolumeSource.EmptyDir; }
  base::Result<Spec> ConstructVolumeSpec(const std::string&, const std::string&) const override { return Spec{}; }
  std::string GetPluginName() const override { return name_; }
  base::Result<std::string> GetVolumeName(const Spec& s) const override { return s.Name(); }
  base::Status Init(VolumeHost*) override {
    // Counted before the result is returned, so a failing Init counts too, and 0 proves that the
    // registry refused the plug-in without calling it.
    ++inits;
    return init_;
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec&, std::shared_ptr<const v1::Pod>,
                                                    const VolumeOptions&) override {
    return base::Unimplemented("");
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string&, const std::string&) override {
    return base::Unimplemented("");
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  int inits = 0;

 private:
  std::string name_;
  base::Status init_;
};

// A spec that FakePlugin supports: emplace() makes the optional source present with default
// fields, and its presence is all that CanSupport looks at.
Spec EmptyDir() {
  v1::Volume v;
  v.Name = "scratch";
  v.VolumeSource.EmptyDir.emplace();
  return NewSpecFromVolume(v);
}

TEST(Registry, RegistrationRefusalsComeBackTogether) {
  auto bad_name = std::make_shared<FakePlugin>("corvane.internal/has blank");
  auto bell = std::make_shared<FakePlugin>("corvane.internal/has\abell");  // shown by its escape's name
  auto first = std::make_shared<FakePlugin>("corvane.internal/a");
  auto twice = std::make_shared<FakePlugin>("corvane.internal/a");
  auto failing = std::make_shared<FakePlugin>("corvane.internal/b", base::Internal("boom"));
  VolumePluginMgr mgr;
  // The order matters: the message lists refusals in this order, and "twice" must follow "first"
  // to be the duplicate. A null host will do because FakePlugin::Init ignores it.
  auto st = mgr.InitPlugins({bad_name, bell, first, twice, failing}, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("[volume plugin has invalid name: \"corvane.internal/has blank\": "));
  EXPECT_THAT(st.message(), HasSubstr(", volume plugin has invalid name: \"corvane.internal/has\\abell\": "));
  // The bracket after "boom" pins the end of the list: four refusals for five plug-ins.
  EXPECT_THAT(st.message(), HasSubstr(", volume plugin \"corvane.internal/a\" was registered more than once, boom]"));
  EXPECT_EQ(bad_name->inits, 0);
  EXPECT_EQ(twice->inits, 0);
  EXPECT_EQ(*mgr.FindPluginByName("corvane.internal/a"), first);
  // This plug-in had a valid name, but its Init failed, so it must not be found afterwards.
  EXPECT_FALSE(mgr.FindPluginByName("corvane.internal/b").ok());

  // A lone failing Init comes back as the plug-in returned it.
  VolumePluginMgr lone;
  base::Status only = lone.InitPlugins({std::make_shared<FakePlugin>("corvane.internal/c", base::Unavailable("only"))},
                                       nullptr);
  // Equality rather than HasSubstr, since a lone error must gain no brackets.
  EXPECT_EQ(only.message(), "only");
  EXPECT_EQ(only.code(), base::Code::kUnavailable);
}

TEST(Registry, Lookups) {
  VolumePluginMgr empty;
  ASSERT_TRUE(empty.InitPlugins({}, nullptr).ok());
  EXPECT_EQ(empty.FindPluginBySpec(EmptyDir()).status().message(), "no volume plugin matched");
  EXPECT_THAT(empty.FindPersistentPluginBySpec(EmptyDir()).status().message(),
              HasSubstr("Could not find volume plugin for spec: &volume.Spec{Volume:{Name:scratch}"));

  VolumePluginMgr mgr;
  ASSERT_TRUE(mgr.InitPlugins({std::make_shared<FakePlugin>("corvane.internal/empty-dir")}, nullptr).ok());
  // A matching plug-in that cannot attach is no error here: the result is OK and holds a null
  // pointer, so a caller has to test both. The recyclable and persistent lookups below report the
  // same gap as an error.
  auto att = mgr.FindAttachablePluginBySpec(EmptyDir());
  ASSERT_TRUE(att.ok());
  EXPECT_EQ(*att, nullptr);
  EXPECT_EQ(mgr.FindRecyclablePluginBySpec(EmptyDir()).status().message(), "no recyclable volume plugin matched");
  EXPECT_EQ(mgr.FindPersistentPluginBySpec(EmptyDir()).status().message(), "no persistent volume plugin matched");

  // The names differ to get past the duplicate check; that both support the same spec shows up at
  // lookup, not at registration.
  VolumePluginMgr two;
  ASSERT_TRUE(two.InitPlugins({std::make_shared<FakePlugin>("corvane.internal/x"),
                               std::make_shared<FakePlugin>("corvane.internal/y")},
                              nullptr)
                  .ok());
  EXPECT_THAT(two.FindPluginBySpec(EmptyDir()).status().message(), HasSubstr("multiple volume plugins matched: "));
  EXPECT_EQ(Spec{}.Name(), "");
}

TEST(Metrics, ProvidersAndTools) {
  base::testing::TempDir temp_dir("metrics_test");
  const std::string& dir = temp_dir.path();
  // The temporary stream closes at the end of the statement, so the bytes are written before
  // anything is measured.
  std::ofstream(dir + "/a") << "aaaa";
  std::ofstream(dir + "/b") << "bb";
  auto runner = std::shared_ptr<exec::Interface>(exec::New());
  // Three entries: the directory itself, "a" and "b".
  EXPECT_EQ(*Find(*runner, dir), 3);
  EXPECT_EQ(Find(*runner, "").status().message(), "invalid directory");
  EXPECT_THAT(Du(*runner, dir + "/missing").status().message(),
              HasSubstr("failed command 'du' ($ nice -n 19 du -s -B 1) on path " + dir + "/missing with error"));
  auto m = MetricsDu(dir, runner).GetMetrics();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_GT(*m->Used, 0);
  EXPECT_EQ(*m->InodesUsed, 3);
  EXPECT_GT(*m->Capacity, 0);
  EXPECT_TRUE(base::Is(MetricsDu("").GetMetrics().status(), kErrNoPathDefined));
  EXPECT_TRUE(IsNotSupported(MetricsNil().GetMetrics().status()));
  EXPECT_FALSE(IsNotSupported(MetricsDu("").GetMetrics().status()));

  // The cached provider keeps its first success and measures again after a failure.
  struct Flaky {
    // A pointer, so the test's counter sees calls made on the instance that the cache holds.
    int* calls;
    base::Result<Metrics> GetMetrics() {
      if ((*calls)++ == 0) return base::Internal("first");
      Metrics m;
      m.Used = *calls;
      return m;
    }
  };
  int calls = 0;
  CachedMetrics<Flaky> cached(Flaky{&calls});
  EXPECT_FALSE(cached.GetMetrics().ok());
  EXPECT_EQ(*cached.GetMetrics()->Used, 2);
  EXPECT_EQ(*cached.GetMetrics()->Used, 2);
  // Three requests, two measurements: the first failed, the second raised the count to 2 and was
  // kept, and a third measurement would have given Used 3.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace unicorv::pkg::volume
