// The controller's volume cache, indexed by the set of access modes each
// volume offers, and the search for the volume that fits a claim: the
// smallest free volume of the smallest fitting mode set that matches the
// claim's selector and class, unless a volume already bound to the claim is
// met first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/tools/cache/store.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::controller::volume::persistentvolume {

namespace v1 = ::unicorv::pkg::api::v1;
namespace cache = ::unicorv::client::tools::cache;
using VolumeRef = std::shared_ptr<const v1::PersistentVolume>;
using ClaimRef = std::shared_ptr<const v1::PersistentVolumeClaim>;

inline constexpr char kAccessModesIndex[] = "accessmodes";
inline constexpr char kAnnClass[] = "volume.beta.corvane.internal/storage-class";

// "RWO", "ROX", "RWX" in that order, joined by ","; duplicates and unknown
// modes dropped.
std::string GetAccessModesAsString(const std::vector<std::string>& modes);
std::vector<std::string> GetAccessModesFromString(const std::string& text);

// Annotation first (even empty), then the field.
std::string GetClaimClass(const v1::PersistentVolumeClaim& claim);
std::string GetVolumeClass(const v1::PersistentVolume& volume);
// Bytes, rounded up; a missing entry is 0.
int64_t StorageBytes(const v1::ResourceList& list);
// The claim reference names the claim, with an empty UID or the claim's.
bool IsVolumeBoundToClaim(const v1::PersistentVolume& volume, const v1::PersistentVolumeClaim& claim);

base::Result<std::vector<std::string>> AccessModesIndexFunc(const cache::Item& obj);

// The order of candidate mode sets: fewer modes first.
bool ByAccessModes(const std::vector<std::string>& a, const std::vector<std::string>& b);

class PersistentVolumeOrderedIndex {
 public:
  explicit PersistentVolumeOrderedIndex(std::shared_ptr<cache::Indexer> store) : store_(std::move(store)) {}
  static PersistentVolumeOrderedIndex New();

  const std::shared_ptr<cache::Indexer>& store() const { return store_; }
  base::Result<std::vector<VolumeRef>> ListByAccessModes(const std::vector<std::string>& modes) const;
  // Every known mode set that offers all `requested`, fewer modes first.
  std::vector<std::vector<std::string>> AllPossibleMatchingAccessModes(const std::vector<std::string>& requested) const;
  // The search for a claim that names no volume: none when nothing fits.
  base::Result<VolumeRef> FindByClaim(const v1::PersistentVolumeClaim& claim) const;
  // What the claim sync asks: the search above, nothing more.
  base::Result<VolumeRef> FindBestMatchForClaim(const v1::PersistentVolumeClaim& claim) const;

 private:
  std::shared_ptr<cache::Indexer> store_;
};

// Size and class only, for a claim that names its volume.
base::Status CheckVolumeSatisfyClaim(const v1::PersistentVolume& volume, const v1::PersistentVolumeClaim& claim);

}  // namespace unicorv::pkg::controller::volume::persistentvolume
