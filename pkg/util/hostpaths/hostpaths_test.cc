/*
 * Tests the path helpers and the temporary-directory fixture that other tests can use in their
 * place. The directory lookup runs against real directories made under a TempHostPaths root, while
 * the string helpers run on made-up paths that need not exist. The last test covers the fixture
 * itself: where its paths lie, what it creates, and that its root disappears at the end of its
 * scope.
 */
#include "pkg/util/hostpaths/hostpaths.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/util/hostpaths/testing/temp_host_paths.h"

namespace unicorv::pkg::util::hostpaths {
namespace {

namespace fs = std::filesystem;

TEST(HostPathsTest, CniBinDirFallsBackWhenTheSetDirectoryHoldsNoPlugin) {
  auto temp = testing::TempHostPaths::Make();
  ASSERT_TRUE(temp.ok()) << temp.status().ToString();
  std::string root = temp->root();
  fs::create_directories(root + "/full");
  // The temporary stream creates an empty file and closes it at once. One entry is enough, as
  // CniBinDir does not look at what it is.
  std::ofstream(root + "/full/bridge") << "";
  fs::create_directories(root + "/empty");
  struct Case {
    std::string dir;
    std::string want;
  } cases[] = {
      {root + "/full", root + "/full"},
      {root + "/empty", "/fallback"},
      {root + "/missing", "/fallback"},
      {"", "/fallback"},
  };
  // The four cases are a directory with an entry, one without, one that does not exist, and an
  // unset path; only the first is returned as given.
  for (const auto& c : cases) {
    HostPaths p;
    p.cni_bin_dir = c.dir;
    p.cni_bin_fallback = "/fallback";
    EXPECT_EQ(CniBinDir(p), c.want) << "cni_bin_dir " << c.dir;
  }
  EXPECT_EQ(HostPaths{}.cni_bin_fallback, "/usr/lib/cni");
}

TEST(HostPathsTest, SysctlPathTakesSlashedAndDottedNames) {
  HostPaths p;
  p.proc_sys = "/t/proc/sys";
  EXPECT_EQ(SysctlPath(p, "net.ipv4.ip_forward"), "/t/proc/sys/net/ipv4/ip_forward");
  // The slashed form passes through unchanged, hyphens included.
  EXPECT_EQ(SysctlPath(p, "net/bridge/bridge-nf-call-iptables"), "/t/proc/sys/net/bridge/bridge-nf-call-iptables");
  EXPECT_EQ(SysctlPath(HostPaths{}, "vm.overcommit_memory"), "/proc/sys/vm/overcommit_memory");
}

TEST(HostPathsTest, AgentPathsUnderMoveOnlyWhatOneAgentOwns) {
  HostPaths d;
  HostPaths p = AgentPathsUnder("/srv/state");
  EXPECT_EQ(p.corvlet_root, "/srv/state/corvlet");
  EXPECT_EQ(p.pod_logs, "/srv/state/pod-logs");
  EXPECT_EQ(p.container_logs, "/srv/state/container-logs");
  EXPECT_EQ(p.runtime_root, "/srv/state/devedaruza");
  EXPECT_EQ(p.runtime_socket, "/srv/state/devedaruza.sock");
  // Shared by every process of the host: they stay.
  HostPaths kept = p;
  // Putting the five moved fields back to their defaults must give the default record again.
  // Comparing whole records means that any further field AgentPathsUnder changed would fail here.
  kept.corvlet_root = d.corvlet_root;
  kept.pod_logs = d.pod_logs;
  kept.container_logs = d.container_logs;
  kept.runtime_root = d.runtime_root;
  kept.runtime_socket = d.runtime_socket;
  EXPECT_EQ(kept, d);
}

TEST(TempHostPathsTest, EveryPathLiesUnderItsRootAndGoesWithIt) {
  std::string root;
  {
    auto temp = testing::TempHostPaths::Make();
    ASSERT_TRUE(temp.ok()) << temp.status().ToString();
    root = temp->root();
    const HostPaths& p = temp->paths();
    HostPaths d;
    // cni_bin_fallback is left out because it is expected to keep its host path; it is checked
    // separately below.
    std::pair<std::string, std::string> pairs[] = {
        {p.corvlet_root, d.corvlet_root}, {p.pod_logs, d.pod_logs},         {p.container_logs, d.container_logs},
        {p.node_logs, d.node_logs},       {p.pod_manifests, d.pod_manifests}, {p.cni_conf_dir, d.cni_conf_dir},
        {p.cni_bin_dir, d.cni_bin_dir},   {p.cgroup_root, d.cgroup_root},   {p.proc_sys, d.proc_sys},
        {p.xtables_lock, d.xtables_lock}, {p.runtime_root, d.runtime_root}, {p.runtime_socket, d.runtime_socket},
    };
    for (const auto& [moved, def] : pairs) {
      // The default path is appended whole: "/proc/sys" becomes root + "/proc/sys".
      EXPECT_EQ(moved, root + def);
    }
    for (const auto& [moved, def] : pairs) {
      // The lock and the socket are not directories, so for these two only the parent directory is
      // expected.
      if (moved != p.xtables_lock && moved != p.runtime_socket) {
        EXPECT_TRUE(fs::is_directory(moved)) << moved;
      }
    }
    EXPECT_TRUE(fs::is_directory(fs::path(p.xtables_lock).parent_path()));
    EXPECT_FALSE(fs::exists(p.xtables_lock));
    EXPECT_TRUE(fs::is_directory(fs::path(p.runtime_socket).parent_path()));
    // Plug-ins are programs the host has: they are still found.
    EXPECT_EQ(p.cni_bin_fallback, d.cni_bin_fallback);
    // The temporary cni_bin_dir exists but is empty, so the lookup falls through to the host's
    // directory.
    EXPECT_EQ(CniBinDir(p), d.cni_bin_fallback);
    // After the move, `moved` must carry the same root. Both objects end with this block, and `p`
    // refers into `temp`, so it is not used past this point.
    auto moved = std::move(*temp);
    EXPECT_EQ(moved.root(), root);
  }
  // The root was copied into the outer string so that it can still be looked up once the fixture
  // is gone.
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace unicorv::pkg::util::hostpaths
