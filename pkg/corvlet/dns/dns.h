// The name servers and search domains a pod's resolver gets, from the
// cluster DNS settings or the host's resolver file, within the resolver's
// limits (6 domains, a search line of 255 characters).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::dns {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr size_t kMaxDNSSearchPaths = 6;
inline constexpr size_t kMaxDNSSearchListChars = 255;

struct ResolvConf {
  std::vector<std::string> nameservers, searches;
};
// "nameserver" lines accumulate; the last "search" line wins.
ResolvConf ParseResolvConf(std::string_view content);

// The configured cluster name servers that are IP addresses, in their
// canonical form and order; any other entry is left out with a warning.
std::vector<std::string> ClusterDNSAddresses(const std::vector<std::string>& configured);

struct PodDNS {
  std::vector<std::string> servers, searches;
  bool use_cluster_first = false;
};

class Configurer {
 public:
  // `resolver_config` empty: no host file. `node_ref` is the object of node
  // events.
  Configurer(std::shared_ptr<client::tools::record::EventRecorder> recorder, v1::ObjectReference node_ref,
             std::vector<std::string> cluster_dns, std::string cluster_domain, std::string resolver_config);

  // Fails only when the host file cannot be read.
  base::Result<PodDNS> GetClusterDNS(const v1::Pod& pod) const;
  // The periodic check of the host file's search line.
  void CheckLimitsForResolvConf() const;

  std::vector<std::string> FormDNSSearch(const std::vector<std::string>& host, const v1::Pod& pod) const;
  std::vector<std::string> FormDNSSearchForDNSDefault(const std::vector<std::string>& host,
                                                      const v1::Pod& pod) const;

 private:
  void PodWarning(const v1::Pod& pod, const std::string& reason, const std::string& message) const;
  void NodeWarning(const std::string& reason, const std::string& message) const;
  std::vector<std::string> OmitDuplicates(const v1::Pod& pod, const std::vector<std::string>& l) const;
  std::vector<std::string> FitsLimits(const v1::Pod& pod, std::vector<std::string> l) const;

  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  v1::ObjectReference node_ref_;
  std::vector<std::string> cluster_dns_;
  std::string cluster_domain_, resolver_config_;
};

}  // namespace unicorv::pkg::corvlet::dns
