/*
 * Files volumes in an indexer under a string of their access modes and searches those groups for a
 * claim. AccessModesIndexFunc writes the string when a volume is stored;
 * AllPossibleMatchingAccessModes reads the strings back as mode sets, and FindByClaim fetches the
 * volumes of one set at a time. The two string conversions must therefore agree on the same table.
 * Volumes enter through the store, and the searches only read it.
 */
#include "pkg/controller/volume/persistentvolume/index.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings/text.h"
#include "client/listers/lister.h"
#include "machinery/apis/meta/v1/helpers.h"

namespace unicorv::pkg::controller::volume::persistentvolume {

namespace {

// The order here fixes the order in index strings, and both conversions use this table. A mode
// missing from it cannot be indexed or matched.
constexpr std::pair<const char*, const char*> kModes[] = {
    {"ReadWriteOnce", "RWO"}, {"ReadOnlyMany", "ROX"}, {"ReadWriteMany", "RWX"}};

std::string ClaimKey(const v1::PersistentVolumeClaim& c) {
  return fmt::format("{}/{}", c.ObjectMeta.Namespace, c.ObjectMeta.Name);
}

}  // namespace

// Walks the table, not the input, so equal sets give equal strings: {ReadOnlyMany, ReadWriteOnce}
// and its reverse both become "RWO,ROX".
std::string GetAccessModesAsString(const std::vector<std::string>& modes) {
  std::vector<std::string> out;
  for (const auto& [mode, short_form] : kModes) {
    if (std::find(modes.begin(), modes.end(), mode) != modes.end()) out.push_back(short_form);
  }
  return fmt::format("{}", fmt::join(out, ","));
}

// Unknown parts are dropped, so the empty string of a volume without known modes gives an empty
// set.
std::vector<std::string> GetAccessModesFromString(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& part : base::strings::Split(text, ',')) {
    for (const auto& [mode, short_form] : kModes) {
      if (part == short_form) out.push_back(mode);
    }
  }
  return out;
}

std::string GetClaimClass(const v1::PersistentVolumeClaim& claim) {
  // An annotation that is present but empty still overrides the field, which lets a claim ask for
  // no class.
  auto it = claim.ObjectMeta.Annotations.find(kAnnClass);
  if (it != claim.ObjectMeta.Annotations.end()) return it->second;
  return claim.Spec.StorageClassName.value_or("");
}

std::string GetVolumeClass(const v1::PersistentVolume& volume) {
  auto it = volume.ObjectMeta.Annotations.find(kAnnClass);
  if (it != volume.ObjectMeta.Annotations.end()) return it->second;
  return volume.Spec.StorageClassName;
}

int64_t StorageBytes(const v1::ResourceList& list) {
  auto it = list.find("storage");
  return it == list.end() ? 0 : it->second.Value();
}

bool IsVolumeBoundToClaim(const v1::PersistentVolume& volume, const v1::PersistentVolumeClaim& claim) {
  const auto& ref = volume.Spec.ClaimRef;
  if (!ref || ref->Name != claim.ObjectMeta.Name || ref->Namespace != claim.ObjectMeta.Namespace) return false;
  // An empty UID means the volume was reserved by name before the claim's UID was known. A
  // different UID belongs to another claim of the same name.
  return ref->UID.empty() || ref->UID == claim.ObjectMeta.UID;
}

base::Result<std::vector<std::string>> AccessModesIndexFunc(const cache::Item& obj) {
  const auto* ref = obj.object_ref();
  auto pv = ref ? client::listers::As<v1::PersistentVolume>(*ref) : nullptr;
  if (!pv) return base::InvalidArgument(fmt::format("object is not a persistent volume: {}", obj.Describe()));
  // One string per volume puts it in exactly one group, so a search over several sets does not
  // meet it twice.
  return std::vector<std::string>{GetAccessModesAsString(pv->Spec.AccessModes)};
}

bool ByAccessModes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() < b.size();
}

PersistentVolumeOrderedIndex PersistentVolumeOrderedIndex::New() {
  return PersistentVolumeOrderedIndex(
      cache::NewIndexer(cache::DeletionHandlingMetaNamespaceKeyFunc, {{kAccessModesIndex, AccessModesIndexFunc}}));
}

