// Where a volume with a storage policy may go: the datastores every cluster
// VM's host can reach, judged by the policy service's placement check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/cloudprovider/providers/vsphere/soap.h"

namespace unicorv::pkg::cloudprovider::vsphere {

// VMs named so are the provider's temporary policy-disk VMs, not cluster VMs.
inline constexpr char kDummyVmPrefix[] = "vsphere-cvz";

// One hub of the placement check: compatible when it has no faults.
struct PlacementResult {
  std::string hub_type, hub_id;
  std::vector<std::string> faults;  // each fault's localized message
};

// A datastore's "info": its name and free bytes.
struct DatastoreInfo {
  MoRef ref;
  std::string name;
  int64_t free_space = 0;
};

// The faults of the results for `ds`, joined with nothing between them.
std::string NonCompatibleDatastoreFaultMsg(const std::vector<PlacementResult>& results, const MoRef& ds);
// The one with the most free space, the earlier on a tie; null when empty.
const DatastoreInfo* MostFreeDatastore(const std::vector<DatastoreInfo>& infos);
// The entries of `a`, in its order and with its repeats, that are in `b`.
std::vector<std::string> Intersect(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace unicorv::pkg::cloudprovider::vsphere
