/*
 * Builds the process-wide set of networks from the built-in ranges, lets one comma-separated list
 * replace it, and hands out copies, so a copy taken before the replacement keeps the old ranges.
 */
#include "pkg/cloudprovider/providers/gce/lb_src_ranges.h"

#include "base/log.h"
#include "base/strings/text.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::cloudprovider::gce {

Cidrs Cidrs::Defaults() {
  Cidrs c;
  for (const char* r : {"130.211.0.0/22", "35.191.0.0/16", "209.85.152.0/22", "209.85.204.0/22"}) {
    auto cidr = machinery::util::net::ParseCIDR(r);
    if (!cidr.ok()) base::LogFatal("Incorrect default GCE L7 source ranges");
    c.ipn_.insert(cidr->net.String());
  }
  return c;
}

base::Status Cidrs::Set(std::string_view value) {
  if (is_set_) return base::FailedPrecondition("GCE LB CIDRS have already been set");
  // Raised before parsing, so a list that fails half way also uses up the single call.
  is_set_ = true;
  ipn_.clear();
  for (auto piece : base::strings::Split(value, ',')) {
    UNICORV_ASSIGN_OR_RETURN(auto cidr, machinery::util::net::ParseCIDR(piece));
    ipn_.insert(cidr.net.String());
  }
  return base::OkStatus();
}

std::vector<std::string> Cidrs::Ranges() const {
  std::vector<std::string> out;
  out.assign(ipn_.begin(), ipn_.end());
  return out;
}

std::string Cidrs::String() const { return base::strings::Join(Ranges(), ","); }

Cidrs& LbSrcCidrs() {
  static Cidrs* value = new Cidrs(Cidrs::Defaults());  // never destroyed: read until exit
  return *value;
}

std::vector<std::string> LoadBalancerSrcRanges() { return LbSrcCidrs().Ranges(); }

}  // namespace unicorv::pkg::cloudprovider::gce
