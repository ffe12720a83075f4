/*
 * Records pods in maps keyed by UID and by full name, with mirror pods held apart from the others.
 * The two sides meet through the full name: whichever of a mirror and its counterpart is recorded
 * second finds the first and writes the mirror UID to pod UID translation. Writers hold the lock
 * exclusively for a whole update, so a reader sees the maps before or after it, not between.
 * Lookups hand out shared pointers to the recorded pods, not copies of them.
 */
#include "pkg/corvlet/pod/pod_manager.h"

#include <algorithm>

#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::pod {

std::vector<PodPtr> ByCreationTime(std::vector<PodPtr> pods) {
  // Before is strict, so equal timestamps compare false both ways. An or-equal test would not be a
  // valid ordering for the sort.
  std::stable_sort(pods.begin(), pods.end(), [](const PodPtr& a, const PodPtr& b) {
    return a->ObjectMeta.CreationTimestamp.Before(b->ObjectMeta.CreationTimestamp);
  });
  return pods;
}

Manager::Manager(std::shared_ptr<MirrorClient> mirror, std::vector<std::shared_ptr<PodRegistrar>> registrars)
    : mirror_(std::move(mirror)), registrars_(std::move(registrars)) {}

void Manager::UpdatePodsInternal(const std::vector<PodPtr>& pods) {
  for (const auto& pod : pods) {
    // Registrars run with mu_ held, so they must not call back into a manager method that takes
    // it.
    for (const auto& r : registrars_) r->RegisterPod(*pod);
    std::string full = types::GetPodFullName(*pod);
    const std::string& uid = pod->ObjectMeta.UID;
    if (IsMirrorPod(*pod)) {
      mirror_pod_by_uid_[uid] = pod;
      mirror_pod_by_full_name_[full] = pod;
      // With static pod "s" recorded as "web_default", a mirror "m" of that name stores m -> s.
      // Without a counterpart nothing is stored yet, and the other branch does it later.
      if (auto it = pod_by_full_name_.find(full); it != pod_by_full_name_.end()) {
        translation_by_uid_[uid] = it->second->ObjectMeta.UID;
      }
    } else {
      pod_by_uid_[uid] = pod;
      pod_by_full_name_[full] = pod;
      // The pod came second, or replaces one of the same name: if m -> s was stored and "s2" now
      // arrives, the entry becomes m -> s2.
      if (auto it = mirror_pod_by_full_name_.find(full); it != mirror_pod_by_full_name_.end()) {
        translation_by_uid_[it->second->ObjectMeta.UID] = uid;
      }
    }
  }
}

// Clearing and refilling under one lock keeps readers from seeing an empty record. The order of
// `pods` does not matter for the translations.
void Manager::SetPods(const std::vector<PodPtr>& pods) {
  base::WriterLock lock(mu_);
  pod_by_uid_.clear();
  mirror_pod_by_uid_.clear();
  pod_by_full_name_.clear();
  mirror_pod_by_full_name_.clear();
  translation_by_uid_.clear();
  UpdatePodsInternal(pods);
}

void Manager::UpdatePod(const PodPtr& pod) {
  base::WriterLock lock(mu_);
  UpdatePodsInternal({pod});
}

void Manager::DeletePod(const PodPtr& pod) {
  base::WriterLock lock(mu_);
  for (const auto& r : registrars_) r->UnregisterPod(*pod);
  std::string full = types::GetPodFullName(*pod);
  // Refers into the pod, which the caller's pointer keeps alive while the maps drop theirs.
  const std::string& uid = pod->ObjectMeta.UID;
  if (IsMirrorPod(*pod)) {
    mirror_pod_by_uid_.erase(uid);
    // A newer mirror of the same name may have taken the slot already.
    if (auto it = mirror_pod_by_full_name_.find(full);
        it != mirror_pod_by_full_name_.end() && it->second->ObjectMeta.UID == uid) {
      mirror_pod_by_full_name_.erase(it);
    }
    // Keyed by this mirror's own UID, so a newer mirror of the same name keeps its translation.
    translation_by_uid_.erase(uid);
  } else {
    pod_by_uid_.erase(uid);
    if (auto it = pod_by_full_name_.find(full); it != pod_by_full_name_.end() && it->second->ObjectMeta.UID == uid) {
      pod_by_full_name_.erase(it);
    }
  }
}

