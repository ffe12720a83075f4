// The "cni" plug-in over the distribution's bridge, host-local and loopback
// programs: the node's side is a namespace of the test's own (the calling
// thread is in it while the programs run, so the bridge lands there), the
// sandbox another; the address store is a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/nodebed/bed.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/network/cni/cni.h"
#include "pkg/util/hostpaths/hostpaths.h"

namespace unicorv::pkg::corvlet::network::cni {
namespace {

namespace fs = std::filesystem;
namespace nodebed = base::testing::nodebed;

class SandboxHost : public Host {
 public:
  explicit SandboxHost(std::string netns) : netns_(std::move(netns)) {}
  base::Result<std::string> GetNetNS(const std::string&) override { return netns_; }
  base::Result<std::vector<PortMapping>> GetPodPortMappings(const std::string&) override {
    return std::vector<PortMapping>{};
  }
  container::Runtime* GetRuntime() override { return nullptr; }
  bool SupportsLegacyFeatures() override { return false; }

 private:
  std::string netns_;
};

TEST(CNINamespaceTest, BridgeAndHostLocalGiveTheSandboxAnAddressFromTheRange) {
  auto node = nodebed::NetNs::Make();
  ASSERT_TRUE(node.ok()) << node.status().message();
  auto sandbox = nodebed::NetNs::Make();
  ASSERT_TRUE(sandbox.ok()) << sandbox.status().message();
  base::testing::TempDir tmp("cni-ns");
  const std::string dir = tmp.path();
  const std::string conf = dir + "/net.d", store = dir + "/networks";
  fs::create_directories(conf);
  std::ofstream(conf + "/10-pods.conflist") << R"({"cniVersion": "0.3.1", "name": "pods", "plugins": [
    {"type": "bridge", "bridge": "cnitest0", "isGateway": true, "ipMasq": false,
     "ipam": {"type": "host-local", "subnet": "10.233.7.0/24", "dataDir": ")" + store + R"(",
              "routes": [{"dst": "0.0.0.0/0"}]}}]})";
  const std::string bin = util::hostpaths::CniBinDir({});
  ASSERT_TRUE(fs::exists(bin + "/bridge")) << "no CNI bridge program in " << bin << " (scripts/deps.sh)";

  auto plugin = ProbeNetworkPlugins(conf, bin)[0];
  SandboxHost host((*sandbox)->path());
  ASSERT_TRUE(plugin->Init(&host, "hairpin-veth", "", 0).ok());
  ASSERT_TRUE(plugin->Status().ok());
  {
    auto in = (*node)->Enter();
    ASSERT_TRUE(in.ok()) << in.status().message();
    auto st = plugin->SetUpPod("default", "web", {"docker", "sandbox1"}, {});
    ASSERT_TRUE(st.ok()) << st.message();
  }
  auto status = plugin->GetPodNetworkStatus("default", "web", {"docker", "sandbox1"});
  ASSERT_TRUE(status.ok()) << status.status().message();
  ASSERT_TRUE(status->has_value());
  const std::string ip = (*status)->IP;
  EXPECT_TRUE(ip.starts_with("10.233.7.")) << ip;
  EXPECT_NE(ip, "10.233.7.1");  // the gateway, on the bridge
  EXPECT_TRUE(fs::exists(store + "/pods/" + ip));

  // The bridge holds the gateway in the node's namespace, and the sandbox
  // reaches it.
  auto addr = (*node)->Run({"ip", "-o", "-4", "addr", "show", "dev", "cnitest0"});
  ASSERT_TRUE(addr.ok());
  EXPECT_NE(addr->output.find("10.233.7.1/24"), std::string::npos) << addr->output;
  auto ping = (*sandbox)->Run({"busybox", "ping", "-c", "1", "-W", "10", "10.233.7.1"});
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->exit_code, 0) << ping->output;

  {
    auto in = (*node)->Enter();
    ASSERT_TRUE(in.ok());
    auto st = plugin->TearDownPod("default", "web", {"docker", "sandbox1"});
    ASSERT_TRUE(st.ok()) << st.message();
  }
  EXPECT_FALSE(fs::exists(store + "/pods/" + ip)) << "the address is released";
  auto gone = (*sandbox)->Run({"ip", "link", "show", "eth0"});
  ASSERT_TRUE(gone.ok());
  EXPECT_NE(gone->exit_code, 0) << gone->output;
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::network::cni
