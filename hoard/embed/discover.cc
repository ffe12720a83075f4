/*
 * Finds the initial cluster when it is not given as text, by asking SRV records or a discovery
 * service. Config::PeerURLsMapAndToken calls the SRV half and passes the answer to
 * SRVClusterFound, which parses it. The discovery half takes the map naming this member alone,
 * registers it, and reads the joined text back with ParseInitialCluster.
 */
#include "hoard/embed/discover.h"

#include <set>

#include "base/strings/quote.h"
#include "hoard/discovery/discovery.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/membership/cluster.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::embed {

base::Result<SRVFound> SRVInitialCluster(const Config& cfg) {
  UNICORV_ASSIGN_OR_RETURN(types::URLs apurls, types::NewURLs(cfg.APUrls));
  std::unique_ptr<discovery::Resolver> own;
  // With no server configured own stays null, and own.get() hands the look-up a null resolver.
  if (!cfg.DNSClusterServer.empty()) {
    UNICORV_ASSIGN_OR_RETURN(own, discovery::NewResolver(cfg.DNSClusterServer));
  }
  UNICORV_ASSIGN_OR_RETURN(auto got, discovery::SRVGetCluster(cfg.Name, cfg.DNSCluster, cfg.InitialClusterToken,
                                                              apurls, own.get()));
  return SRVFound{got.cluster, got.token};
}

base::Result<PeerURLsMap> JoinDiscovery(const Config& cfg, const PeerURLsMap& self, const std::string& token,
                                        std::stop_token stop) {
  UNICORV_ASSIGN_OR_RETURN(auto own, hoardserver::membership::RaftCluster::FromURLsMap(token, self));
  auto me = own->MemberByName(cfg.Name);
  if (!me) {
    return base::InvalidArgument(
        "couldn't find local name " + base::strings::Quote(cfg.Name) + " in the initial cluster configuration");
  }
  // Flattens the map again: m1 with two URLs becomes "m1=u1,m1=u2".
  std::string text;
  for (const auto& [name, urls] : self) {
    for (const auto& u : urls) text += (text.empty() ? "" : ",") + name + "=" + u;
  }
  auto joined = discovery::JoinCluster(cfg.Durl, cfg.Dproxy, types::ID(me->id()), text, stop);
  if (!joined.ok()) return hoardserver::DiscoveryError("join", joined.status());
  PeerURLsMap m;
  UNICORV_RETURN_IF_ERROR(ParseInitialCluster(*joined, &m));
  // One set spans the whole cluster, so a URL listed under two members fails the join.
  std::set<std::string> seen;
  for (const auto& [name, urls] : m) {
    for (const auto& u : urls) {
      if (!seen.insert(u).second) {
        UNICORV_ASSIGN_OR_RETURN(auto um, types::NewURLsMap(*joined));
        return base::InvalidArgument("discovery cluster " + um.String() + " has duplicate url");
      }
    }
  }
  return m;
}

}  // namespace unicorv::hoard::embed
