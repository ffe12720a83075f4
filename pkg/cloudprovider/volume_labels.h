// What a provider whose disks live in zones says about a persistent
// volume: the zone and region labels it belongs under. Providers that
// offer it implement this next to Interface.
#pragma once

#include <map>
#include <string>

#include "base/status.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::cloudprovider {

class VolumeLabeler {
 public:
  virtual ~VolumeLabeler() = default;
  // The labels of the volume's disk (kLabelZoneFailureDomain,
  // kLabelZoneRegion); empty when the provider does not know the disk's
  // kind; an error when the disk cannot be found or read.
  virtual base::Result<std::map<std::string, std::string>> GetLabelsForVolume(const api::PersistentVolume& pv) = 0;
};

}  // namespace unicorv::pkg::cloudprovider
