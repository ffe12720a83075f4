// The template history of a daemon set (one controller revision per distinct
// template, named and labelled by the template hash) and the rolling update.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/saturating.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/value.h"
#include "machinery/util/intstr/intstr.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/controller/daemon/daemon_controller.h"
#include "pkg/controller/daemon/util/daemonset_util.h"

namespace unicorv::pkg::controller::daemon {

namespace {

Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// A missing label gives an empty string, the same as an empty label, so callers that need a real
// hash must test for it.
std::string HashLabel(const metav1::ObjectMeta& m) {
  auto it = m.Labels.find(util::kRevisionHashKey);
  return it == m.Labels.end() ? std::string() : it->second;
}

// An empty list gives 0, so a daemon set with no old revisions is numbered from there.
int64_t MaxRevision(const std::vector<RevisionRef>& revisions) {
  int64_t max = 0;
  for (const auto& r : revisions) max = std::max(max, r->Revision);
  return max;
}

}  // namespace

// Serializes the whole daemon set, then keeps only the pod template, giving
// {"spec":{"template":{...,"$patch":"replace"}}}. Since nothing else enters the patch, a change to
// MinReadySeconds, for example, makes no new revision.
base::Result<std::string> GetPatch(const extensions::DaemonSet& ds) {
  auto json = machinery::reflect::ToJson(ds);
  if (!json.ok()) return json.status();
  machinery::reflect::Value doc;
  if (auto s = machinery::reflect::ParseJsonValue(*json, &doc); !s.ok()) return s;
  const auto* spec = doc.Find("spec");
  const auto* tmpl = spec ? spec->Find("template") : nullptr;
  if (tmpl == nullptr || !tmpl->is_map()) return base::Internal("daemon set has no pod template");
  machinery::reflect::Value t = *tmpl;
  // In a strategic merge patch this directive swaps the whole template. Without it, applying an
  // old revision would merge the two and keep fields that the old template never had.
  t.as_map()["$patch"] = "replace";
  machinery::reflect::ValueMap inner{{"template", std::move(t)}};
  machinery::reflect::ValueMap outer{{"spec", machinery::reflect::Value(std::move(inner))}};
  return machinery::reflect::ValueToJson(machinery::reflect::Value(std::move(outer)));
}

// Compares the serialized text byte for byte. A change in how GetPatch writes the template, even
// just in key order, would make stored revisions stop matching and count as old.
base::Result<bool> Match(const extensions::DaemonSet& ds, const apps::ControllerRevision& r) {
  auto patch = GetPatch(ds);
  if (!patch.ok()) return patch.status();
  return *patch == r.Data.Raw.data;
}

// Splits the owned revisions into those that match the present template and the rest, then makes
// sure exactly one current revision is returned: a new snapshot if none matched, or the survivor
// of the duplicates. An error at any step returns no revisions at all.
std::tuple<RevisionRef, std::vector<RevisionRef>, Error> DaemonSetsController::ConstructHistory(
    const extensions::DaemonSet& ds) {
  auto [owned, err] = ControlledHistories(ds);
  if (err) return {nullptr, {}, err};
  std::vector<RevisionRef> current, old;
  for (auto r : owned) {
    if (!r->ObjectMeta.Labels.count(util::kRevisionHashKey)) {
      // A revision from before hash labels: its name stands for its hash.
      auto copy = *r;
      copy.ObjectMeta.Labels[util::kRevisionHashKey] = copy.ObjectMeta.Name;
      auto [updated, uerr] = revisions_->Update(copy);
      if (uerr) return {nullptr, {}, uerr};
      // The object returned by the update replaces the listed one, so that later steps see the
      // label and any later write starts from the stored state.
      r = std::make_shared<const apps::ControllerRevision>(std::move(updated));
    }
    auto m = Match(ds, *r);
    if (!m.ok()) return {nullptr, {}, Error(m.status())};
    (*m ? current : old).push_back(r);
  }
  // Past the last revision number there is the next one stays the last.
  const int64_t last = MaxRevision(old);
  // The number is taken from the old revisions only. Say A, B and C have revisions 1, 2 and 3 and
  // the template goes back to A: the old ones are B and C, so A is renumbered from 1 to 4 and
  // becomes the newest again.
  int64_t number = base::NextOrLast(last);
  if (current.empty()) {
    auto [snap, serr] = Snapshot(ds, number);
    if (serr) return {nullptr, {}, serr};
    return {snap, old, {}};
  }
  auto [kept, derr] = DedupCurHistories(ds, current);
  if (derr) return {nullptr, {}, derr};
  // A current revision that is already ahead is not written again. With old revisions up to 3 and
  // the current one at 4, the number is 4 and no update is sent, so repeated syncs stay quiet.
  if (kept->Revision < number) {
    auto copy = *kept;
    copy.Revision = number;
    if (Error uerr = revisions_->Update(copy).second) return {nullptr, {}, uerr};
  }
  return {kept, old, {}};
}

std::pair<std::vector<RevisionRef>, Error> DaemonSetsController::ControlledHistories(const extensions::DaemonSet& ds) {
  auto selector = metav1::LabelSelectorAsSelector(ds.Spec.Selector ? &*ds.Spec.Selector : nullptr);
  if (!selector.ok()) return {{}, Error(selector.status())};
  // The list is not narrowed by the selector. The selector goes to the manager instead, so
  // claiming is decided over all revisions in the namespace.
  auto [all, err] =
      inf_.history_lister.ControllerRevisions(ds.ObjectMeta.Namespace).List(machinery::labels::Selector::Everything());
  if (err) return {{}, err};
  ControllerRevisionControllerRefManager manager(cr_control_.get(), {ds.ObjectMeta, ControllerKind()}, *selector,
                                                 CanAdopt(ds));
  return manager.ClaimControllerRevisions(all);
}

// Reduces revisions that hold the same template to one. The list must not be empty, as the first
// entry is read without a check.
std::pair<RevisionRef, Error> DaemonSetsController::DedupCurHistories(const extensions::DaemonSet& ds,
                                                                      const std::vector<RevisionRef>& current) {
  if (current.size() == 1) return {current.front(), {}};
  RevisionRef kept = current.front();
  for (const auto& r : current) {
    // The highest revision wins, and on a tie the later entry does: of 2, 5 and 5 the third is
    // kept.
    if (r->Revision >= kept->Revision) kept = r;
  }
  const std::string kept_hash = HashLabel(kept->ObjectMeta);
  for (const auto& r : current) {
    if (r->ObjectMeta.Name == kept->ObjectMeta.Name) continue;
    auto [pods, err] = GetDaemonPods(ds);
    if (err) return {nullptr, err};
    for (const auto& pod : pods) {
      if (HashLabel(pod->ObjectMeta) == kept_hash) continue;
      // The patch names a single label, so the pod's other labels and metadata are left as they
      // are.
      auto patch = machinery::reflect::ValueToJson(machinery::reflect::Value(machinery::reflect::ValueMap{
          {"metadata", machinery::reflect::Value(machinery::reflect::ValueMap{
                           {"labels", machinery::reflect::Value(machinery::reflect::ValueMap{
                                          {util::kRevisionHashKey, kept_hash}})}})}}));
      if (!patch.ok()) return {nullptr, Error(patch.status())};
      if (Error e = pod_control_->PatchPod(ds.ObjectMeta.Namespace, pod->ObjectMeta.Name, *patch)) return {nullptr, e};
    }
    // The delete comes after the relabelling. If a patch fails, the duplicate revision still
    // exists and the next sync finds it and tries again.
    if (Error e = revisions_->Delete(ds.ObjectMeta.Namespace, r->ObjectMeta.Name)) return {nullptr, e};
  }
  return {kept, {}};
}

// Stores the present template as a new revision, named by the daemon set's name and the template
// hash. The name is the guard against duplicates: if it is taken, the stored content decides
// whether this is the same template or a hash collision.
std::pair<RevisionRef, Error> DaemonSetsController::Snapshot(const extensions::DaemonSet& ds, int64_t number) {
  auto patch = GetPatch(ds);
  if (!patch.ok()) return {nullptr, Error(patch.status())};
  // The collision count is part of the hash input, so raising it gives the same template a
  // different name.
  const std::string hash = std::to_string(ComputeHash(ds.Spec.Template, ds.Status.CollisionCount));
  apps::ControllerRevision r;
  r.ObjectMeta.Name = ds.ObjectMeta.Name + "-" + hash;
  r.ObjectMeta.Namespace = ds.ObjectMeta.Namespace;
  r.ObjectMeta.Labels = ds.Spec.Template.ObjectMeta.Labels;
  r.ObjectMeta.Labels[util::kRevisionHashKey] = hash;
  r.ObjectMeta.Annotations = ds.ObjectMeta.Annotations;
  // The owner reference is written at creation, so the revision belongs to this daemon set from
  // the start and does not have to be adopted later.
  r.ObjectMeta.OwnerReferences = {
      {APIVersionOf(ControllerKind()), ControllerKind().Kind, ds.ObjectMeta.Name, ds.ObjectMeta.UID, true, true}};
  r.Data.Raw.data = *patch;
  r.Revision = number;
  auto [created, err] = revisions_->Create(ds.ObjectMeta.Namespace, r);
  if (!err) return {std::make_shared<const apps::ControllerRevision>(std::move(created)), {}};
  if (!machinery::api::errors::IsAlreadyExists(err)) return {nullptr, err};
  auto [found, gerr] = revisions_->Get(ds.ObjectMeta.Namespace, r.ObjectMeta.Name);
  if (gerr) return {nullptr, gerr};
  auto m = Match(ds, found);
  if (!m.ok()) return {nullptr, Error(m.status())};
  // The same template is already stored under this name, for instance because an earlier sync
  // created it and the lister has not caught up. It is used as it is, so a repeated create does no
  // harm.
  if (*m) return {std::make_shared<const apps::ControllerRevision>(std::move(found)), {}};
  // Another template holds the name: raise the collision count so the next
  // sync hashes to another name.
  auto [fresh, ferr] = api_->Get(ds.ObjectMeta.Namespace, ds.ObjectMeta.Name);
  if (ferr) return {nullptr, ferr};
  // An absent count is treated as 0, so the first collision stores 1 and the next one 2.
  fresh.Status.CollisionCount = fresh.Status.CollisionCount.value_or(0) + 1;
  if (Error uerr = api_->UpdateStatus(fresh).second) return {nullptr, uerr};
  UNICORV_V(2)("Found a hash collision for DaemonSet {} - bumping collisionCount to {} to resolve it",
               base::strings::Quote(ds.ObjectMeta.Name), *fresh.Status.CollisionCount);
  // The create error is returned even though the count was raised. This sync has no revision to
  // work with and must stop here.
  return {nullptr, err};
}

// Deletes the oldest old revisions beyond the history limit, passing over any whose hash is still
// on a pod. The list is taken by value because it is sorted here.
Error DaemonSetsController::CleanupHistory(const extensions::DaemonSet& ds, std::vector<RevisionRef> old) {
  auto [node_pods, err] = GetNodesToDaemonPods(ds);
  if (err) {
    return Errorf(fmt::format("couldn't get node to daemon pod mapping for daemon set {}: {}",
                              base::strings::Quote(ds.ObjectMeta.Name),
                              err.Text()));
  }
  // An absent limit is the default 10; a negative one counts as 0.
  int limit = std::max(0, ds.Spec.RevisionHistoryLimit.value_or(10));
  // Live revisions count towards the size but are never deleted. With revisions 1 to 5 and a limit
  // of 2, three must go; if 1 is live, then 2, 3 and 4 are deleted and 1 and 5 stay. If too many
  // are live, more than the limit remain.
  int to_delete = static_cast<int>(old.size()) - limit;
  if (to_delete <= 0) return {};
  std::set<std::string> live;
  for (const auto& [node, pods] : node_pods) {
    for (const auto& p : pods) {
      auto h = HashLabel(p->ObjectMeta);
      // A pod without a hash label protects no revision.
      if (!h.empty()) live.insert(h);
    }
  }
  std::sort(old.begin(), old.end(), [](const RevisionRef& a, const RevisionRef& b) { return a->Revision < b->Revision; });
  for (const auto& r : old) {
    if (to_delete <= 0) break;
    if (live.count(HashLabel(r->ObjectMeta))) continue;
    if (Error e = revisions_->Delete(ds.ObjectMeta.Namespace, r->ObjectMeta.Name)) return e;
    --to_delete;
  }
  return {};
}

// Returns the allowed and the actual number of unavailable nodes. Both are -1 on error, so the
// error must be tested before the numbers are used.
std::tuple<int, int, Error> DaemonSetsController::GetUnavailableNumbers(const extensions::DaemonSet& ds,
                                                                        const NodePods& node_pods) {
  UNICORV_V(4)("Getting unavailable numbers");
  auto [nodes, err] = inf_.node_lister.List(machinery::labels::Selector::Everything());
  if (err) {
    return {-1, -1,
            Errorf(fmt::format("couldn't get list of nodes during rolling update of daemon set {}/{}: {}",
                               ds.ObjectMeta.Namespace, ds.ObjectMeta.Name, err.Text()))};
  }
  int desired = 0, unavailable = 0;
  // The time is read once, so every pod's ready seconds are measured against the same moment.
  const auto now = Now();
  for (const auto& node : nodes) {
    // This runs the full placement simulation for every node, and it can also send FailedPlacement
    // events, so calling this method is not free of side effects.
    auto [p, perr] = NodeShouldRunDaemonPod(*node, ds);
    if (perr) return {-1, -1, perr};
    if (!p.wanted) continue;
    ++desired;
    auto it = node_pods.find(node->ObjectMeta.Name);
    // The count is per node, not per pod: one available pod, old or new, is enough, and a wanted
    // node with no pod at all counts as unavailable.
    bool any_available = false;
    if (it != node_pods.end()) {
      for (const auto& pod : it->second) {
        any_available = any_available || api::helper::IsPodAvailable(*pod, ds.Spec.MinReadySeconds, now);
      }
    }
    if (!any_available) ++unavailable;
  }
  machinery::util::intstr::IntOrString max_unavailable = machinery::util::intstr::IntOrString::FromInt(1);
  if (ds.Spec.UpdateStrategy.RollingUpdate && ds.Spec.UpdateStrategy.RollingUpdate->MaxUnavailable) {
    max_unavailable = *ds.Spec.UpdateStrategy.RollingUpdate->MaxUnavailable;
  }
  // A percentage is taken of the wanted nodes, so desired must be complete by now. It is rounded
  // up: 10% of 25 nodes allows 3.
  auto max = machinery::util::intstr::GetValueFromIntOrPercent(max_unavailable, desired, true);
  if (!max.ok()) return {-1, -1, Errorf("Invalid value for MaxUnavailable: " + max.status().message())};
  UNICORV_V(4)(" DaemonSet {}/{}, maxUnavailable: {}, numUnavailable: {}", ds.ObjectMeta.Namespace,
               ds.ObjectMeta.Name, *max, unavailable);
  return {static_cast<int>(*max), unavailable, {}};
}

std::pair<std::vector<PodRef>, std::vector<PodRef>> GetAllDaemonSetPods(const extensions::DaemonSet& ds,
                                                                        const NodePods& node_pods,
                                                                        const std::string& hash) {
  std::vector<PodRef> updated, old;
  for (const auto& [node, pods] : node_pods) {
    for (const auto& p : pods) {
      (util::IsPodUpdated(ds.Spec.TemplateGeneration, *p, hash) ? updated : old).push_back(p);
    }
  }
  return {std::move(updated), std::move(old)};
}

// Picks old pods to delete within the unavailability limit and passes their names to SyncNodes. It
// creates no replacements itself, so a rollout advances over repeated syncs as new pods become
// available.
Error DaemonSetsController::RollingUpdate(const extensions::DaemonSet& ds, const std::string& hash) {
  auto [node_pods, err] = GetNodesToDaemonPods(ds);
  if (err) {
    return Errorf(fmt::format("couldn't get node to daemon pod mapping for daemon set {}: {}",
                              base::strings::Quote(ds.ObjectMeta.Name),
                              err.Text()));
  }
  auto old_pods = GetAllDaemonSetPods(ds, node_pods, hash).second;
  auto [max, unavailable, uerr] = GetUnavailableNumbers(ds, node_pods);
  if (uerr) return Errorf("Couldn't get unavailable numbers: " + uerr.Text());
  auto [available, not_available] = util::SplitByAvailablePods(ds.Spec.MinReadySeconds, old_pods, Now());
  std::vector<std::string> to_delete;
  UNICORV_V(4)("Marking all unavailable old pods for deletion");
  // Old pods that are not available are marked without regard to the limit, since removing them
  // takes away no working pod. This also lets a rollout get past a broken template.
  for (const auto& p : not_available) {
    // A pod already being deleted needs no second request.
    if (p->ObjectMeta.DeletionTimestamp) continue;
    UNICORV_V(4)("Marking pod {}/{} for deletion", ds.ObjectMeta.Name, p->ObjectMeta.Name);
    to_delete.push_back(p->ObjectMeta.Name);
  }
  UNICORV_V(4)("Marking old pods for deletion");
  for (const auto& p : available) {
    // Each available pod marked below uses up one unit of the limit. With a maximum of 2 and 1
    // node already unavailable, one pod is marked, the count reaches 2 and the loop stops.
    if (unavailable >= max) {
      UNICORV_V(4)("Number of unavailable DaemonSet pods: {}, is equal to or exceeds allowed maximum: {}", unavailable,
                   max);
      break;
    }
    UNICORV_V(4)("Marking pod {}/{} for deletion", ds.ObjectMeta.Name, p->ObjectMeta.Name);
    to_delete.push_back(p->ObjectMeta.Name);
    ++unavailable;
  }
  return SyncNodes(ds, to_delete, {}, hash);
}

}  // namespace unicorv::pkg::controller::daemon
