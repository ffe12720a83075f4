// The bandwidth shaper: limits the traffic of pod addresses on one interface
// with "tc": one htb root discipline ("1:", default class 30) and, per
// limited CIDR and direction, an htb class with the limit as its rate and a
// u32 filter sending the CIDR's packets (destination: download, source:
// upload) into it. Also reads a pod's limits from its annotations.
//
// "tc" acts in the network namespace of the calling thread.
//
// Thread safety: no lock; picking a class number is a listing followed by
// an add, so calls on one interface must not overlap.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::util::bandwidth {

using machinery::api::resource::Quantity;

inline constexpr char kIngressAnnotation[] = "corvane.internal/ingress-bandwidth";
inline constexpr char kEgressAnnotation[] = "corvane.internal/egress-bandwidth";

class BandwidthShaper {
 public:
  virtual ~BandwidthShaper() = default;
  // The CIDRs (dotted) that have a filter; one limited both ways twice.
  virtual base::Result<std::vector<std::string>> GetCIDRs() = 0;
  // Adds a class and a filter per present limit, download first.
  virtual base::Status Limit(const std::string& cidr, const std::optional<Quantity>& upload,
                             const std::optional<Quantity>& download) = 0;
  // Limit, only when the CIDR has no filter yet.
  virtual base::Status ReconcileCIDR(const std::string& cidr, const std::optional<Quantity>& upload,
                                     const std::optional<Quantity>& download) = 0;
  // Makes the root discipline the htb one.
  virtual base::Status ReconcileInterface() = 0;
  // Removes the first filter listed for the CIDR and its class.
  virtual base::Status Reset(const std::string& cidr) = 0;
};

// `exec` null: the host's; `tc` is the program (a setting for tests).
std::unique_ptr<BandwidthShaper> NewTCShaper(std::string iface, std::shared_ptr<exec::Interface> exec = nullptr,
                                             std::string tc = "tc");

struct PodBandwidth {
  std::optional<Quantity> ingress;
  std::optional<Quantity> egress;
};
// The limits in a pod's annotations, each between 1k and 1P bits per second.
base::Result<PodBandwidth> ExtractPodBandwidthResources(const std::map<std::string, std::string>* annotations);

// "10000kbit" of 10M.
std::string MakeKBitString(const Quantity& q);
// 10.244.1.5/32 gives "0af40105/ffffffff".
base::Result<std::string> HexCIDR(std::string_view cidr);
// The reverse: "0af40105/ffffffff" gives "10.244.1.5/32".
base::Result<std::string> AsciiCIDR(std::string_view hex);

}  // namespace unicorv::pkg::util::bandwidth