base::Result<std::vector<VolumeRef>> PersistentVolumeOrderedIndex::ListByAccessModes(
    const std::vector<std::string>& modes) const {
  // The query goes through the same conversion as the index, so the caller's order of modes does
  // not matter.
  auto items = store_->ByIndex(kAccessModesIndex, GetAccessModesAsString(modes));
  if (!items.ok()) return items.status();
  std::vector<VolumeRef> out;
  for (const auto& item : *items) {
    if (const auto* ref = item.object_ref()) {
      if (auto pv = client::listers::As<v1::PersistentVolume>(*ref)) out.push_back(std::move(pv));
    }
  }
  return out;
}

std::vector<std::vector<std::string>> PersistentVolumeOrderedIndex::AllPossibleMatchingAccessModes(
    const std::vector<std::string>& requested) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& value : store_->ListIndexFuncValues(kAccessModesIndex)) {
    auto modes = GetAccessModesFromString(value);
    // A request for no modes is met by every set, including the empty one.
    bool all = std::all_of(requested.begin(), requested.end(), [&](const std::string& m) {
      return std::find(modes.begin(), modes.end(), m) != modes.end();
    });
    if (all) out.push_back(std::move(modes));
  }
  // The stable sort leaves sets of equal size in the order the store listed them.
  std::stable_sort(out.begin(), out.end(), ByAccessModes);
  return out;
}

base::Result<VolumeRef> PersistentVolumeOrderedIndex::FindByClaim(const v1::PersistentVolumeClaim& claim) const {
  auto sets = AllPossibleMatchingAccessModes(claim.Spec.AccessModes);
  const int64_t request = StorageBytes(claim.Spec.Resources.Requests);
  const std::string cls = GetClaimClass(claim);
  machinery::labels::Selector selector;
  // The selector is converted before the search, so a malformed one is an error even if no volume
  // would have been tested against it.
  if (claim.Spec.Selector) {
    auto s = machinery::apis::meta::v1::LabelSelectorAsSelector(&*claim.Spec.Selector);
    if (!s.ok()) {
      return base::InvalidArgument(
          fmt::format("error creating internal label selector for claim: {}: {}", ClaimKey(claim), s.status().message()));
    }
    selector = *s;
  }
  // The first set with a fit ends the search, so a 100Gi volume offering one mode beats a 3Gi
  // volume offering two.
  for (const auto& modes : sets) {
    auto volumes = ListByAccessModes(modes);
    if (!volumes.ok()) return volumes.status();
    VolumeRef best;
    int64_t best_size = 0;
    for (const auto& v : *volumes) {
      const int64_t size = StorageBytes(v->Spec.Capacity);
      // A volume bound to this claim skips the selector and class tests and is returned at once if
      // large enough. If too small it is passed over, not treated as free.
      if (IsVolumeBoundToClaim(*v, claim)) {
        if (size >= request) return v;
        continue;
      }
      // The claim's own volumes were handled above, so a reference here belongs to another claim.
      if (v->Spec.ClaimRef) continue;
      if (claim.Spec.Selector && !selector.Matches(v->ObjectMeta.Labels)) continue;
      if (GetVolumeClass(*v) != cls) continue;
      // For a 3Gi request and sizes 10Gi, 5Gi and 2Gi, 10Gi is taken, 5Gi replaces it and 2Gi is
      // too small. On equal sizes the first one met stays.
      if (size >= request && (!best || size < best_size)) {
        best = v;
        best_size = size;
      }
    }
    if (best) return best;
  }
  return VolumeRef();
}

base::Result<VolumeRef> PersistentVolumeOrderedIndex::FindBestMatchForClaim(
    const v1::PersistentVolumeClaim& claim) const {
  return FindByClaim(claim);
}

base::Status CheckVolumeSatisfyClaim(const v1::PersistentVolume& volume, const v1::PersistentVolumeClaim& claim) {
  // Equal sizes pass, and a claim without a storage request counts as 0.
  if (StorageBytes(volume.Spec.Capacity) < StorageBytes(claim.Spec.Resources.Requests)) {
    return base::FailedPrecondition(fmt::format("Storage capacity of volume[{}] requested by claim[{}] is not enough",
                                                volume.ObjectMeta.Name, ClaimKey(claim)));
  }
  if (GetVolumeClass(volume) != GetClaimClass(claim)) {
    return base::FailedPrecondition(
        fmt::format("Class of volume[{}] is not the same as claim[{}]", volume.ObjectMeta.Name, ClaimKey(claim)));
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::controller::volume::persistentvolume
