#include "machinery/machinery/announced/announced.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "machinery/apis/meta/v1/register.h"

namespace unicorv::machinery::machinery::announced {

struct Gizmo {
  apis::meta::v1::TypeMeta TypeMeta;
  apis::meta::v1::ObjectMeta ObjectMeta;
  bool operator==(const Gizmo&) const = default;
};
UNICORV_DECLARE_RECORD(Gizmo);
UNICORV_RECORD(Gizmo, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ObjectMeta, "metadata"))

namespace {

using GV = schema::GroupVersion;

SchemeFunc Install(const std::string& version) {
  return [version](runtime::Scheme* s) {
    GV gv("things.corv", version);
    s->AddKnownTypeWithName<Gizmo>(gv.WithKind("Gizmo"));
    apis::meta::v1::AddToGroupVersion(s, gv);
    return base::OkStatus();
  };
}

GroupMetaFactory Factory(std::vector<std::string> order, std::vector<std::string> versions) {
  GroupMetaFactoryArgs args;
  args.GroupName = "things.corv";
  args.VersionPreferenceOrder = std::move(order);
  args.ImportPrefix = "things";
  args.RootScopedKinds = std::set<std::string>{"Gizmo"};
  VersionToSchemeFunc fns;
  for (const auto& v : versions) fns[v] = Install(v);
  return GroupMetaFactory(args, fns);
}

TEST(GroupMetaFactory, RegistersInPreferenceOrderAndEnablesAllowed) {
  auto m = registered::APIRegistrationManager::NewOrDie("");
  runtime::Scheme scheme;
  GroupMetaFactory f = Factory({"v1beta1", "v1"}, {"v1", "v1beta1", "v2alpha1"});
  ASSERT_TRUE(f.RegisterAndEnable(m.get(), &scheme).ok());
  EXPECT_EQ(f.prioritizedVersionList,
            (std::vector<GV>{GV("things.corv", "v1beta1"), GV("things.corv", "v1"), GV("things.corv", "v2alpha1")}));
  auto g = m->Group("things.corv");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->GroupVersion, GV("things.corv", "v1beta1"));
  auto mapping = g->RESTMapper->RESTMappingFor({"things.corv", "Gizmo"});
  ASSERT_TRUE(mapping.ok()) << mapping.error.Text();
  EXPECT_EQ(mapping.value.Resource, "gizmos");
  EXPECT_EQ(mapping.value.Scope, api::meta::RootScope());
  EXPECT_NE(mapping.value.ObjectConvertor, nullptr);
  // The shared option and event kinds are not the group's resources.
  EXPECT_FALSE(g->RESTMapper->KindFor({"", "", "listoptions"}).ok());
  EXPECT_FALSE(g->RESTMapper->KindFor({"", "", "watchevents"}).ok());
  EXPECT_TRUE(m->InterfacesFor(GV("things.corv", "v1")).ok());
}

TEST(GroupMetaFactory, EnvironmentLimitsTheVersions) {
  auto m = registered::APIRegistrationManager::NewOrDie("things.corv/v1");
  runtime::Scheme scheme;
  GroupMetaFactory f = Factory({"v1beta1", "v1"}, {"v1", "v1beta1"});
  ASSERT_TRUE(f.RegisterAndEnable(m.get(), &scheme).ok());
  EXPECT_EQ(m->Group("things.corv")->GroupVersion, GV("things.corv", "v1"));
  EXPECT_FALSE(scheme.Recognizes({"things.corv", "v1beta1", "Gizmo"}));
  EXPECT_EQ(m->InterfacesFor(GV("things.corv", "v1beta1")).error.Text(),
            "unsupported storage version: things.corv/v1beta1 (valid: [things.corv/v1])");

  auto none = registered::APIRegistrationManager::NewOrDie("other/v1");
  runtime::Scheme s2;
  GroupMetaFactory f2 = Factory({"v1"}, {"v1"});
  ASSERT_TRUE(f2.RegisterAndEnable(none.get(), &s2).ok());
  EXPECT_FALSE(none->IsRegistered("things.corv"));
}

