// What the cloud-disk provisioners share: the claim's size in whole GiB,
// its access modes checked against the plug-in's, the name of a new disk,
// and the persistent volume that describes it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::util {

// The claim's "storage" request rounded up to whole GiB (none: 0).
int64_t ClaimRequestGiB(const v1::PersistentVolumeClaim& claim);

// `gib` as the int a provider takes a new disk's size in. A larger size
// would wrap to a small or negative one and make a disk the claim did not
// ask for: InvalidArgument "requested size N GiB is larger than the M GiB
// <disk> can be".
base::Result<int> ProviderGiB(int64_t gib, std::string_view disk);

// "invalid AccessModes ..." unless every mode the claim asks for is the
// plug-in's (asking for none passes).
base::Status CheckClaimAccessModes(const v1::PersistentVolumeClaim& claim, const std::vector<std::string>& modes);

// How a disk name's length is counted against its cloud's limit: in bytes,
// or in characters (UTF-8 sequences; a byte that is not valid UTF-8 counts
// as one), so that a cut never splits a character.
enum class NameWidth { kBytes, kCharacters };

// "<cluster>-dynamic-<pv>", the cluster part cut so the whole fits `max`.
std::string DynamicDiskName(const std::string& cluster, const std::string& pv, size_t max,
                            NameWidth width = NameWidth::kBytes);

// A storage-class parameter key as compared: lower case.
std::string ParameterKey(std::string key);

// The persistent volume of a new disk (its source left for the caller):
// the options' name and reclaim policy, the one "corvane.internal/createdby"
// annotation, the claim's access modes (none: the plug-in's), `gib` of
// capacity and the disk's labels.
v1::PersistentVolume NewProvisionedVolume(const VolumeOptions& options, const std::vector<std::string>& modes,
                                          const std::string& created_by, int64_t gib,
                                          const std::map<std::string, std::string>& labels);

}  // namespace unicorv::pkg::volume::util
