#include "hoard/hoardserver/config.h"

#include <gtest/gtest.h>

#include "hoard/hoardserver/membership/cluster.h"

namespace unicorv::hoard::hoardserver {
namespace {

ServerConfig Base() {
  ServerConfig c;
  c.name = "a";
  c.peer_urls = {"http://10.0.0.1:2380", "http://10.0.0.1:2381"};
  c.initial_peer_urls_map = {{"a", {"http://10.0.0.1:2381", "http://10.0.0.1:2380"}}, {"b", {"http://10.0.0.2:2380"}}};
  return c;
}

TEST(ServerConfigTest, BootstrapAndJoinChecks) {
  struct Case {
    const char* name;
    void (*edit)(ServerConfig&);
    const char* bootstrap;  // empty: accepted
    const char* join;
  } cases[] = {
      {"advertised URLs in another order", [](ServerConfig&) {}, "", ""},
      {"own name missing",
       [](ServerConfig& c) {
         c.initial_peer_urls_map.erase("a");
         c.peer_urls = {"http://other:1"};  // never compared: the name check comes first
       },
       "couldn't find local name \"a\" in the initial cluster configuration",
       "couldn't find local name \"a\" in the initial cluster configuration"},
      {"advertised URLs differ", [](ServerConfig& c) { c.peer_urls = {"http://10.0.0.1:2380"}; },
       "--initial-cluster must include a=http://10.0.0.1:2380 given "
       "--initial-advertise-peer-urls=http://10.0.0.1:2380",
       ""},
      {"a URL twice", [](ServerConfig& c) { c.initial_peer_urls_map["b"] = {"http://10.0.0.1:2380"}; },
       "initial cluster a=http://10.0.0.1:2380,a=http://10.0.0.1:2381,b=http://10.0.0.1:2380 has duplicate url",
       "initial cluster a=http://10.0.0.1:2380,a=http://10.0.0.1:2381,b=http://10.0.0.1:2380 has duplicate url"},
      {"a host and its address are not duplicates",
       [](ServerConfig& c) { c.initial_peer_urls_map["b"] = {"http://localhost:2380", "http://127.0.0.1:2380"}; },
       "", ""},
      {"joining with a discovery URL", [](ServerConfig& c) { c.discovery_url = "http://d/t"; }, "",
       "discovery URL should not be set when joining existing initial cluster"},
  };
  for (const auto& tc : cases) {
    ServerConfig c = Base();
    tc.edit(c);
    EXPECT_EQ(c.VerifyBootstrap().message(), tc.bootstrap) << tc.name;
    EXPECT_EQ(c.VerifyJoinExisting().message(), tc.join) << tc.name;
  }
}

TEST(ServerConfigTest, RestartOfADiscoveredMemberComparesOnlyItsOwnIdentity) {
  ServerConfig full = Base();
  full.initial_cluster_token = "t";
  ServerConfig self = full;
  self.initial_peer_urls_map.erase("b");
  self.discovery_url = "http://d/t";
  // The directory as the whole cluster made it, restarted with the
  // configuration of this member alone.
  auto made = membership::RaftCluster::FromURLsMap("t", full.initial_peer_urls_map);
  ASSERT_TRUE(made.ok());
  const uint64_t id = (*made)->MemberByName("a")->id(), cluster = (*made)->ID();
  EXPECT_TRUE(full.VerifyRestart(id, cluster).ok());
  EXPECT_TRUE(self.VerifyRestart(id, cluster).ok());
  EXPECT_FALSE(self.VerifyRestart(id + 1, cluster).ok());
  self.discovery_url.clear();
  EXPECT_FALSE(self.VerifyRestart(id, cluster).ok()) << "without discovery the cluster must match";
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
