// Learning the initial cluster when it is not given: from the SRV records of
// a DNS domain, or from a discovery service every new member registers with.
#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/embed/config.h"

namespace unicorv::hoard::embed {

using PeerURLsMap = std::map<std::string, std::vector<std::string>>;

// "name=url,name=url" as name -> peer URLs, read as the store reads an
// initial cluster: URLs trimmed and in their text form, each list sorted.
base::Status ParseInitialCluster(const std::string& text, PeerURLsMap* m);

// The initial-cluster text and token from the SRV records of
// cfg.DNSCluster, asked of cfg.DNSClusterServer when set.
struct SRVFound {
  std::string cluster, token;
};
base::Result<SRVFound> SRVInitialCluster(const Config& cfg);

// Registers this member (named in `self`, the initial cluster of this member
// alone) with the discovery service at cfg.Durl and waits until the cluster
// is complete; answers the whole initial cluster. `stop` ends the wait.
base::Result<PeerURLsMap> JoinDiscovery(const Config& cfg, const PeerURLsMap& self, const std::string& token,
                                        std::stop_token stop);

}  // namespace unicorv::hoard::embed