// Versions left out of the preference order are named in the warning in the
// source form of their list.
TEST(GroupMetaFactory, WarnsOfSeveralUnprioritizedVersions) {
  base::testing::LogCapture logs;
  auto m = registered::APIRegistrationManager::NewOrDie("");
  ASSERT_TRUE(Factory({"v1"}, {"v1", "v2", "v3"}).Register(m.get()).ok());
  EXPECT_TRUE(logs.Has(
      "group things.corv has multiple unprioritized versions: []schema.GroupVersion{schema.GroupVersion{Group:\"things."
      "corv\", Version:\"v2\"}, schema.GroupVersion{Group:\"things.corv\", Version:\"v3\"}}. They will have an "
      "arbitrary preference order!"));
}

TEST(GroupMetaFactory, AFailingSchemeFunctionFailsTheEnable) {
  auto failing = [](runtime::Scheme*) { return base::InvalidArgument("bad conversion"); };
  for (bool internal : {false, true}) {
    auto m = registered::APIRegistrationManager::NewOrDie("");
    runtime::Scheme scheme;
    GroupMetaFactory f = Factory({"v1"}, {"v1"});
    if (internal) f.GroupArgs->AddInternalObjectsToScheme = failing;
    else f.VersionArgs["v1"].AddToScheme = failing;
    EXPECT_EQ(f.RegisterAndEnable(m.get(), &scheme).message(), "bad conversion") << internal;
    EXPECT_FALSE(m->IsRegistered("things.corv")) << internal;
  }
}

TEST(GroupMetaFactory, RegistrationErrors) {
  auto m = registered::APIRegistrationManager::NewOrDie("");
  EXPECT_EQ(Factory({"v1", "v1"}, {"v1"}).Register(m.get()).message(),
            "preference order for group things.corv has duplicates: [v1 v1]");
  EXPECT_EQ(Factory({"v1", "v9"}, {"v1"}).Register(m.get()).message(),
            "group things.corv has versions in the priority list that were never announced: map[v9:{}]");
  EXPECT_EQ(Factory({"v1"}, {}).Register(m.get()).message(), "group things.corv announced but no versions announced");
  GroupMetaFactory stray = Factory({"v1"}, {"v1"});
  stray.VersionArgs["v2"] = {"other.corv", "v2", Install("v2")};
  EXPECT_EQ(stray.Register(m.get()).message(), "found other.corv/v2 in group things.corv?");
  EXPECT_TRUE(m->RegisteredGroupVersions().empty());

  APIGroupFactoryRegistry reg;
  ASSERT_TRUE(reg.AnnounceGroupVersion({"things.corv", "v1", Install("v1")}).ok());
  EXPECT_EQ(reg.AnnounceGroupVersion({"things.corv", "v1", Install("v1")}).message(),
            "version \"v1\" in group \"things.corv\" has already been announced");
  auto st = reg.RegisterAndEnableAll(m.get(), nullptr);
  EXPECT_EQ(st.message().rfind("error registering things.corv: partially announced groups are not allowed", 0), 0u)
      << st.message();
  ASSERT_TRUE(reg.AnnounceGroup(GroupMetaFactoryArgs{"things.corv", {"v1"}, "things", {}, {}, {}}).ok());
  EXPECT_EQ(reg.AnnounceGroup(GroupMetaFactoryArgs{"things.corv"}).message(),
            "group \"things.corv\" has already been announced");
  runtime::Scheme scheme;
  ASSERT_TRUE(reg.RegisterAndEnableAll(m.get(), &scheme).ok());
  EXPECT_TRUE(m->IsRegistered("things.corv"));
  // Enabling a group the manager already holds fails at its registration,
  // named as the enabling step's failure; the first record stays.
  st = reg.RegisterAndEnableAll(m.get(), &scheme);
  EXPECT_EQ(st.message().rfind("error enabling things.corv: group \"things.corv\" is already registered in groupsMap", 0),
            0u)
      << st.message();
  EXPECT_EQ(m->Group("things.corv")->GroupVersion, schema::GroupVersion("things.corv", "v1"));
  EXPECT_EQ(reg.AnnouncePreconstructedFactory(Factory({"v1"}, {"v1"})).message(),
            "the group \"things.corv\" has already been announced.");
}

}  // namespace
}  // namespace unicorv::machinery::machinery::announced
