/*
 * Caches a versioned status per pod and carries it to the API server. The setters edit a copy, and
 * one shared update step normalizes it, compares it with the cache, raises the version, queues a
 * request and wakes the writer. A turn of the writer takes one request and then runs the batch if
 * it is due; both paths end in the same sync step, which weighs the version against the last one
 * written, reads the pod, writes the status and may delete the pod. The cache lock is taken before
 * the queue lock, and the record of written versions relies on turns not overlapping.
 */
#include "pkg/corvlet/status/status_manager.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/utf8.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/print.h"
#include "machinery/util/diff/diff.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/v1/pod.h"
#include "pkg/corvlet/status/generate.h"
#include "pkg/corvlet/types/types.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::status {
namespace {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace format = ::unicorv::pkg::corvlet::util::format;
using base::strings::Quote;

// Shared by the containers and init containers of a pod: with three of them, each message may take
// 12288 / 3 = 4096 bytes.
constexpr size_t kMaxMessageBytes = 12288;

// The status in the field form, for the verbose lines.
std::string StatusText(const v1::PodStatus& s) { return machinery::reflect::FieldsText(s); }

// The pointer leads into `s.Conditions`, so it holds only until that vector grows or is replaced.
v1::PodCondition* FindCondition(v1::PodStatus& s, const std::string& type) {
  for (auto& c : s.Conditions) {
    if (c.Type == type) return &c;
  }
  return nullptr;
}

// Sets the transition time of one condition: the old time while the status is unchanged, else
// `now`. "True" after "True" keeps the old time, "False" after "True" gets the new one.
void KeepTransitionTime(const v1::PodStatus& old, v1::PodStatus& next, const std::string& type, metav1::Time now) {
  v1::PodCondition* c = FindCondition(next, type);
  if (c == nullptr) return;
  // Set before the search, so the caller's time is dropped even when the old status has no such
  // condition.
  c->LastTransitionTime = now;
  for (const auto& o : old.Conditions) {
    if (o.Type == type) {
      if (o.Status == c->Status) c->LastTransitionTime = o.LastTransitionTime;
      return;
    }
  }
}

// The first container status with that container ID, else the first init
// container status with it.
v1::ContainerStatus* FindContainerStatus(v1::PodStatus& s, const std::string& container_id) {
  for (auto* list : {&s.ContainerStatuses, &s.InitContainerStatuses}) {
    for (auto& cs : *list) {
      if (cs.ContainerID == container_id) return &cs;
    }
  }
  return nullptr;
}

// The message as the API server keeps it (each byte that is no UTF-8 as
// U+FFFD, as the encoder writes it), cut to at most `budget` bytes at a
// character's end: a cut inside a character would come back from the server
// as another text, and the batch would write the status again every period.
std::string TerminationMessage(std::string_view message, size_t budget) {
  // Repaired before it is measured, because the repair can lengthen the text: 4094 letters and one
  // bad byte are 4095 bytes, but 4097 once the byte is U+FFFD, which a budget of 4096 then cuts
  // back to 4094.
  std::string m = base::strings::ToValidUTF8(message);
  if (m.size() <= budget) return m;
  size_t end = 0;
  while (end < m.size()) {
    size_t n = base::strings::RuneLen(m, end);
    // `end` rests on a character's end throughout. With 4095 letters, a two-byte character and a
    // budget of 4096, 4095 + 2 is too much and the cut falls at 4095.
    if (end + n > budget) break;
    end += n;
  }
  m.resize(end);
  return m;
}

void NormalizeState(v1::ContainerState& s, size_t budget) {
  if (s.Running) s.Running->StartedAt = s.Running->StartedAt.Rfc3339Copy();
  if (s.Terminated) {
    s.Terminated->StartedAt = s.Terminated->StartedAt.Rfc3339Copy();
    s.Terminated->FinishedAt = s.Terminated->FinishedAt.Rfc3339Copy();
    s.Terminated->Message = TerminationMessage(s.Terminated->Message, budget);
  }
}

}  // namespace