std::vector<PodPtr> Manager::GetPods() const {
  base::ReaderLock lock(mu_);
  std::vector<PodPtr> out;
  for (const auto& [uid, p] : pod_by_uid_) out.push_back(p);
  return out;
}

std::pair<std::vector<PodPtr>, std::vector<PodPtr>> Manager::GetPodsAndMirrorPods() const {
  base::ReaderLock lock(mu_);
  std::pair<std::vector<PodPtr>, std::vector<PodPtr>> out;
  for (const auto& [uid, p] : pod_by_uid_) out.first.push_back(p);
  for (const auto& [uid, p] : mirror_pod_by_uid_) out.second.push_back(p);
  return out;
}

PodPtr Manager::GetPodByUID(const std::string& uid) const {
  base::ReaderLock lock(mu_);
  auto it = pod_by_uid_.find(uid);
  return it == pod_by_uid_.end() ? nullptr : it->second;
}

// Name comes first in the key: ("default", "web") looks up "web_default". The callee takes the
// lock.
PodPtr Manager::GetPodByName(const std::string& ns, const std::string& name) const {
  return GetPodByFullName(name + "_" + ns);
}

PodPtr Manager::GetPodByFullName(const std::string& full_name) const {
  base::ReaderLock lock(mu_);
  auto it = pod_by_full_name_.find(full_name);
  return it == pod_by_full_name_.end() ? nullptr : it->second;
}

// Matches by full name alone; whether the mirror is up to date is for IsMirrorPodOf to tell.
PodPtr Manager::GetMirrorPodByPod(const v1::Pod& pod) const {
  base::ReaderLock lock(mu_);
  auto it = mirror_pod_by_full_name_.find(types::GetPodFullName(pod));
  return it == mirror_pod_by_full_name_.end() ? nullptr : it->second;
}

PodPtr Manager::GetPodByMirrorPod(const v1::Pod& mirror) const { return GetPodByFullName(types::GetPodFullName(mirror)); }

std::string Manager::TranslatePodUID(const std::string& uid) const {
  if (uid.empty()) return uid;
  base::ReaderLock lock(mu_);
  auto it = translation_by_uid_.find(uid);
  return it == translation_by_uid_.end() ? uid : it->second;
}

std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> Manager::GetUIDTranslations()
    const {
  base::ReaderLock lock(mu_);
  std::map<std::string, std::string> pod_to_mirror, mirror_to_pod;
  // Seeding with "" must come before the translations, which overwrite it where a mirror exists.
  // If m1 and m2 both translate to s, the map order makes s -> m2 the final entry.
  for (const auto& [uid, p] : pod_by_uid_) {
    if (IsStaticPod(*p)) pod_to_mirror[uid] = "";
  }
  for (const auto& [m, s] : translation_by_uid_) {
    mirror_to_pod[m] = s;
    pod_to_mirror[s] = m;
  }
  return {pod_to_mirror, mirror_to_pod};
}

bool Manager::IsMirrorPodOf(const v1::Pod& mirror, const v1::Pod& pod) {
  if (mirror.ObjectMeta.Name != pod.ObjectMeta.Name || mirror.ObjectMeta.Namespace != pod.ObjectMeta.Namespace) {
    return false;
  }
  auto it = mirror.ObjectMeta.Annotations.find(types::kConfigMirrorAnnotationKey);
  // A missing annotation is a refusal, but one present with an empty value still goes on to the
  // hash comparison.
  if (it == mirror.ObjectMeta.Annotations.end()) return false;
  return it->second == GetPodHash(pod);
}

// Collects under the reader lock and deletes after releasing it. The maps are left alone, so a
// mirror stays recorded, and is asked for again by a later call, until DeletePod or SetPods drops
// it.
void Manager::DeleteOrphanedMirrorPods() {
  std::vector<std::pair<std::string, std::string>> orphans;  // full name, UID
  {
    base::ReaderLock lock(mu_);
    for (const auto& [full, m] : mirror_pod_by_full_name_) {
      if (!pod_by_full_name_.contains(full)) orphans.emplace_back(full, m->ObjectMeta.UID);
    }
  }
  for (const auto& [full, uid] : orphans) (void)mirror_->DeleteMirrorPod(full, uid);
}

}  // namespace unicorv::pkg::corvlet::pod
