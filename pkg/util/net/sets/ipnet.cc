/*
 * Implements the set operations on a map from a network's text to the network, so membership is
 * decided by comparing those texts.
 */
#include "pkg/util/net/sets/ipnet.h"
#include "base/strings/text.h"

namespace unicorv::pkg::util::net::sets {
namespace {

using base::strings::TrimSpace;

}  // namespace

base::Result<IPNetSet> IPNetSet::ParseIPNets(const std::vector<std::string>& specs) {
  IPNetSet out;
  for (const std::string& s : specs) {
    // An error returns at once and drops the networks gathered so far.
    UNICORV_ASSIGN_OR_RETURN(auto cidr, machinery::util::net::ParseCIDR(TrimSpace(s)));
    out.members_[cidr.net.String()] = cidr.net;
  }
  return out;
}

void IPNetSet::Insert(const std::vector<IPNet>& nets) {
  for (const IPNet& n : nets) members_[n.String()] = n;
}

void IPNetSet::Delete(const std::vector<IPNet>& nets) {
  for (const IPNet& n : nets) members_.erase(n.String());
}

// True for an empty list.
bool IPNetSet::HasAll(const std::vector<IPNet>& nets) const {
  for (const IPNet& n : nets)
    if (!Has(n)) return false;
  return true;
}

IPNetSet IPNetSet::Difference(const IPNetSet& other) const {
  IPNetSet out;
  for (const auto& [k, v] : members_)
    if (!other.members_.contains(k)) out.members_.emplace(k, v);
  return out;
}

std::vector<std::string> IPNetSet::StringSlice() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : members_) out.push_back(k);
  return out;
}

// True when other is empty; Equal adds a length check to rule out extra members.
bool IPNetSet::IsSuperset(const IPNetSet& other) const {
  for (const auto& [k, _] : other.members_)
    if (!members_.contains(k)) return false;
  return true;
}

}  // namespace unicorv::pkg::util::net::sets