// Statuses are compared with == after passing through here, so a second pass over the result must
// change nothing; otherwise the batch would see drift where there is none.
v1::PodStatus NormalizeStatus(const v1::Pod& pod, v1::PodStatus status) {
  size_t n = pod.Spec.Containers.size() + pod.Spec.InitContainers.size();
  // A spec without containers would divide by zero, so it gets the whole budget.
  size_t budget = n == 0 ? kMaxMessageBytes : kMaxMessageBytes / n;
  if (status.StartTime) status.StartTime = status.StartTime->Rfc3339Copy();
  for (auto& c : status.Conditions) {
    c.LastProbeTime = c.LastProbeTime.Rfc3339Copy();
    c.LastTransitionTime = c.LastTransitionTime.Rfc3339Copy();
  }
  for (auto* list : {&status.ContainerStatuses, &status.InitContainerStatuses}) {
    for (auto& cs : *list) {
      NormalizeState(cs.State, budget);
      NormalizeState(cs.LastTerminationState, budget);
    }
  }
  // A fixed order keeps a mere reordering of the same containers from counting as a change.
  types::SortContainerStatuses(status.ContainerStatuses);
  types::SortInitContainerStatuses(pod, status.InitContainerStatuses);
  return status;
}

Manager::Manager(std::shared_ptr<client::corvane::Clientset> client, pod::Manager* pods,
                 PodResourcesAreReclaimed reclaimed, std::chrono::milliseconds sync_period, base::clock::Clock& clock)
    : client_(std::move(client)),
      pods_(pods),
      reclaimed_(std::move(reclaimed)),
      sync_period_(sync_period),
      clock_(clock) {}

// The order matters. The stop comes first so that a turn under way skips its batch; the periodic
// goes next, because its callback holds a raw pointer to the turns; the turns are closed last.
Manager::~Manager() {
  own_stop_.request_stop();
  batch_.reset();  // waits for a run under way
  base::SerialTurns* turns;
  {
    // Held only to read the pointer: a turn takes this lock itself, so waiting in Close with it
    // held would deadlock.
    base::MutexLock lock(queue_mu_);
    turns = turns_.get();
  }
  if (turns) turns->Close();  // waits for a turn under way
}

// With no client no turns are made, so requests stay in the queue until it is full and the cache
// alone goes on changing.
void Manager::Start(std::stop_token stop) {
  if (!client_) {
    base::LogInfo("Corvane client is nil, not starting status manager.");
    return;
  }
  base::LogInfo("Starting to sync pod status with apiserver");
  // Joins the caller's stop to the manager's own, so the turns and the batch timer watch one token
  // that either side can end. If `stop` was requested already, the callback runs right here.
  forward_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([this] { own_stop_.request_stop(); }));
  std::stop_token own = own_stop_.get_token();
  // Its writes wait on the API server.
  // A turn that throws is reported as a crash and the writer goes on with
  // the next one.
  auto turns = std::make_unique<base::SerialTurns>(
      machinery::util::wait::PeriodicPool(),
      [this, own] {
        // Stays true when Turn throws, so the writer looks at the queue again. The request that
        // threw has been taken off already.
        bool more = true;
        machinery::util::runtime::HandleCrash([&] { more = Turn(own); });
        return more;
      },
      true);
  base::SerialTurns* t = turns.get();
  {
    // Setters read `turns_` under this lock, possibly on other threads while Start runs.
    base::MutexLock lock(queue_mu_);
    turns_ = std::move(turns);
  }
  // The timer only marks the batch due and wakes the writer. The batch itself runs inside a turn,
  // so it cannot overlap a queued write.
  batch_ = std::make_unique<machinery::util::wait::Periodic>(
      [this, t] {
        batch_due_ = true;
        t->Wake();
      },
      machinery::util::wait::Periodic::Options{.period = sync_period_, .now = false}, clock_, own);
  t->Wake();  // what was queued before
}

