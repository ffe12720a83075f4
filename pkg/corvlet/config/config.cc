/*
 * Merges the pod changes of several sources into one stored state and puts the resulting
 * differences on a single queue. A source sends through the function it got from Channel; the mux
 * hands the update to the storage, which copies the pods, drops invalid ones, compares the rest
 * with what it holds for that source and sends the changes grouped by operation. One mutex covers
 * a whole merge including its sends, so the queue order matches the order of the merges. A
 * separate lock guards the stored pods, which are changed in place, so what leaves the storage is
 * a copy. A source counts as seen after its first SET, which the readiness checks build on.
 */
#include "pkg/corvlet/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/validation/field/field.h"
#include "pkg/api/types.h"
#include "pkg/api/v1/conversion.h"
#include "pkg/api/v1/pod.h"
#include "pkg/api/validation/pod.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::config {
namespace {

namespace field = ::unicorv::machinery::util::validation::field;
namespace record = ::unicorv::client::tools::record;
namespace format = ::unicorv::pkg::corvlet::util::format;

bool IsLocal(const std::string& key) {
  const auto& keys = types::LocalAnnotationKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Every non-local key of each map is in the other with the same value.
bool AnnotationsEqualOutsideLocal(const std::map<std::string, std::string>& stored,
                                  const std::map<std::string, std::string>& incoming) {
  // Comparing sizes would not do, since the two maps may hold different local keys. This pass
  // finds new and changed keys; the second pass only has to look for keys that are gone.
  for (const auto& [k, v] : incoming) {
    if (IsLocal(k)) continue;
    auto it = stored.find(k);
    if (it == stored.end() || it->second != v) return false;
  }
  for (const auto& [k, v] : stored) {
    if (!IsLocal(k) && !incoming.contains(k)) return false;
  }
  return true;
}

enum class Change { kNone, kUpdate, kReconcile, kDelete };

// Brings the stored pod up to the incoming one and says what changed.
Change CheckAndUpdatePod(v1::Pod& stored, v1::Pod& incoming) {
  const auto& sm = stored.ObjectMeta;
  const auto& im = incoming.ObjectMeta;
  bool differ = !(stored.Spec == incoming.Spec) || sm.Labels != im.Labels ||
                sm.DeletionTimestamp != im.DeletionTimestamp ||
                sm.DeletionGracePeriodSeconds != im.DeletionGracePeriodSeconds ||
                !AnnotationsEqualOutsideLocal(sm.Annotations, im.Annotations);
  // With the fields above equal, a status difference alone is a reconcile. If one of them differs,
  // the status is copied along as part of the update.
  if (!differ) {
    if (!(stored.Status == incoming.Status)) {
      stored.Status = incoming.Status;
      return Change::kReconcile;
    }
    return Change::kNone;
  }
  // The incoming pod is changed here too, so callers must pass one they own. MergeLocked makes a
  // copy for this.
  if (auto it = sm.Annotations.find(types::kConfigFirstSeenAnnotationKey); it != sm.Annotations.end()) {
    incoming.ObjectMeta.Annotations[types::kConfigFirstSeenAnnotationKey] = it->second;
  }
  stored.Spec = incoming.Spec;
  stored.ObjectMeta.Labels = incoming.ObjectMeta.Labels;
  stored.ObjectMeta.DeletionTimestamp = incoming.ObjectMeta.DeletionTimestamp;
  stored.ObjectMeta.DeletionGracePeriodSeconds = incoming.ObjectMeta.DeletionGracePeriodSeconds;
  stored.Status = incoming.Status;
  // Built in a separate map because sm refers to the stored pod: its local values must be read
  // before its annotations are replaced. A local key the stored pod has wins over the incoming
  // value.
  std::map<std::string, std::string> annotations = incoming.ObjectMeta.Annotations;
  for (const auto& key : types::LocalAnnotationKeys()) {
    if (auto it = sm.Annotations.find(key); it != sm.Annotations.end()) annotations[key] = it->second;
  }
  stored.ObjectMeta.Annotations = std::move(annotations);
  // Once the deletion timestamp is set, a further difference, such as a new label, is reported as
  // a delete again and not as an update.
  return incoming.ObjectMeta.DeletionTimestamp ? Change::kDelete : Change::kUpdate;
}

std::vector<PodPtr> Copies(const std::vector<PodPtr>& pods) {
  std::vector<PodPtr> out;
  out.reserve(pods.size());
  for (const auto& p : pods) out.push_back(std::make_shared<v1::Pod>(*p));
  return out;
}

}  // namespace

// Keeps the order of the pods, and the first valid pod of a name wins. The names are collected per
// call, so a clash with a pod stored earlier or held by another source is not looked for here.
std::vector<PodPtr> PodStorage::FilterInvalid(const std::string& source, const std::vector<PodPtr>& pods,
                                              const std::set<const v1::Pod*>& unchanged) {
  std::set<std::string> names;
  std::vector<PodPtr> out;
  for (size_t i = 0; i < pods.size(); ++i) {
    const PodPtr& pod = pods[i];
    std::string full_name = pod->ObjectMeta.Name + "_" + pod->ObjectMeta.Namespace;
    if (unchanged.contains(pod.get())) {
      // Valid when it was applied, and nothing of it has changed since;
      // only its name may now be a duplicate of an earlier pod's.
      if (!names.contains(full_name)) {
        names.insert(full_name);
        out.push_back(pod);
        continue;
      }
    }
    api::Pod internal;
    if (auto st = api::v1::Convert_v1_Pod_To_api_Pod(*pod, &internal); !st.ok()) {
      base::LogWarning("Pod[{}] ({}) from {} failed to convert to v1, ignoring: {}", i + 1, format::Pod(*pod), source,
                       st.message());
      // Without a recorder the pod is still logged and dropped, just without an event.
      if (recorder_) {
        recorder_->Eventf(*machinery::runtime::MakeObject(*pod), record::kEventTypeWarning, "FailedConversion",
                          "Error converting pod {} from {}, ignoring: {}", format::Pod(*pod), source, st.message());
      }
      continue;
    }
    field::ErrorList errs = api::validation::ValidatePod(internal);
    // A name is claimed only by a pod that passed validation, so an invalid pod does not block a
    // later valid one of the same name.
    if (errs.empty()) {
      if (names.contains(full_name)) {
        errs.push_back(field::Duplicate(field::NewPath("metadata", "name"), pod->ObjectMeta.Name));
      } else {
        names.insert(full_name);
      }
    }
    if (!errs.empty()) {
      std::string text = field::ToAggregate(errs).Text();
      base::LogWarning("Pod[{}] ({}) from {} failed validation, ignoring: {}", i + 1, format::Pod(*pod), source, text);
      if (recorder_) {
        recorder_->Eventf(*machinery::runtime::MakeObject(*pod), record::kEventTypeWarning, "FailedValidation",
                          "Error validating pod {} from {}, ignoring: {}", format::Pod(*pod), source, text);
      }
      continue;
    }
    out.push_back(pod);
  }
  return out;
}

// For a SET, old and next are different maps and next ends up as the new state; for the other
// operations both are the same map, so pods that are not mentioned stay. The lists hold the stored
// objects themselves, not copies.
void PodStorage::ApplyPods(const std::string& source, const std::vector<PodPtr>& incoming,
                           std::map<std::string, PodPtr>& old, std::map<std::string, PodPtr>& next, Lists& out,
                           const std::set<const v1::Pod*>& unchanged, std::map<std::string, std::string>* versions) {
  for (const PodPtr& pod : FilterInvalid(source, incoming, unchanged)) {
    const std::string& uid = pod->ObjectMeta.UID;
    // Pods dropped by the filter get no version here, so the next set validates them again even if
    // they come back unwritten.
    if (versions && !pod->ObjectMeta.ResourceVersion.empty()) (*versions)[uid] = pod->ObjectMeta.ResourceVersion;
    if (unchanged.contains(pod.get())) {
      // The stored pod is already what this one would make of it.
      next[uid] = old.at(uid);
      continue;
    }
    pod->ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = source;
    // The lookup is by UID, so a pod recreated under the same name with a new UID is an add, and
    // in a SET its predecessor becomes a remove.
    if (auto it = old.find(uid); it != old.end()) {
      PodPtr stored = it->second;
      // The stored object is kept and updated in place, so it stays the same object across merges.
      next[uid] = stored;
      switch (CheckAndUpdatePod(*stored, *pod)) {
        case Change::kUpdate: out.updates.push_back(stored); break;
        case Change::kReconcile: out.reconciles.push_back(stored); break;
        case Change::kDelete: out.deletes.push_back(stored); break;
        case Change::kNone: break;
      }
      continue;
    }
    UNICORV_V(4)("Receiving a new pod {}", base::strings::Quote(format::Pod(*pod)));
    pod->ObjectMeta.Annotations[types::kConfigFirstSeenAnnotationKey] = types::NewTimestamp().GetString();
    next[uid] = pod;
    out.adds.push_back(pod);
  }
}

PodStorage::Lists PodStorage::MergeLocked(const std::string& source, const types::PodUpdate& change) {
  Lists out;
  auto& pods = pods_[source];
  const bool api_source = source == types::kApiserverSource;
  // The api server's pods that a set brings again at the resource version
  // last applied (the server gives every write a new one) are left as they
  // are: each set carries every pod of the node, most of them unchanged.
  std::set<const v1::Pod*> unchanged;
  if (api_source && change.Op == types::PodOperation::SET) {
    // The keys are views into the strings of the change, which outlives this map. Say UID u was
    // applied at version 7: a set with u at 7 skips it, one with u at 8 compares it in full. A UID
    // that occurs twice in the set is not skipped.
    std::map<std::string_view, int> uids;
    for (const auto& p : change.Pods) ++uids[p->ObjectMeta.UID];
    for (const auto& p : change.Pods) {
      const auto& m = p->ObjectMeta;
      auto it = applied_versions_.find(m.UID);
      if (it != applied_versions_.end() && !m.ResourceVersion.empty() && it->second == m.ResourceVersion &&
          uids[m.UID] == 1 && pods.contains(m.UID)) {
        unchanged.insert(p.get());
      }
    }
  }
  // Cleared only after the comparison above. A SET fills it again; after another operation from
  // this source it stays empty, so the next SET compares its pods in full.
  if (api_source) applied_versions_.clear();
  // The sources' pods are theirs until here: work on copies (those left
  // as they are are only read).
  std::vector<PodPtr> incoming;
  incoming.reserve(change.Pods.size());
  for (const auto& p : change.Pods) {
    if (unchanged.contains(p.get())) {
      incoming.push_back(p);
      continue;
    }
    incoming.push_back(std::make_shared<v1::Pod>(*p));
    if (api_source) {
      if (auto st = api::v1::SetInitContainersAndStatuses(incoming.back().get()); !st.ok()) {
        base::LogError("{}", st.message());
      }
    }
  }
  switch (change.Op) {
    case types::PodOperation::SET: {
      UNICORV_V(4)("Setting pods for source {}", source);
      {
        base::WriterLock seen(seen_mu_);
        sources_seen_.insert(source);
      }
      // Pods found in both states are carried into next by pointer; what is left only in old has
      // vanished from the source and is reported as removed. An empty set therefore removes all
      // pods of this source.
      std::map<std::string, PodPtr> old = std::move(pods);
      std::map<std::string, PodPtr> next;
      ApplyPods(source, incoming, old, next, out, unchanged, api_source ? &applied_versions_ : nullptr);
      for (const auto& [uid, p] : old) {
        if (!next.contains(uid)) out.removes.push_back(p);
      }
      pods = std::move(next);
      break;
    }
    case types::PodOperation::ADD:
    case types::PodOperation::DELETE:
    case types::PodOperation::UPDATE: {
      const char* what = change.Op == types::PodOperation::ADD      ? "Adding new pods from source {} : {}"
                         : change.Op == types::PodOperation::DELETE ? "Graceful deleting pods from source {} : {}"
                                                                    : "Updating pods from source {} : {}";
      UNICORV_V(4)(fmt::runtime(what), source, format::Pods(incoming));
      // The operation does not decide the result: an ADD of a known UID becomes an update, and a
      // DELETE takes nothing out of the map but is reported as a delete if the pod carries a
      // deletion timestamp. Only REMOVE and SET drop pods.
      ApplyPods(source, incoming, pods, pods, out);
      break;
    }
    case types::PodOperation::REMOVE: {
      UNICORV_V(4)("Removing pods from source {} : {}", source, format::Pods(incoming));
      for (const auto& p : incoming) {
        // A UID that is not stored is ignored. The stored pod is reported, not the incoming one,
        // which may hold little more than its identity.
        if (auto it = pods.find(p->ObjectMeta.UID); it != pods.end()) {
          out.removes.push_back(it->second);
          pods.erase(it);
        }
      }
      break;
    }
    default:
      base::LogWarning("Received invalid update type: {} {} from {}", static_cast<int>(change.Op),
                       format::Pods(incoming), source);
      break;
  }
  return out;
}

base::Status PodStorage::Merge(const std::string& source, std::any update) {
  // The pointer form of any_cast gives null for another type, where the reference form would
  // throw.
  const auto* change = std::any_cast<types::PodUpdate>(&update);
  if (change == nullptr) return base::InvalidArgument("pod storage: not a pod update");
  base::MutexLock merging(update_mu_);
  // Read under update_mu_, so no other merge can mark the source as seen between this check and
  // the one after the merge.
  bool seen_before = SourceSeen(source);
  Lists lists;
  {
    // Released before the sends, so readers of the merged state do not wait on the queue.
    base::WriterLock lock(pod_mu_);
    lists = MergeLocked(source, *change);
  }
  bool first_set = !seen_before && SourceSeen(source);
  auto send = [&](types::PodOperation op, const std::vector<PodPtr>& pods) {
    // Consumers get copies because a later merge changes the stored pods in place. update_mu_
    // keeps such a merge out while the copies are made.
    updates_->Put(types::PodUpdate{Copies(pods), op, source});
  };
  // Removes go first: when a pod is replaced by one with the same name and a new UID, the consumer
  // hears of the old one's end before the new one's start.
  if (!lists.removes.empty()) send(types::PodOperation::REMOVE, lists.removes);
  if (!lists.adds.empty()) send(types::PodOperation::ADD, lists.adds);
  if (!lists.updates.empty()) send(types::PodOperation::UPDATE, lists.updates);
  if (!lists.deletes.empty()) send(types::PodOperation::DELETE, lists.deletes);
  // Tells the consumer that the source has reported although there is nothing to add, update or
  // delete, for example on a node without pods. Without this, an empty source would send no
  // message and could not be marked as seen downstream.
  if (first_set && lists.adds.empty() && lists.updates.empty() && lists.deletes.empty()) {
    send(types::PodOperation::ADD, {});
  }
  if (!lists.reconciles.empty()) send(types::PodOperation::RECONCILE, lists.reconciles);
  return base::OkStatus();
}

bool PodStorage::SourceSeen(const std::string& source) const {
  base::ReaderLock lock(seen_mu_);
  return sources_seen_.contains(source);
}

std::vector<PodPtr> PodStorage::MergedState() const {
  // The copies are made under the lock, as a merge may change the same objects right after it is
  // released.
  base::ReaderLock lock(pod_mu_);
  std::vector<PodPtr> out;
  for (const auto& [source, pods] : pods_) {
    for (const auto& [uid, p] : pods) out.push_back(std::make_shared<v1::Pod>(*p));
  }
  return out;
}

PodConfig::PodConfig(client::tools::record::EventRecorder* recorder)
    : updates_(std::make_shared<UpdateQueue>(kUpdateQueueRoom)),
      storage_(updates_, recorder),
      mux_(std::make_unique<::unicorv::pkg::util::config::Mux>(&storage_)) {}

PodConfig::~PodConfig() {
  // The queue is closed before the mux is torn down, so a merge still running then meets a closed
  // queue. The mux goes before the storage, to which it holds a plain pointer.
  updates_->Close();
  mux_.reset();
}

// The source is registered before its function is handed out, so SeenAllSources waits for it from
// then on. The returned function shares ownership of the channel.
SendFunc PodConfig::Channel(const std::string& source) {
  {
    base::MutexLock lock(sources_mu_);
    sources_.insert(source);
  }
  std::shared_ptr<::unicorv::pkg::util::config::UpdateChannel> ch = mux_->Channel(source);
  return [ch](types::PodUpdate u) { return ch->Send(std::move(u)); };
}

bool PodConfig::SeenAllSources(const std::set<std::string>& seen) const {
  std::set<std::string> sources;
  {
    base::MutexLock lock(sources_mu_);
    // A copy, so that sources_mu_ is not held while SourceSeen takes its own lock.
    sources = sources_;
  }
  UNICORV_V(6)("Looking for [{}], have seen [{}]", fmt::join(sources, " "), fmt::join(seen, " "));
  for (const auto& s : sources) {
    // Both sides must agree: the caller has heard from the source and the storage has merged a SET
    // of it. With sources {api, file} and seen {file} the answer is false; with no sources
    // registered it is true.
    if (!seen.contains(s) || !storage_.SourceSeen(s)) return false;
  }
  return true;
}

void SourcesReady::AddSource(const std::string& source) {
  base::WriterLock lock(mu_);
  seen_.insert(source);
}

bool SourcesReady::AllReady() const {
  base::ReaderLock lock(mu_);
  // The callback runs with mu_ held for reading, so it must not call AddSource on this object,
  // which needs the same lock for writing.
  return fn_(seen_);
}

}  // namespace unicorv::pkg::corvlet::config
