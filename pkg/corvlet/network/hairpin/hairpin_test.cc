#include "pkg/corvlet/network/hairpin/hairpin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/scoped_umask.h"
#include "base/testing/temp_dir.h"
#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::corvlet::network::hairpin {
namespace {

namespace fs = std::filesystem;
using util::exec::FakeExec;
using util::exec::FakeOutput;

TEST(HairpinTest, FindingThePeer) {
  // A relative path fails before any program is looked up or run.
  FakeExec none;
  EXPECT_EQ(SetUpContainerPathWith(none, "/nowhere", "netns/pod1", "eth0").message(),
            "netnsPath path 'netns/pod1' was invalid");
  EXPECT_TRUE(none.calls().empty());

  // The first peer_ifindex decides: index 1 is loopback on every host.
  FakeExec two({FakeOutput("NIC statistics:\n     peer_ifindex: 1\n     peer_ifindex: 99999\n")});
  auto peer = FindPairInterfaceOfContainerInterface(two, "/proc/1/ns/net", "eth0");
  ASSERT_TRUE(peer.ok()) << peer.status().message();
  EXPECT_EQ(*peer, "lo");
  EXPECT_EQ(two.calls()[0].name, "nsenter");
  EXPECT_EQ(two.calls()[0].args,
            (std::vector<std::string>{"--net=/proc/1/ns/net", "-F", "--", "ethtool", "--statistics", "eth0"}));

  FakeExec plain({FakeOutput("NIC statistics:\n     rx_queue_0_xdp_packets: 0\n")});
  EXPECT_EQ(FindPairInterfaceOfContainerInterface(plain, "/proc/1/ns/net", "eth0").status().message(),
            "No peer_ifindex in interface statistics for eth0 of container /proc/1/ns/net");
  // A failed query names the interface, the container, the cause and what it printed.
  FakeExec failing({FakeOutput("setns(): Operation not permitted", 1)});
  EXPECT_EQ(FindPairInterfaceOfContainerInterface(failing, "/proc/1/ns/net", "eth0").status().message(),
            "Unable to query interface eth0 of container /proc/1/ns/net: exit status 1: "
            "setns(): Operation not permitted");
  // A program not on the search path: its lookup's error as it is, nothing run.
  FakeExec lookup;
  lookup.look_path = [](std::string_view name) -> base::Result<std::string> {
    if (name == "ethtool") return base::NotFound("exec: \"ethtool\": executable file not found in $PATH");
    return std::string(name);
  };
  EXPECT_EQ(FindPairInterfaceOfContainerInterface(lookup, "/proc/1/ns/net", "eth0").status().message(),
            "exec: \"ethtool\": executable file not found in $PATH");
  EXPECT_TRUE(lookup.calls().empty());
}

TEST(HairpinTest, TheSwitchIsWrittenOnlyOnABridgePort) {
  base::testing::TempDir tmp("hairpin");
  const std::string& root = tmp.path();
  fs::create_directories(root + "/vethport/brport");
  fs::create_directories(root + "/vethalone");
  EXPECT_TRUE(SetUpInterface(root, "vethport").ok());
  std::ifstream f(root + "/vethport/brport/hairpin_mode");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "1");
  EXPECT_TRUE(SetUpInterface(root, "vethalone").ok());
  EXPECT_FALSE(fs::exists(root + "/vethalone/brport"));
  EXPECT_FALSE(SetUpInterface(root, "eth-not-virtual").ok());
  EXPECT_FALSE(SetUpInterface(root, "../vethport").ok());
}

// A switch file that is not there yet is made 0644, less the mask only.
TEST(HairpinTest, AMadeSwitchFileIsReadableByAllWritableByItsOwner) {
  struct Case {
    mode_t mask, want;
  };
  for (const Case& c : {Case{0, 0644}, Case{022, 0644}, Case{077, 0600}}) {
    base::testing::TempDir tmp("hairpin");
    const std::string& root = tmp.path();
    fs::create_directories(root + "/vethport/brport");
    {
      base::testing::ScopedUmask mask(c.mask);
      ASSERT_TRUE(SetUpInterface(root, "vethport").ok());
    }
    struct stat st {};
    ASSERT_EQ(::stat((root + "/vethport/brport/hairpin_mode").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << "mask " << std::oct << c.mask;
  }
}

// The device tree may be another network namespace's (sysfs shows the
// mounting namespace's devices): the switch is written only where the
// peer's name and index both match, never on a namesake.
TEST(HairpinTest, TheSwitchIsWrittenOnlyOnThePeersOwnDevice) {
  struct Case {
    const char* what;
    bool dir;             // "lo" has a directory in the tree
    const char* ifindex;  // of "lo" there; null: no such file
    const char* error;    // the failure's start after the tree's root; null: success
  };
  const Case cases[] = {
      {"its own device", true, "1\n", nullptr},
      {"a namesake", true, "7\n", "/lo is not the interface lo of this network namespace"},
      {"no index", true, nullptr, "read "},
      // Not in the tree at all (not virtual): the directory's own error.
      {"no directory", false, nullptr, "stat "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::testing::TempDir tmp("hairpin-dev");
    const std::string root = tmp.path();
    if (c.dir) fs::create_directories(root + "/lo/brport");
    if (c.ifindex) std::ofstream(root + "/lo/ifindex") << c.ifindex;
    FakeExec exec({FakeOutput("NIC statistics:\n     peer_ifindex: 1\n")});
    auto st = SetUpContainerPathWith(exec, root, "/proc/1/ns/net", "eth0");
    EXPECT_EQ(st.ok(), c.error == nullptr) << st.message();
    if (c.error && std::string_view(c.error).starts_with("/")) {
      EXPECT_EQ(st.message().rfind(root + c.error, 0), 0u) << st.message();
    } else if (c.error) {
      EXPECT_EQ(st.message().rfind(c.error + root + "/lo", 0), 0u) << st.message();
    }
    EXPECT_EQ(fs::exists(root + "/lo/brport/hairpin_mode"), c.error == nullptr);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::network::hairpin