// Handles at most one request, so a due batch need not wait for a long queue to drain. After a
// stop it returns false and leaves the remaining requests unwritten.
bool Manager::Turn(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::optional<Request> req;
  {
    // Released before SyncPod, so setters can queue while the API server is slow.
    base::MutexLock lock(queue_mu_);
    if (!queue_.empty()) {
      req = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (req) {
    UNICORV_V(5)("Status Manager: syncing pod: {}, with status: ({}, {}) from podStatusChannel", Quote(req->uid),
                 req->status.version, StatusText(req->status.status));
    SyncPod(req->uid, req->status);
  }
  if (stop.stop_requested()) return false;
  // The mark is cleared before the batch runs: a period that ends during the batch marks it again
  // and is not lost, while several marks before it merge into one batch.
  if (batch_due_.exchange(false)) SyncBatch();
  base::MutexLock lock(queue_mu_);
  return !queue_.empty();
}

std::optional<v1::PodStatus> Manager::GetPodStatus(const std::string& uid) const {
  base::ReaderLock lock(mu_);
  // Cache keys are the pods' own UIDs, so a mirror pod's UID is first turned into that of its
  // static pod.
  auto it = statuses_.find(pods_->TranslatePodUID(uid));
  if (it == statuses_.end()) return std::nullopt;
  return it->second.status;
}

// Looks up the UID untranslated. Versions start at 1, which leaves 0 free to mean that nothing is
// cached.
uint64_t Manager::VersionOf(const std::string& uid) const {
  base::ReaderLock lock(mu_);
  auto it = statuses_.find(uid);
  return it == statuses_.end() ? 0 : it->second.version;
}

size_t Manager::Queued() const {
  base::MutexLock lock(queue_mu_);
  return queue_.size();
}

// A pod being deleted is forced through even with an equal status: the new version makes SyncPod
// write again and then check whether the pod can be deleted.
void Manager::SetPodStatus(const v1::Pod& pod, const v1::PodStatus& status) {
  base::WriterLock lock(mu_);
  UpdateStatusInternal(pod, status, pod.ObjectMeta.DeletionTimestamp.has_value());
}

// Returns true only when a request was queued. False means either an unchanged status or a full
// queue, and in the second case the cache has still moved on.
bool Manager::UpdateStatusInternal(const v1::Pod& pod, v1::PodStatus status, bool force) {
  const std::string& uid = pod.ObjectMeta.UID;
  v1::PodStatus old;
  // The old status supplies the start and transition times to carry over: the cached one first,
  // then the mirror pod's, then the one in the pod itself.
  auto cached = statuses_.find(uid);
  bool is_cached = cached != statuses_.end();
  if (is_cached) {
    old = cached->second.status;
  } else if (auto mirror = pods_->GetMirrorPodByPod(pod)) {
    old = mirror->Status;
  } else {
    old = pod.Status;
  }
  metav1::Time now = metav1::Now();
  KeepTransitionTime(old, status, "Ready", now);
  KeepTransitionTime(old, status, "Initialized", now);
  // A start time once known wins over whatever the caller passes; `now` serves only when neither
  // side has one.
  if (old.StartTime && !old.StartTime->IsZero()) {
    status.StartTime = old.StartTime;
  } else if (!status.StartTime || status.StartTime->IsZero()) {
    status.StartTime = now;
  }
  // Must come before the comparison, since the cached status is normalized and the new one may
  // still hold fractions of a second or unsorted containers.
  status = NormalizeStatus(pod, std::move(status));
  if (is_cached && cached->second.status == status && !force) {
    UNICORV_V(3)("Ignoring same status for pod {}, status: {}", Quote(format::Pod(pod)), StatusText(status));
    return false;
  }
  VersionedPodStatus next{status, is_cached ? cached->second.version + 1 : 1, pod.ObjectMeta.Name,
                          pod.ObjectMeta.Namespace};
  // Cached before the queue is checked for room. With 1000 requests waiting, a pod going from
  // version 1 to 2 loses only its request; the next batch finds version 2 newer than the one
  // written.
  statuses_[uid] = next;
  // Taken while `mu_` is held, so a pod's requests enter the queue in the order of their versions.
  base::MutexLock q(queue_mu_);
  if (queue_.size() >= kStatusQueueRoom) {
    UNICORV_V(4)("Skpping the status update for pod {} for now because the channel is full; status: {}",
                 Quote(format::Pod(pod)), StatusText(next.status));
    return false;
  }
  UNICORV_V(5)("Status Manager: adding pod: {}, with status: ({}, {}) to podStatusChannel", Quote(uid),
               Quote(std::to_string(next.version)), StatusText(next.status));
  queue_.push_back(Request{uid, std::move(next)});
  // Before Start there are no turns to wake; Start wakes them itself for what is queued by then.
  if (turns_) turns_->Wake();
  return true;
}

void Manager::SetContainerReadiness(const std::string& pod_uid, const std::string& container_id, bool ready) {
  base::WriterLock lock(mu_);
  pod::PodPtr pod = pods_->GetPodByUID(pod_uid);
  if (!pod) {
    UNICORV_V(4)("Pod {} has been deleted, no need to update readiness", Quote(pod_uid));
    return;
  }
  auto it = statuses_.find(pod_uid);
  if (it == statuses_.end()) {
    base::LogWarning("Container readiness changed before pod has synced: {} - {}", Quote(format::Pod(*pod)),
                     Quote(container_id));
    return;
  }
  // Edits a copy, because the update step compares against the cache: a change made in place would
  // look like the same status and be ignored.
  v1::PodStatus copy = it->second.status;
  v1::ContainerStatus* found = FindContainerStatus(copy, container_id);
  if (!found) {
    base::LogWarning("Container readiness changed for unknown container: {} - {}", Quote(format::Pod(*pod)),
                     Quote(container_id));
    return;
  }
  if (found->Ready == ready) {
    UNICORV_V(4)("Container readiness unchanged ({}): {} - {}", ready, Quote(format::Pod(*pod)), Quote(container_id));
    return;
  }
  found->Ready = ready;
  // Built from the ordinary containers only, so an init container's change updates its own flag
  // but not this condition. The new condition carries no time; the update step sets it.
  v1::PodCondition cond = GeneratePodReadyCondition(pod->Spec, &copy.ContainerStatuses, copy.Phase);
  if (v1::PodCondition* c = FindCondition(copy, "Ready")) {
    *c = cond;
  } else {
    base::LogWarning("PodStatus missing PodReady condition: {}", StatusText(copy));
    copy.Conditions.push_back(cond);
  }
  UpdateStatusInternal(*pod, std::move(copy), false);
}

// Gathers the changed copies first and applies them after the loop, so the cache is not written
// while it is being walked.
void Manager::SetContainersNotReady() {
  base::WriterLock lock(mu_);
  std::vector<std::pair<pod::PodPtr, v1::PodStatus>> changed;
  for (const auto& [uid, st] : statuses_) {
    pod::PodPtr pod = pods_->GetPodByUID(uid);
    if (!pod || st.status.Phase == "Succeeded" || st.status.Phase == "Failed") continue;
    v1::PodStatus copy = st.status;
    bool any = false;
    // The exchange stands left of || so that it runs for each container. With `any` first, the
    // second of two ready containers would be skipped and stay ready.
    for (auto& cs : copy.ContainerStatuses) any = std::exchange(cs.Ready, false) || any;
    // Without a ready container there is nothing to change, so repeated calls raise no version.
    if (!any) continue;
    v1::PodCondition cond = GeneratePodReadyCondition(pod->Spec, &copy.ContainerStatuses, copy.Phase);
    if (v1::PodCondition* c = FindCondition(copy, "Ready")) {
      *c = cond;
    } else {
      copy.Conditions.push_back(cond);
    }
    changed.emplace_back(std::move(pod), std::move(copy));
  }
  for (auto& [pod, status] : changed) UpdateStatusInternal(*pod, std::move(status), false);
}

// Starts from the cached status, or the pod's own when none is cached, and forces the update so
// that a request is queued even if nothing changed.
void Manager::TerminatePod(const v1::Pod& pod) {
  base::WriterLock lock(mu_);
  auto it = statuses_.find(pod.ObjectMeta.UID);
  v1::PodStatus copy = it != statuses_.end() ? it->second.status : pod.Status;
  for (auto* list : {&copy.ContainerStatuses, &copy.InitContainerStatuses}) {
    for (auto& cs : *list) {
      // A container that has ended keeps how it ended (its exit code, reason
      // and times): only the others are marked terminated.
      if (cs.State.Terminated) continue;
      // Replaces the whole state, so a Running entry does not remain beside Terminated.
      cs.State = v1::ContainerState{.Terminated = v1::ContainerStateTerminated{}};
    }
  }
  UpdateStatusInternal(pod, std::move(copy), true);
}

// Only the presence of a key counts, not its value: {"1", false} keeps pod 1. Written versions are
// left for the next batch to clear.
void Manager::RemoveOrphanedStatuses(const std::map<std::string, bool>& pod_uids) {
  base::WriterLock lock(mu_);
  for (auto it = statuses_.begin(); it != statuses_.end();) {
    if (!pod_uids.contains(it->first)) {
      UNICORV_V(5)("Removing {} from status map.", Quote(it->first));
      it = statuses_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes `mu_` for writing, so callers must not hold it.
void Manager::DeletePodStatus(const std::string& uid) {
  base::WriterLock lock(mu_);
  statuses_.erase(uid);
}

bool Manager::CanBeDeleted(const v1::Pod& pod, const v1::PodStatus& status) const {
  if (!pod.ObjectMeta.DeletionTimestamp || pod::IsMirrorPod(pod)) return false;
  // Without a reclaim check the answer is false, and the manager deletes no pod.
  return reclaimed_ && reclaimed_(pod, status);
}

// `uid` is the one the API server knows, for a static pod that of its mirror. With version 3
// written, version 4 needs a write; at 4 and 4 only a pod ready for deletion does, which is how an
// unfinished delete is tried again.
bool Manager::NeedsUpdate(const std::string& uid, const VersionedPodStatus& status) const {
  auto it = api_status_versions_.find(uid);
  if (it == api_status_versions_.end() || it->second < status.version) return true;
  pod::PodPtr pod = pods_->GetPodByUID(uid);
  if (!pod) return false;
  return CanBeDeleted(*pod, status.status);
}

// Takes the pod's own UID, unlike NeedsUpdate, and finds the mirror pod itself.
bool Manager::NeedsReconcile(const std::string& uid, const v1::PodStatus& status) const {
  pod::PodPtr pod = pods_->GetPodByUID(uid);
  if (!pod) {
    UNICORV_V(4)("Pod {} has been deleted, no need to reconcile", Quote(uid));
    return false;
  }
  if (pod::IsStaticPod(*pod)) {
    pod::PodPtr mirror = pods_->GetMirrorPodByPod(*pod);
    if (!mirror) {
      UNICORV_V(4)("Static pod {} has no corresponding mirror pod, no need to reconcile", Quote(format::Pod(*pod)));
      return false;
    }
    pod = mirror;
  }
  // The cached side was normalized when stored, so the pod's recorded status must be too, or
  // fractions of a second alone would count as drift.
  v1::PodStatus normalized = NormalizeStatus(*pod, pod->Status);
  if (normalized == status) return false;
  UNICORV_V(3)("Pod status is inconsistent with cached status for pod {}, a reconciliation should be triggered:\n {}",
               Quote(format::Pod(*pod)), machinery::util::diff::ObjectDiff(normalized, status));
  return true;
}

void Manager::SyncBatch() {
  auto [pod_to_mirror, mirror_to_pod] = pods_->GetUIDTranslations();
  std::vector<Request> work;
  {
    base::ReaderLock lock(mu_);
    for (auto it = api_status_versions_.begin(); it != api_status_versions_.end();) {
      // Written versions are kept under API server UIDs, so a mirror pod's entry has no match in
      // `statuses_` and must be looked for among the mirrors as well.
      if (!statuses_.contains(it->first) && !mirror_to_pod.contains(it->first)) {
        it = api_status_versions_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [uid, st] : statuses_) {
      std::string sync_uid = uid;
      if (auto m = pod_to_mirror.find(uid); m != pod_to_mirror.end()) {
        // An empty mirror UID marks a static pod whose mirror pod does not exist yet, so there is
        // nothing to write to.
        if (m->second.empty()) {
          UNICORV_V(5)("Static pod {} ({}/{}) does not have a corresponding mirror pod; skipping", Quote(uid),
                       st.pod_name, st.pod_namespace);
          continue;
        }
        sync_uid = m->second;
      }
      if (NeedsUpdate(sync_uid, st)) {
        work.push_back({uid, st});
      } else if (NeedsReconcile(uid, st.status)) {
        // Drift leaves the version unchanged: with 4 written and 4 cached, SyncPod would call the
        // pod up to date and skip it. Forgetting the written version lets the write through.
        api_status_versions_.erase(sync_uid);
        work.push_back({uid, st});
      }
    }
  }
  // Works on copies after the lock is released, since SyncPod waits on the API server and may take
  // `mu_` for writing in DeletePodStatus.
  for (const auto& r : work) {
    UNICORV_V(5)("Status Manager: syncPod in syncbatch. pod UID: {}", Quote(r.uid));
    SyncPod(r.uid, r.status);
  }
}

// Writes one status. A failed read or write returns before the version is recorded, so a later
// batch tries again while the status is still cached.
void Manager::SyncPod(const std::string& uid, const VersionedPodStatus& status) {
  // A static pod's status goes to its mirror pod, whose UID is the one the
  // API server knows.
  std::string api_uid = uid;
  auto [pod_to_mirror, mirror_to_pod] = pods_->GetUIDTranslations();
  if (auto m = pod_to_mirror.find(uid); m != pod_to_mirror.end() && !m->second.empty()) api_uid = m->second;
  // A queued request can be older than what a batch has written since: version 2 after 3 is
  // dropped here.
  if (!NeedsUpdate(api_uid, status)) {
    UNICORV_V(1)("Status for pod {} is up-to-date; skipping", Quote(uid));
    return;
  }
  auto pods = client_->CoreV1()->Pods(status.pod_namespace);
  auto [pod, err] = pods.Get(status.pod_name, {});
  if (machinery::api::errors::IsNotFound(err)) {
    UNICORV_V(3)("Pod {} ({}) does not exist on the server", Quote(status.pod_name), uid);
    return;
  }
  if (err) {
    base::LogWarning("Failed to get status for pod {}: {}",
                     Quote(format::PodDesc(status.pod_name, status.pod_namespace, uid)), err.Text());
    return;
  }
  // The server's UID is translated back before comparing, so a mirror pod matches its static pod.
  // If the server holds UID 9 under the name of pod 1, the pod was replaced and the cached status
  // is dropped.
  std::string translated = pods_->TranslatePodUID(pod.ObjectMeta.UID);
  if (!translated.empty() && translated != uid) {
    UNICORV_V(2)("Pod {} was deleted and then recreated, skipping status update; old UID {}, new UID {}",
                 Quote(format::Pod(pod)), Quote(uid), Quote(translated));
    DeletePodStatus(uid);
    return;
  }
  // Only the status is replaced; the rest of the object goes back as the server gave it. Failed
  // annotations are logged and do not hold up the write.
  pod.Status = status.status;
  if (auto st = api::v1::SetInitContainersStatusesAnnotations(&pod); !st.ok()) base::LogError("{}", st.message());
  auto [updated, uerr] = pods.UpdateStatus(pod);
  if (uerr) {
    base::LogWarning("Failed to update status for pod {}: {}", Quote(format::Pod(pod)), uerr.Text());
    return;
  }
  UNICORV_V(3)("Status for pod {} updated successfully: ({}, {})", Quote(format::Pod(updated)), status.version,
               StatusText(status.status));
  // Recorded under the UID the server returned, the same key NeedsUpdate is asked with.
  api_status_versions_[updated.ObjectMeta.UID] = status.version;
  // Checked after the write, so the final status reaches the server before the pod is deleted.
  if (CanBeDeleted(updated, status.status)) {
    machinery::apis::meta::v1::DeleteOptions opts;
    opts.GracePeriodSeconds = 0;
    // The name may pass to a new pod between the write and the delete; the precondition limits the
    // delete to the pod just written.
    opts.Preconditions = machinery::apis::meta::v1::Preconditions{.UID = updated.ObjectMeta.UID};
    if (auto derr = pods.Delete(updated.ObjectMeta.Name, &opts)) {
      base::LogWarning("Failed to delete status for pod {}: {}", Quote(format::Pod(updated)), derr.Text());
      return;
    }
    UNICORV_V(3)("Pod {} fully terminated and removed from hoard", Quote(format::Pod(updated)));
    DeletePodStatus(uid);
  }
}

}  // namespace unicorv::pkg::corvlet::status
