/*
 * Runs MakeEnvironmentVariables against in-memory dependencies and checks layering, expansion,
 * imports, events and error texts. The fixture wires every dependency to a lambda, and each test
 * adjusts the service list, a lambda or the client flag before calling. Most value checks go
 * through Env, which folds the result into a map, while the duplicate check and the error cases
 * call the function directly.
 */
#include "pkg/corvlet/envvars/environment.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/testing/fake_recorder.h"

#include "machinery/api/resource/quantity.h"
#include "pkg/api/install/install.h"

namespace unicorv::pkg::corvlet::envvars {
namespace {

using Recorder = testing::FakeRecorder;

// One unnamed port, 443, with no protocol, so each service yields the host and port variables plus
// the link variables for TCP.
v1::Service Svc(std::string ns, std::string name, std::string ip) {
  v1::Service s;
  s.ObjectMeta.Namespace = ns;
  s.ObjectMeta.Name = name;
  s.Spec.ClusterIP = ip;
  s.Spec.Ports = {{.Port = 443}};
  return s;
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::install::InstallDefault();
    d_.has_client = true;
    d_.recorder = rec_;
    // Reads services_ at call time, so a test can add services after SetUp has run.
    d_.services = [this] { return base::Result<std::vector<v1::Service>>(services_); };
    d_.config_map = [this](const std::string& ns, const std::string& name) -> base::Result<v1::ConfigMap> {
      // Counts calls, including those for unknown names, so a test can tell a cached read from a
      // new fetch.
      ++fetches_;
      if (name != "cm") return base::NotFound("configmaps \"" + name + "\" not found");
      v1::ConfigMap cm;
      // "bad-key" is not a C identifier, so every import of this map skips it and records an
      // event.
      cm.Data = {{"GOOD", "1"}, {"bad-key", "2"}, {"KEY", "v"}};
      return cm;
    };
    d_.secret = [](const std::string&, const std::string& name) -> base::Result<v1::Secret> {
      if (name != "sec") return base::NotFound("not found");
      v1::Secret s;
      s.Data["PASS"] = machinery::reflect::Bytes("hunter2");
      return s;
    };
    d_.host_ip = [] { return base::Result<std::string>("192.168.0.9"); };
    d_.node_allocatable = [] {
      // No container in these tests sets a limit of its own, so limit references resolve to these
      // amounts.
      return base::Result<api::ResourceList>(api::ResourceList{{"memory", *machinery::api::resource::ParseQuantity("4Gi")},
                                                               {"cpu", *machinery::api::resource::ParseQuantity("2")}});
    };
    pod_.ObjectMeta.Name = "web";
    pod_.ObjectMeta.Namespace = "ns";
    pod_.Spec.NodeName = "node-1";
    // Differs from the IP that Env passes, so a test can tell which of the two reaches the
    // container.
    pod_.Status.PodIP = "10.0.0.99";
  }
  std::map<std::string, std::string> Env(const v1::Container& c) {
    auto got = MakeEnvironmentVariables(pod_, c, "10.1.1.1", d_);
    EXPECT_TRUE(got.ok()) << got.status().message();
    std::map<std::string, std::string> out;
    // Folding into a map keeps the last value per name and would hide duplicates, so a test about
    // duplicates has to look at the raw vector.
    if (got.ok())
      for (auto& v : *got) out[v.Name] = v.Value;
    return out;
  }
  // Shared with d_.recorder, which lets a test read back the events the call emitted.
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  EnvironmentDeps d_;
  // One service per rule: a master service from another namespace, an ordinary one in the pod's
  // namespace, and a headless one that must yield nothing.
  std::vector<v1::Service> services_ = {Svc("default", "corvane", "10.0.0.1"), Svc("ns", "db", "10.0.0.2"),
                                        Svc("ns", "headless", "None")};
  v1::Pod pod_;
  int fetches_ = 0;
};

TEST_F(EnvTest, PrecedenceExpansionAndImports) {
  v1::Container c{.Name = "c"};
  // The same map is imported with and without a prefix, which exercises the prefix rule and the
  // cache together. The second entry also names a secret, which must be ignored, and the third
  // names a missing optional secret, which must not fail the call.
  c.EnvFrom = {{.Prefix = "P_", .ConfigMapRef = v1::ConfigMapEnvSource{.LocalObjectReference = {"cm"}}},
               {.ConfigMapRef = v1::ConfigMapEnvSource{.LocalObjectReference = {"cm"}},
                .SecretRef = v1::SecretEnvSource{.LocalObjectReference = {"sec"}}},
               {.SecretRef = v1::SecretEnvSource{.LocalObjectReference = {"missing"}, .Optional = true}}};
  c.Env = {{.Name = "FIRST", .Value = "one"},
           {.Name = "REF", .Value = "$(FIRST)-$(LATER)-$$(FIRST)-$(DB_SERVICE_HOST)"},
           {.Name = "LATER", .Value = "two"},
           {.Name = "DB_SERVICE_PORT"},
           {.Name = "IP", .ValueFrom = v1::EnvVarSource{.FieldRef = v1::ObjectFieldSelector{"v1", "status.podIP"}}},
           {.Name = "HOST", .ValueFrom = v1::EnvVarSource{.FieldRef = v1::ObjectFieldSelector{"v1", "status.hostIP"}}},
           {.Name = "NODE", .ValueFrom = v1::EnvVarSource{.FieldRef = v1::ObjectFieldSelector{"v1", "spec.host"}}},
           {.Name = "MEM", .ValueFrom = v1::EnvVarSource{.ResourceFieldRef = v1::ResourceFieldSelector{.Resource = "limits.memory",
                                                                                                      .Divisor = *machinery::api::resource::ParseQuantity("1Mi")}}},
           {.Name = "PASS", .ValueFrom = v1::EnvVarSource{.SecretKeyRef = v1::SecretKeySelector{{"sec"}, "PASS"}}},
           {.Name = "CORVANE_SERVICE_HOST",
            .ValueFrom = v1::EnvVarSource{.ConfigMapKeyRef = v1::ConfigMapKeySelector{{"cm"}, "NOPE", true}}}};
  auto env = Env(c);
  EXPECT_EQ(env["P_GOOD"], "1");
  EXPECT_EQ(env["GOOD"], "1") << "the second entry imports the config map only";
  // FIRST is defined above REF and expands. LATER is defined below it, so the reference stays as
  // written, and "$$" escapes the dollar sign. The host comes from the service variables.
  EXPECT_EQ(env["REF"], "one-$(LATER)-$(FIRST)-10.0.0.2");
  EXPECT_EQ(env["DB_SERVICE_PORT"], "") << "an empty entry replaces the service variable";
  EXPECT_EQ(env["IP"], "10.1.1.1");
  EXPECT_EQ(env["HOST"], "192.168.0.9");
  EXPECT_EQ(env["NODE"], "node-1");
  // 4Gi divided by the 1Mi divisor: 4 * 1024 = 4096.
  EXPECT_EQ(env["MEM"], "4096") << "the node's allocatable memory for a container without a limit";
  EXPECT_EQ(env["PASS"], "hunter2");
  EXPECT_EQ(env["CORVANE_SERVICE_HOST"], "10.0.0.1") << "an optional missing key leaves the service variable";
  EXPECT_FALSE(env.contains("HEADLESS_SERVICE_HOST"));
  EXPECT_EQ(fetches_, 1) << "one fetch per config map and call";
  // One event for each of the two config map imports; the optional missing secret records nothing.
  ASSERT_EQ(rec_->events.size(), 2u);
  EXPECT_EQ(rec_->events[0],
            "Warning InvalidEnvironmentVariableNames Keys [P_bad-key] from the EnvFrom configMap ns/cm were skipped "
            "since they are considered invalid environment variable names.");
}

TEST_F(EnvTest, ImportedKeyShadowsServiceVariable) {
  // Replaces the fixture's lambda with a map whose key has the name of a variable generated for
  // the "db" service.
  d_.config_map = [](const std::string&, const std::string&) -> base::Result<v1::ConfigMap> {
    v1::ConfigMap cm;
    cm.Data = {{"DB_SERVICE_HOST", "mine"}};
    return cm;
  };
  v1::Container c{.Name = "c"};
  c.EnvFrom = {{.ConfigMapRef = v1::ConfigMapEnvSource{.LocalObjectReference = {"cm"}}}};
  auto got = MakeEnvironmentVariables(pod_, c, "", d_);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Collects every value per name, so a variable listed twice shows up as two elements.
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& v : *got) seen[v.Name].push_back(v.Value);
  EXPECT_EQ(seen["DB_SERVICE_HOST"], std::vector<std::string>{"mine"});
  EXPECT_EQ(seen["DB_SERVICE_PORT"], std::vector<std::string>{"443"}) << "other service variables stay";
  for (const auto& [name, values] : seen) EXPECT_EQ(values.size(), 1u) << name;
}

TEST_F(EnvTest, ServicesAndErrors) {
  // The master service of the same name comes earlier in the list, so this covers the case where
  // its entry is taken first and then overwritten.
  services_.push_back(Svc("ns", "corvane", "10.0.0.50"));
  EXPECT_EQ(Env(v1::Container{.Name = "c"})["CORVANE_SERVICE_HOST"], "10.0.0.50") << "the pod's namespace wins";

  // Each case has a single entry that cannot be resolved, and the exact message is compared. The
  // last one names a container that the pod does not have, since pod_ has no containers.
  struct Case {
    v1::EnvVar var;
    std::string want;
  } cases[] = {
      {{.Name = "X", .ValueFrom = v1::EnvVarSource{.ConfigMapKeyRef = v1::ConfigMapKeySelector{{"cm"}, "NOPE"}}},
       "Couldn't find key NOPE in ConfigMap ns/cm"},
      {{.Name = "X", .ValueFrom = v1::EnvVarSource{.ConfigMapKeyRef = v1::ConfigMapKeySelector{{"gone"}, "K"}}},
       "configmaps \"gone\" not found"},
      {{.Name = "X", .ValueFrom = v1::EnvVarSource{.FieldRef = v1::ObjectFieldSelector{"v1", "status.phase"}}},
       "unsupported fieldPath: status.phase"},
      {{.Name = "X", .ValueFrom = v1::EnvVarSource{.SecretKeyRef = v1::SecretKeySelector{{"sec"}, "NOPE"}}},
       "Couldn't find key NOPE in Secret ns/sec"},
      {{.Name = "X",
        .ValueFrom = v1::EnvVarSource{.ResourceFieldRef = v1::ResourceFieldSelector{.ContainerName = "other",
                                                                                    .Resource = "limits.cpu"}}},
       "container other not found"},
  };
  for (const auto& k : cases) {
    v1::Container c{.Name = "c", .Env = {k.var}};
    auto got = MakeEnvironmentVariables(pod_, c, "", d_);
    ASSERT_FALSE(got.ok()) << k.want;
    EXPECT_EQ(got.status().message(), k.want);
  }
  // The fetch lambdas stay set, so these two errors come from the flag alone.
  d_.has_client = false;
  v1::Container c{.Name = "c"};
  c.EnvFrom = {{.SecretRef = v1::SecretEnvSource{.LocalObjectReference = {"sec"}}}};
  EXPECT_EQ(MakeEnvironmentVariables(pod_, c, "", d_).status().message(),
            "Couldn't get secret ns/sec, no corvClient defined");
  c.EnvFrom = {{.ConfigMapRef = v1::ConfigMapEnvSource{.LocalObjectReference = {"cm"}}}};
  EXPECT_EQ(MakeEnvironmentVariables(pod_, c, "", d_).status().message(),
            "Couldn't get configMap ns/cm, no corvClient defined");
  // The expected text is the fixed message and not "cache down". The container is empty, which
  // shows that services are listed whatever it declares.
  d_.services = [] { return base::Result<std::vector<v1::Service>>(base::Unavailable("cache down")); };
  EXPECT_EQ(MakeEnvironmentVariables(pod_, v1::Container{}, "", d_).status().message(),
            "failed to list services when setting up env vars.");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::envvars
