// The address ranges from which the cloud's load-balancer proxies and health
// checkers reach the nodes: the health-check firewalls of both load-balancer
// schemes open exactly these. One process-wide value, filled with the
// cloud's published ranges and replaced once by the command-line flag.
//
// Thread safety: written only while the command line is parsed, before any
// load balancer is handled; read without a lock afterwards.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider::gce {

inline constexpr char kLbSrcCidrsFlag[] = "cloud-provider-gce-lb-src-cidrs";
inline constexpr char kLbSrcCidrsUsage[] = "CIDRS opened in GCE firewall for LB traffic proxy & health checks";

// The flag's value: a set of networks under their canonical texts.
class Cidrs {
 public:
  // The cloud's published ranges, not yet set by the flag.
  static Cidrs Defaults();
  // Replaces the set by the comma-separated ranges of `value` (no blanks
  // trimmed; host bits cleared, duplicates collapsed). Only once: a second
  // call fails. The first malformed piece fails with the parser's error
  // and keeps the pieces before it.
  base::Status Set(std::string_view value);
  // The ranges joined with ",".
  std::string String() const;
  std::vector<std::string> Ranges() const;
  bool IsSet() const { return is_set_; }

 private:
  std::set<std::string> ipn_;  // canonical texts
  bool is_set_ = false;
};

// The process-wide value the flag sets.
Cidrs& LbSrcCidrs();
// Its ranges now, in the set's order.
std::vector<std::string> LoadBalancerSrcRanges();

}  // namespace unicorv::pkg::cloudprovider::gce
