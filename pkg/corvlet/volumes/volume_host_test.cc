#include "pkg/corvlet/volumes/volume_host.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "pkg/volume/testing/fake_volume_plugin.h"

namespace unicorv::pkg::corvlet::volumes {
namespace {

// A plug-in asking for the host's address gets the one the agent knows
// (its node's), or why the node has none, as the agent says it.
TEST(CorvletVolumeHost, HostIPAsTheAgentKnowsIt) {
  base::Result<std::string> known = std::string("192.0.2.7");
  HostDeps d;
  d.host_ip = [&] { return known; };
  CorvletVolumeHost host(d);
  EXPECT_EQ(*host.GetHostIP(), "192.0.2.7");
  known = base::NotFound("host IP unknown; known addresses: [{Hostname n1}]");
  EXPECT_EQ(host.GetHostIP().status().message(), "host IP unknown; known addresses: [{Hostname n1}]");
  CorvletVolumeHost configured(HostDeps{.node_ip = "10.0.0.1"});
  EXPECT_EQ(*configured.GetHostIP(), "10.0.0.1");
}

// An object no registered pod names fails to read, and that failure is no
// missing object: the optional secret and config map readers, which go on
// without an object the API server does not have, must fail on it.
TEST(CorvletVolumeHost, AnObjectNoRegisteredPodNamesIsNoMissingObject) {
  auto secrets = SecretsFrom(secret::NewCachingSecretManager(nullptr, {}));
  auto config_maps = ConfigMapsFrom(configmap::NewCachingConfigMapManager(nullptr, {}));
  struct Case {
    base::Status got;
    const char* message;
  } cases[] = {
      {secrets("ns", "s").status(), "secret \"ns\"/\"s\" not registered"},
      {config_maps("ns", "c").status(), "configmap \"ns\"/\"c\" not registered"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.message(), c.message);
    EXPECT_NE(c.got.code(), base::Code::kNotFound) << c.message;
  }
}

// A wrapped volume's mounter comes from the one plug-in of its inner
// volume; when none or several match, or the plug-in cannot make one, the
// error names the inner volume (and the plug-in). The unmounter's search
// error is returned as it is.
TEST(CorvletVolumeHost, WrapperMounterErrorsNameTheInnerVolume) {
  using volume::testing::FakeVolumePlugin;
  auto wrapping = std::make_shared<FakeVolumePlugin>("fake.internal/wrapping", "wrapped_");
  auto broken = std::make_shared<FakeVolumePlugin>("fake.internal/broken", "wrapped_");
  broken->fail_new_mounter = true;
  auto other = std::make_shared<FakeVolumePlugin>("fake.internal/other", "other");
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<volume::VolumePlugin>> plugins;
    std::string error;  // empty: a mounter
    base::Code code = base::Code::kOk;
  };
  const Case cases[] = {
      {"one plug-in", {wrapping, other}, ""},
      {"none matches",
       {other},
       "can't use volume plugins for wrapped_tokens: no volume plugin matched",
       base::Code::kNotFound},
      {"two match",
       {wrapping, broken},
       "can't use volume plugins for wrapped_tokens: multiple volume plugins matched: "
       "fake.internal/broken,fake.internal/wrapping",
       base::Code::kFailedPrecondition},
      {"no mounter",
       {broken, other},
       "failed to instantiate mounter for volume: wrapped_tokens using plugin: fake.internal/broken with a root "
       "cause: no mounter",
       base::Code::kInternal},
  };
  v1::Volume inner{.Name = "tokens"};
  inner.VolumeSource.EmptyDir = v1::EmptyDirVolumeSource{};
  auto pod = std::make_shared<v1::Pod>();
  base::testing::ScopedVerbosity v10(10);
  base::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = NewInitializedVolumePluginMgr(HostDeps{}, c.plugins);
    ASSERT_TRUE(host.ok()) << host.status().ToString();
    auto m = (*host)->NewWrapperMounter("tokens", volume::NewSpecFromVolume(inner), pod, {});
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << m.status().ToString();
      EXPECT_TRUE(log.Has("Using volume plugin \"fake.internal/wrapping\" to mount wrapped_tokens"));
      continue;
    }
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().message(), c.error);
    EXPECT_EQ(m.status().code(), c.code);
  }
  auto host = NewInitializedVolumePluginMgr(HostDeps{}, {other});
  ASSERT_TRUE(host.ok());
  EXPECT_EQ((*host)->NewWrapperUnmounter("tokens", volume::NewSpecFromVolume(inner), "uid").status().message(),
            "no volume plugin matched");
}

// The unmounter of a wrapped volume is made under the inner volume's
// wrapped name; a persistent volume keeps its own name.
TEST(CorvletVolumeHost, WrapperUnmounterTakesTheWrappedOrThePersistentVolumeName) {
  using volume::testing::FakeVolumePlugin;
  auto wrapping = std::make_shared<FakeVolumePlugin>("fake.internal/wrapping", "wrapped_");
  auto pvs = std::make_shared<FakeVolumePlugin>("fake.internal/pv", "pv-");
  auto host = NewInitializedVolumePluginMgr(HostDeps{}, {wrapping, pvs});
  ASSERT_TRUE(host.ok()) << host.status().ToString();
  v1::Volume inner{.Name = "tokens"};
  inner.VolumeSource.EmptyDir = v1::EmptyDirVolumeSource{};
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv-data";
  struct Case {
    const char* name;
    volume::Spec spec;
    const char* path;
  } cases[] = {
      {"inline volume", volume::NewSpecFromVolume(inner), "/fake/fake.internal/wrapping/wrapped_tokens"},
      {"persistent volume", volume::NewSpecFromPersistentVolume(pv, false), "/fake/fake.internal/pv/pv-data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = (*host)->NewWrapperUnmounter("tokens", c.spec, "uid");
    ASSERT_TRUE(u.ok()) << u.status().ToString();
    EXPECT_EQ((*u)->GetPath(), c.path);
  }
}

// The node's labels and allocatable resources come from the node the agent
// holds; without one both fail, naming the node look-up.
TEST(CorvletVolumeHost, NodeFactsComeFromTheAgentsNode) {
  std::shared_ptr<const v1::Node> node;
  HostDeps d;
  d.get_node = [&] { return node; };
  CorvletVolumeHost host(d);
  for (const base::Status& st : {host.GetNodeLabels().status(), host.GetNodeAllocatable().status()}) {
    EXPECT_EQ(st.message().rfind("error retrieving node: ", 0), 0u) << st.ToString();
  }
  auto n = std::make_shared<v1::Node>();
  n->ObjectMeta.Labels = {{"zone", "a"}};
  n->Status.Allocatable["memory"] = machinery::api::resource::MustParse("1Gi");
  node = n;
  EXPECT_EQ(host.GetNodeLabels()->at("zone"), "a");
  EXPECT_EQ(host.GetNodeAllocatable()->at("memory").String(), "1Gi");
}

// A plug-in list the registry refuses (here a name given twice) fails the
// host, with the registry's reason.
TEST(CorvletVolumeHost, RefusedPluginListFailsTheHost) {
  using volume::testing::FakeVolumePlugin;
  auto a = std::make_shared<FakeVolumePlugin>("fake.internal/a", "a");
  auto again = std::make_shared<FakeVolumePlugin>("fake.internal/a", "b");
  auto host = NewInitializedVolumePluginMgr(HostDeps{}, {a, again});
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.status().message(),
            "Could not initialize volume plugins for CorvletVolumePluginMgr: volume plugin \"fake.internal/a\" was "
            "registered more than once");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumes
