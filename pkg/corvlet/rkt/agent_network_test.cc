/*
 * Builds an AgentNetwork through New from fake plug-ins that record their calls, then looks at it
 * from both ends. Calls on the result must reach the plug-in picked by name, and questions the
 * plug-in asks its host must be answered from the call-backs and client in the options. Opts fills
 * those options with harmless answers, and a test changes the fields it is about before it calls
 * New. The shared ProcSys directory stands in for the kernel's tunables, so the tests leave the
 * machine's own alone.
 */
#include "pkg/corvlet/rkt/agent_network.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "client/corvane/clientset.h"
#include "pkg/corvlet/network/testing/fake_plugin.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using network::testing::FakeNetworkPlugin;

// The no-op plug-in writes the test's own tunables and loads no module. A
// static, not a leaked heap object: its end removes the directory.
base::testing::TempDir& ProcSys() {
  static base::testing::TempDir dir("agent-network-proc-sys");
  return dir;
}

// The hairpin call-back keeps the bare pointer, so the vector must live as long as the network
// made from these options. With the default null the calls succeed and go unrecorded.
AgentNetworkOptions Opts(std::vector<std::string>* hairpins = nullptr) {
  AgentNetworkOptions o;
  o.noop.sysctl = ::unicorv::pkg::util::sysctl::New(ProcSys().path());
  o.noop.modprobe = "/bin/false";
  o.hairpin_mode = "none";
  o.netns = [](const std::string& id) -> base::Result<std::string> { return "/test/netns/" + id; };
  o.hairpin = [hairpins](const std::string& netns, const std::string& iface) {
    if (hairpins) hairpins->push_back(netns + " " + iface);
    return base::OkStatus();
  };
  return o;
}

TEST(AgentNetwork, TakesThePluginTheAgentChose) {
  auto cni = std::make_shared<FakeNetworkPlugin>("cni");
  auto other = std::make_shared<FakeNetworkPlugin>("corvnet");
  std::vector<std::string> hairpins;
  // The wanted plug-in stands second in the list, so a pick by position instead of by name would
  // fail here.
  auto n = AgentNetwork::New({other, cni}, "cni", Opts(&hairpins));
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ((*n)->PluginName(), "cni");
  EXPECT_EQ((*n)->Plugin(), cni.get());
  ASSERT_EQ(cni->host, n->get());  // the back end is the plug-in's host
  EXPECT_EQ(*cni->host->GetNetNS("cvz_1"), "/test/netns/cvz_1");
  EXPECT_TRUE(cni->host->GetPodPortMappings("cvz_1")->empty());
  EXPECT_EQ(cni->host->GetRuntime(), nullptr);
  EXPECT_EQ(cni->host->GetCorvClient(), nullptr);  // a stand-alone agent has none
  EXPECT_TRUE(cni->host->SupportsLegacyFeatures());
  std::shared_ptr<const v1::Pod> record;
  EXPECT_TRUE(cni->host->GetPodByName("default", "web", &record)) << "no records given: found, none";
  EXPECT_EQ(record, nullptr);

  container::ContainerID ns{"", "cvz_1"};
  ASSERT_TRUE((*n)->SetUpPod("default", "web", ns, {}).ok());
  // The outer star unwraps the Result, the inner value is the optional. The fake has no IP until
  // the next line sets one, so the query succeeds with nullopt.
  EXPECT_EQ(*(*n)->GetPodNetworkStatus("default", "web", ns), std::nullopt);
  cni->ip = "10.20.0.5";
  EXPECT_EQ(*(*n)->GetPodNetworkStatus("default", "web", ns), std::optional<std::string>("10.20.0.5"));
  ASSERT_TRUE((*n)->TearDownPod("default", "web", ns).ok());
  // The whole list is compared, so an extra, missing or reordered call fails, and the two status
  // queries must leave no entry.
  EXPECT_EQ(cni->calls, (std::vector<std::string>{"setup default/web " + ns.String(), "teardown default/web " + ns.String()}));
  EXPECT_TRUE(other->calls.empty());
  ASSERT_TRUE((*n)->SetUpContainerPath("/test/netns/cvz_1", "eth0").ok());
  EXPECT_EQ(hairpins, std::vector<std::string>{"/test/netns/cvz_1 eth0"});
}

TEST(AgentNetwork, ThePodRecordsOfTheAgentByName) {
  auto cni = std::make_shared<FakeNetworkPlugin>("cni");
  auto o = Opts();
  auto web = std::make_shared<v1::Pod>();
  web->ObjectMeta.Name = "web";
  o.pod_by_name = [web](const std::string& ns, const std::string& name) -> std::shared_ptr<const v1::Pod> {
    return ns == "default" && name == "web" ? web : nullptr;
  };
  auto n = AgentNetwork::New({cni}, "cni", std::move(o));
  ASSERT_TRUE(n.ok()) << n.status().message();
  std::shared_ptr<const v1::Pod> record;
  ASSERT_TRUE(cni->host->GetPodByName("default", "web", &record));
  EXPECT_EQ(record, web);
  // With a pod_by_name call-back, a null answer means not found. The first test sets no call-back
  // and gets true with a null record.
  EXPECT_FALSE(cni->host->GetPodByName("default", "db", &record));
}

// An empty name works even with no plug-in to choose from, while a name that matches none is an
// error and does not fall back to the no-op plug-in.
TEST(AgentNetwork, NoNameIsTheNoopPluginAndAnUnknownNameFails) {
  auto noop = AgentNetwork::New({}, "", Opts());
  ASSERT_TRUE(noop.ok()) << noop.status().message();
  EXPECT_EQ((*noop)->PluginName(), network::kNoopPluginName);
  EXPECT_FALSE(AgentNetwork::New({std::make_shared<FakeNetworkPlugin>("cni")}, "bridge-of-its-own", Opts()).ok());
}

// A plug-in asks its host for the agent's API client.
TEST(AgentNetwork, HandsThePluginTheAgentsClient) {
  client::rest::Config c;
  // Only the client's pointer is compared and no request is sent, so nothing has to listen here.
  c.Host = "http://127.0.0.1:1";
  auto cs = client::corvane::Clientset::NewForConfig(c);
  ASSERT_TRUE(cs.ok());
  auto cni = std::make_shared<FakeNetworkPlugin>("cni");
  auto o = Opts();
  o.corv_client = *cs;
  auto n = AgentNetwork::New({cni}, "cni", o);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(cni->host->GetCorvClient(), *cs);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::rkt
