// A set of IP networks keyed by their canonical text ("10.0.0.0/8"), so two
// spellings of one network are one member.
//
// Thread safety: Insert and Delete need the caller's exclusion when shared.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::util::net::sets {

using machinery::util::net::IPNet;

class IPNetSet {
 public:
  // Each text trimmed and parsed as CIDR; the first bad one fails the call.
  static base::Result<IPNetSet> ParseIPNets(const std::vector<std::string>& specs);

  void Insert(const std::vector<IPNet>& nets);
  void Delete(const std::vector<IPNet>& nets);
  bool Has(const IPNet& n) const { return members_.contains(n.String()); }
  bool HasAll(const std::vector<IPNet>& nets) const;
  IPNetSet Difference(const IPNetSet& other) const;
  std::vector<std::string> StringSlice() const;
  bool IsSuperset(const IPNetSet& other) const;
  bool Equal(const IPNetSet& other) const { return Len() == other.Len() && IsSuperset(other); }
  size_t Len() const { return members_.size(); }

 private:
  std::map<std::string, IPNet> members_;
};

}  // namespace unicorv::pkg::util::net::sets
