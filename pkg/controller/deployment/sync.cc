// The replica set bookkeeping shared by every path of a deployment sync.
#include <fmt/format.h>

#include "base/saturating.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/deployment/deployment_controller.h"
#include "pkg/util/labels/labels.h"

namespace unicorv::pkg::controller::deployment {

namespace {

namespace record = ::unicorv::client::tools::record;
namespace apierrors = ::unicorv::machinery::api::errors;

int32_t Replicas(const ReplicaSet& rs) { return rs.Spec.Replicas.value_or(1); }

machinery::runtime::Object AsObject(const Deployment& d) {
  Deployment copy = d;
  copy.TypeMeta.APIVersion = "extensions/v1beta1";
  copy.TypeMeta.Kind = "Deployment";
  return machinery::runtime::Object::From(std::move(copy));
}

}  // namespace

// Status changes made here go through this one call. A failed write leaves *d with the local
// changes, so d may then differ from the server.
Error DeploymentController::WriteStatus(Deployment* d) {
  auto [written, err] = api_->UpdateDeploymentStatus(*d);
  // Later writes of this sync go on from what the server stored, so they
  // carry its resource version.
  if (!err) *d = std::move(written);
  return err;
}

// Adds the template hash label to an older replica set in three stages: the set's pod template,
// then its existing pods, then its own labels and selector. The order matters. Pods created
// meanwhile must already carry the label, and a selector narrowed too early would no longer match
// the set's unlabelled pods. A null set without an error means that a stage is still waiting; a
// non-null set is finished.
std::pair<RSRef, Error> DeploymentController::AddHashKeyToRSAndPods(const RSRef& rs, const Deployment& d) {
  const std::string key = util::kPodTemplateHashLabel;
  if (rs->Spec.Selector) {
    auto it = rs->Spec.Selector->MatchLabels.find(key);
    // A non-empty hash in the selector proves that the last stage was done, because the selector
    // is written last.
    if (it != rs->Spec.Selector->MatchLabels.end() && !it->second.empty()) return {rs, {}};
  }
  const std::string& ns = rs->ObjectMeta.Namespace;
  const std::string& name = rs->ObjectMeta.Name;
  const std::string hash = util::GetReplicaSetHash(*rs, d.Status.CollisionCount);
  // Each later stage needs the replica set controller to have seen the
  // earlier one; until then the deployment comes back in a second.
  auto later = [&]() -> std::pair<RSRef, Error> {
    queue_->AddAfter(d.ObjectMeta.Namespace + "/" + d.ObjectMeta.Name, std::chrono::seconds(1));
    return {nullptr, {}};
  };
  // Sets are shared as const pointers, so edits are made on a copy and the shared object stays as
  // it was.
  ReplicaSet cur = *rs;
  auto tmpl = cur.Spec.Template.ObjectMeta.Labels.find(key);
  if (tmpl == cur.Spec.Template.ObjectMeta.Labels.end() || tmpl->second != hash) {
    cur.Spec.Template.ObjectMeta.Labels[key] = hash;
    auto [updated, err] = api_->UpdateReplicaSet(cur);
    if (err) {
      return {nullptr, Error(base::Status(base::Code::kUnknown,
                                          fmt::format("error updating replica set {}/{} pod template label with "
                                                      "template hash: {}", ns, name, err.Text())))};
    }
    return later();
  }
  // Until the observed generation catches up, the replica set controller may still create pods
  // from the old template. Listing pods now could miss those.
  if (cur.Status.ObservedGeneration < cur.ObjectMeta.Generation) return later();
  UNICORV_V(4)("Observed the update of replica set {}/{}'s pod template with hash {}.", ns, name, hash);
  auto [pods, perr] = pod_lister_.Pods(ns).List(machinery::labels::Selector::Everything());
  if (perr) return {nullptr, perr};
  bool patched = false;
  for (const auto& p : pods) {
    const auto* ref = GetControllerOf(p->ObjectMeta);
    // Ownership is decided by the controller reference's UID, not by labels, so pods of another
    // set in the namespace are left alone. Inactive pods are skipped as well.
    if (!ref || ref->UID != rs->ObjectMeta.UID || !IsPodActive(*p)) continue;
    auto have = p->ObjectMeta.Labels.find(key);
    if (have != p->ObjectMeta.Labels.end() && have->second == hash) continue;
    // The doubled braces are how fmt writes literal ones. The patch names one label only, so the
    // pod's other fields and labels are not sent.
    std::string patch = fmt::format(R"({{"metadata":{{"labels":{{"{}":"{}"}}}}}})", key, hash);
    if (Error e = api_->PatchPod(p->ObjectMeta.Namespace, p->ObjectMeta.Name, patch)) {
      return {nullptr, Error(base::Status(base::Code::kUnknown,
                                          fmt::format("error in adding template hash label {} to pod {}: {}",
                                                      hash, base::strings::Quote(p->ObjectMeta.Name), e.Text())))};
    }
    UNICORV_V(4)("Labeled pod {}/{} of ReplicaSet {}/{} with hash {}.", p->ObjectMeta.Namespace, p->ObjectMeta.Name,
                 ns, name, hash);
    patched = true;
  }
  // Labelling a pod in this pass is reason enough to wait, as the set's status can't reflect it
  // yet. With 3 replicas and FullyLabeledReplicas at 2, the selector also has to wait.
  if (patched || cur.Status.FullyLabeledReplicas < Replicas(cur)) return later();
  cur.ObjectMeta.Labels[key] = hash;
  if (!cur.Spec.Selector) cur.Spec.Selector.emplace();
  cur.Spec.Selector->MatchLabels[key] = hash;
  auto [updated, err] = api_->UpdateReplicaSet(cur);
  if (err) {
    return {nullptr, Error(base::Status(base::Code::kUnknown,
                                        fmt::format("error updating ReplicaSet {}/{} label and selector with template "
                                                    "hash: {}", ns, name, err.Text())))};
  }
  return {std::make_shared<const ReplicaSet>(std::move(updated)), {}};
}

// There are three outcomes: an error, no value and no error while any set still waits, or the full
// list in the input's order. The caller gets no partial list, since a set without the hash in its
// selector is not ready for use. An error stops the loop at once.
std::pair<std::optional<std::vector<RSRef>>, Error> DeploymentController::AddHashKeys(
    const Deployment& d, const std::vector<RSRef>& sets) {
  std::vector<RSRef> out;
  bool waiting = false;
  for (const auto& rs : sets) {
    auto [labelled, err] = AddHashKeyToRSAndPods(rs, d);
    if (err) {
      return {std::nullopt, Error(base::Status(base::Code::kUnknown,
                                               "error labeling replica sets and pods with pod-template-hash: " +
                                                   err.Text()))};
    }
    // Every set takes its next stage in this sync, however many wait.
    if (!labelled) waiting = true;
    out.push_back(std::move(labelled));
  }
  if (waiting) return {std::nullopt, {}};
  return {std::move(out), {}};
}

// Splits the sets into old ones and the new one, and brings revisions up to date on the way. Even
// with create false this can write to the API, and it can replace *d with the server's copy, so
// callers should read d afterwards. new_rs stays null if no set matches and create is false.
std::pair<DeploymentController::RolloutSets, Error> DeploymentController::GetAllReplicaSetsAndSyncRevision(
    Deployment* d, const std::vector<RSRef>& sets, bool create) {
  RolloutSets out;
  // The helpers take a mutable list, so a copy keeps the caller's order intact.
  std::vector<RSRef> sorted = sets;
  out.old = util::FindOldReplicaSets(*d, &sorted).second;
  auto [new_rs, err] = GetNewReplicaSet(d, sorted, out.old, create);
  if (err) return {RolloutSets{}, err};
  out.new_rs = new_rs;
  return {std::move(out), {}};
}

// Finds the replica set for the deployment's current template, or creates it if create is true.
// Its revision is one above the highest among the old sets. An existing set that matches again
// after a rollback is thus handed a new number: with old sets at 3 and 4, it gets "5". A null set
// without an error means that there is none and none was asked for.
std::pair<RSRef, Error> DeploymentController::GetNewReplicaSet(Deployment* d, std::vector<RSRef> sets,
                                                               const std::vector<RSRef>& old, bool create) {
  RSRef existing = util::FindNewReplicaSet(*d, &sets);
  // Revisions come from annotations anyone who may edit a replica set can
  // set: past the last number there is the next one stays the last.
  const int64_t last_revision = util::MaxRevision(old);
  std::string next_revision = std::to_string(base::NextOrLast(last_revision));
  if (existing) {
    ReplicaSet copy = *existing;
    bool annotations_changed = util::SetNewReplicaSetAnnotations(*d, &copy, next_revision, true);
    // A set that needs a change is written and returned straight away. The deployment's own
    // revision annotation and condition are handled below, in a pass that finds the set already up
    // to date.
    if (annotations_changed || copy.Spec.MinReadySeconds != d->Spec.MinReadySeconds) {
      copy.Spec.MinReadySeconds = d->Spec.MinReadySeconds;
      auto [updated, err] = api_->UpdateReplicaSet(copy);
      if (err) return {nullptr, err};
      return {std::make_shared<const ReplicaSet>(std::move(updated)), {}};
    }
    bool changed = false;
    auto rev = copy.ObjectMeta.Annotations[util::kRevisionAnnotation];
    if (d->ObjectMeta.Annotations[util::kRevisionAnnotation] != rev) {
      d->ObjectMeta.Annotations[util::kRevisionAnnotation] = rev;
      changed = true;
    }
    // A deployment with a progress deadline needs a Progressing condition to measure from, so one
    // is added when a set is found and the condition is missing.
    if (d->Spec.ProgressDeadlineSeconds && !util::GetDeploymentCondition(d->Status, util::kProgressing)) {
      util::SetDeploymentCondition(&d->Status, util::NewDeploymentCondition(
                                                   util::kProgressing, "True", util::kFoundNewRSReason,
                                                   fmt::format("Found new replica set {}",
                                                               base::strings::Quote(copy.ObjectMeta.Name)),
                                                   Now()));
      changed = true;
    }
    if (changed) {
      if (Error e = WriteStatus(d)) return {nullptr, e};
    }
    return {std::make_shared<const ReplicaSet>(std::move(copy)), {}};
  }
  if (!create) return {nullptr, {}};

  v1::PodTemplateSpec tmpl = d->Spec.Template;
  // The hash is taken from the template before the hash label is added, so it does not depend on
  // itself. It also makes the name: deployment "web" with hash 123 gives "web-123". The same
  // template and collision count thus lead to the same name, which is how a repeated create is
  // noticed below.
  std::string hash = std::to_string(ComputeHash(tmpl, d->Status.CollisionCount));
  ReplicaSet rs;
  rs.ObjectMeta.Name = d->ObjectMeta.Name + "-" + hash;
  rs.ObjectMeta.Namespace = d->ObjectMeta.Namespace;
  rs.ObjectMeta.OwnerReferences = {
      {"extensions/v1beta1", "Deployment", d->ObjectMeta.Name, d->ObjectMeta.UID, true, true}};
  rs.Spec.Replicas = 0;
  rs.Spec.MinReadySeconds = d->Spec.MinReadySeconds;
  rs.Spec.Template = tmpl;
  // The hash goes into both the template's labels and the selector. With it in the selector alone,
  // the set would not match the pods it creates.
  rs.Spec.Template.ObjectMeta.Labels =
      pkg::util::labels::CloneAndAddLabel(tmpl.ObjectMeta.Labels, util::kPodTemplateHashLabel, hash);
  rs.Spec.Selector = pkg::util::labels::CloneSelectorAndAddLabel(d->Spec.Selector.value_or(metav1::LabelSelector{}),
                                                                 util::kPodTemplateHashLabel, hash);
  // The set joins the list with 0 replicas, so the size worked out next counts the old sets'
  // replicas and nothing yet for this one.
  std::vector<RSRef> all = old;
  all.push_back(std::make_shared<const ReplicaSet>(rs));
  auto count = util::NewRSNewReplicas(*d, all, rs);
  if (!count.ok()) return {nullptr, Error(count.status())};
  rs.Spec.Replicas = *count;
  util::SetNewReplicaSetAnnotations(*d, &rs, next_revision, false);

  auto [created, err] = api_->CreateReplicaSet(rs);
  bool already = false;
  RSRef result;
  // A taken name is either this same set, created earlier but not among the sets passed in, or a
  // set with another template and an equal hash. The templates tell the two apart. The lookup uses
  // the lister, so a set that it does not hold yet ends the call with the lister's error.
  if (apierrors::IsAlreadyExists(err)) {
    auto [cached, lerr] = rs_lister_.ReplicaSets(rs.ObjectMeta.Namespace).Get(rs.ObjectMeta.Name);
    if (lerr) return {nullptr, lerr};
    if (!util::EqualIgnoreHash(cached->Spec.Template, d->Spec.Template)) {
      int64_t before = d->Status.CollisionCount.value_or(0);
      // Raising the count changes the input of the hash, so a later sync arrives at another name.
      // The create error is still returned, because this call has no usable set.
      d->Status.CollisionCount = before + 1;
      // An Error tests true on failure, so the message is logged only if the new count was stored.
      if (!WriteStatus(d)) {
        UNICORV_V(2)("Found a hash collision for deployment {} - bumping collisionCount ({}->{}) to resolve it",
                     base::strings::Quote(d->ObjectMeta.Name), before, before + 1);
      }
      return {nullptr, err};
    }
    result = cached;
    already = true;
  } else if (err) {
    std::string msg = fmt::format("Failed to create new replica set {}: {}", base::strings::Quote(rs.ObjectMeta.Name),
                                  err.Text());
    if (d->Spec.ProgressDeadlineSeconds) {
      util::SetDeploymentCondition(
          &d->Status, util::NewDeploymentCondition(util::kProgressing, "False", util::kFailedRSCreateReason, msg, Now()));
      (void)WriteStatus(d);
    }
    recorder_->Event(AsObject(*d), record::kEventTypeWarning, util::kFailedRSCreateReason, msg);
    return {nullptr, err};
  } else {
    result = std::make_shared<const ReplicaSet>(std::move(created));
  }
  // A set found already existing was not scaled by this call, and a set created with 0 replicas
  // has started nothing, so neither gets an event.
  if (!already && Replicas(*result) > 0) {
    recorder_->Eventf(AsObject(*d), record::kEventTypeNormal, "ScalingReplicaSet", "Scaled up replica set {} to {}",
                      result->ObjectMeta.Name, Replicas(*result));
  }
  bool changed = false;
  // The annotation is also brought up to date for a set that already existed, which covers a
  // create whose follow-up write did not go through.
  if (d->ObjectMeta.Annotations[util::kRevisionAnnotation] != next_revision) {
    d->ObjectMeta.Annotations[util::kRevisionAnnotation] = next_revision;
    changed = true;
  }
  if (!already && d->Spec.ProgressDeadlineSeconds) {
    util::SetDeploymentCondition(
        &d->Status, util::NewDeploymentCondition(util::kProgressing, "True", util::kNewReplicaSetReason,
                                                 fmt::format("Created new replica set {}",
                                                             base::strings::Quote(result->ObjectMeta.Name)),
                                                 Now()));
    changed = true;
  }
  // The set is returned together with the write's error, so a non-null set does not by itself mean
  // success.
  if (changed) return {result, WriteStatus(d)};
  return {result, {}};
}

Error DeploymentController::SyncStatusOnly(Deployment* d, const std::vector<RSRef>& sets) {
  auto [rs, err] = GetAllReplicaSetsAndSyncRevision(d, sets, false);
  if (err) return err;
  return SyncDeploymentStatus(rs.All(), rs.new_rs, d);
}

// The sizes are changed first, but the status is computed from the sets as they were read before
// scaling. The new counts show up in a later sync.
Error DeploymentController::SyncScale(Deployment* d, const std::vector<RSRef>& sets) {
  auto [rs, err] = GetAllReplicaSetsAndSyncRevision(d, sets, false);
  if (err) return err;
  if (Error e = Scale(d, rs.new_rs, rs.old)) return e;
  return SyncDeploymentStatus(rs.All(), rs.new_rs, d);
}

// Keeps the Progressing condition in step with the paused flag, and only for deployments with a
// progress deadline. A timed-out condition is left alone, so pausing does not hide that the
// rollout failed. Nothing is written if the flag and the condition already agree.
Error DeploymentController::CheckPausedConditions(Deployment* d) {
  if (!d->Spec.ProgressDeadlineSeconds) return {};
  auto cond = util::GetDeploymentCondition(d->Status, util::kProgressing);
  if (cond && cond->Reason == util::kTimedOutReason) return {};
  bool paused_cond = cond && cond->Reason == util::kPausedReason;
  if (d->Spec.Paused && !paused_cond) {
    util::SetDeploymentCondition(&d->Status, util::NewDeploymentCondition(util::kProgressing, "Unknown",
                                                                          util::kPausedReason, "Deployment is paused",
                                                                          Now()));
  } else if (!d->Spec.Paused && paused_cond) {
    util::SetDeploymentCondition(&d->Status, util::NewDeploymentCondition(util::kProgressing, "Unknown",
                                                                          util::kResumedReason,
                                                                          "Deployment is resumed", Now()));
  } else {
    return {};
  }
  return WriteStatus(d);
}

// Three cases are tried in order. If FindActiveOrLatest names a single set, it takes the full
// size. If the new set is saturated, the old ones go to zero. Otherwise, in a rolling update, the
// difference is shared among the active sets in proportion. The order matters, as the proportional
// part is meant for a rollout still under way.
Error DeploymentController::Scale(Deployment* d, const RSRef& new_rs, std::vector<RSRef> old) {
  int32_t want = util::DesiredReplicas(*d);
  if (RSRef only = util::FindActiveOrLatest(new_rs, old)) {
    if (Replicas(*only) == want) return {};
    return std::get<2>(ScaleReplicaSetAndRecordEvent(only, want, *d));
  }
  SortReplicaSets(&old, [](const ReplicaSet& a, const ReplicaSet& b) { return ReplicaSetsByCreationTimestampLess(b, a); });
  if (util::IsSaturated(*d, new_rs.get())) {
    for (const auto& rs : FilterActiveReplicaSets(old)) {
      if (Error e = std::get<2>(ScaleReplicaSetAndRecordEvent(rs, 0, *d))) return e;
    }
    return {};
  }
  if (!util::IsRollingUpdate(*d)) return {};
  std::vector<RSRef> active = FilterActiveReplicaSets(old);
  // The filter runs again with the new set added, so a new set at zero replicas takes no share.
  if (new_rs) active = FilterActiveReplicaSets([&] {
    auto v = active;
    v.push_back(new_rs);
    return v;
  }());
  int32_t total = util::GetReplicaCountForReplicaSets(active);
  // The sum is made in 64 bits, because a large count plus its surge could overflow 32 bits, and
  // is then clamped. A wanted count of 0 allows no surge, or the deployment could never be scaled
  // to zero.
  int32_t allowed = want <= 0 ? 0 : util::ClampedCount(int64_t{want} + util::MaxSurge(*d));
  // Example: 20 wanted with a surge of 2 allows 22. Active sets of 8 and 3 make 11, so to_add is
  // 11. Below zero it is the number of replicas to remove.
  int32_t to_add = allowed - total;
  std::string word;
  if (to_add > 0) {
    SortReplicaSets(&active, ReplicaSetsBySizeNewerLess);
    word = "up";
  } else if (to_add < 0) {
    SortReplicaSets(&active, ReplicaSetsBySizeOlderLess);
    word = "down";
  }
  std::map<std::string, int32_t> targets;
  int32_t added = 0;
  // All targets are worked out before the first write, since each share depends on what was handed
  // out before it.
  for (const auto& rs : active) {
    int32_t share = to_add != 0 ? util::GetProportion(rs.get(), *d, to_add, added) : 0;
    targets[rs->ObjectMeta.Name] = Replicas(*rs) + share;
    added += share;
  }
  for (size_t i = 0; i < active.size(); ++i) {
    int32_t target = targets[active[i]->ObjectMeta.Name];
    // Rounding can leave the shares short of to_add, and the first set in the sorted order takes
    // the rest. If the shares of 11 add up to 10, it gets 1 more. The result is held at 0 or
    // above.
    if (i == 0 && to_add != 0) target = std::max(0, target + to_add - added);
    // With to_add at 0, word is empty, but then no size changes and no event uses it. The call is
    // still needed, as it refreshes the annotations that IsScalingEvent compares.
    if (Error e = std::get<2>(ScaleReplicaSet(active[i], target, *d, word))) return e;
  }
  return {};
}

// A set already at the wanted size returns before any annotation is looked at. Scale calls
// ScaleReplicaSet directly when the annotations have to be refreshed too.
std::tuple<bool, RSRef, Error> DeploymentController::ScaleReplicaSetAndRecordEvent(const RSRef& rs, int32_t size,
                                                                                   const Deployment& d) {
  if (Replicas(*rs) == size) return {false, rs, {}};
  return ScaleReplicaSet(rs, size, d, Replicas(*rs) < size ? "up" : "down");
}

// The first result is true only for a size change. A write that changed annotations alone gives
// false, yet still returns the server's new copy. On failure the set passed in comes back
// unchanged.
std::tuple<bool, RSRef, Error> DeploymentController::ScaleReplicaSet(const RSRef& rs, int32_t size,
                                                                     const Deployment& d, const std::string& word) {
  ReplicaSet copy = *rs;
  bool size_changed = Replicas(copy) != size;
  // The size and the annotations go out in one update, so a reader does not see a new size beside
  // an old desired count.
  bool annotations_changed =
      util::SetReplicasAnnotations(&copy, util::DesiredReplicas(d), util::MaxTotalReplicas(d));
  if (!size_changed && !annotations_changed) return {false, rs, {}};
  copy.Spec.Replicas = size;
  auto [updated, err] = api_->UpdateReplicaSet(copy);
  if (err) return {false, rs, err};
  if (size_changed) {
    recorder_->Eventf(AsObject(d), record::kEventTypeNormal, "ScalingReplicaSet", "Scaled {} replica set {} to {}",
                      word, updated.ObjectMeta.Name, size);
  }
  return {size_changed, std::make_shared<const ReplicaSet>(std::move(updated)), {}};
}

// Deletes the oldest sets beyond the history limit. With 5 candidates and a limit of 2, the 3
// oldest are looked at. Errors are collected, so one failed delete does not stop the others.
Error DeploymentController::CleanupDeployment(const std::vector<RSRef>& old, const Deployment& d) {
  // A negative limit (which the API refuses) keeps everything: read as 0 it
  // would remove the whole history.
  if (!d.Spec.RevisionHistoryLimit || *d.Spec.RevisionHistoryLimit < 0) return {};
  int32_t limit = *d.Spec.RevisionHistoryLimit;
  auto candidates = FilterReplicaSets(old, [](const ReplicaSet& rs) { return !rs.ObjectMeta.DeletionTimestamp; });
  int diff = static_cast<int>(candidates.size()) - limit;
  if (diff <= 0) return {};
  SortReplicaSets(&candidates, ReplicaSetsByCreationTimestampLess);
  UNICORV_V(4)("Looking to cleanup old replica sets for deployment {}", base::strings::Quote(d.ObjectMeta.Name));
  std::vector<Error> errs;
  for (int i = 0; i < diff; ++i) {
    const auto& rs = candidates[i];
    // A set goes only if it wants no pods, reports none, and its status reflects the latest spec.
    // A skipped set is not made up for by a newer one, so more sets than the limit can remain.
    if (rs->Status.Replicas != 0 || Replicas(*rs) != 0 || rs->ObjectMeta.Generation > rs->Status.ObservedGeneration ||
        rs->ObjectMeta.DeletionTimestamp) {
      continue;
    }
    UNICORV_V(4)("Trying to cleanup replica set {} for deployment {}", base::strings::Quote(rs->ObjectMeta.Name),
                 base::strings::Quote(d.ObjectMeta.Name));
    Error e = api_->DeleteReplicaSet(rs->ObjectMeta.Namespace, rs->ObjectMeta.Name);
    // A set that is already gone is the result wanted here, so NotFound does not count as a
    // failure.
    if (e && !apierrors::IsNotFound(e)) {
      UNICORV_V(2)("Failed deleting old replica set {} for deployment {}: {}", rs->ObjectMeta.Name, d.ObjectMeta.Name,
                   e.Text());
      errs.push_back(e);
    }
  }
  return machinery::util::errors::NewAggregate(errs);
}

// Builds a fresh status without writing it. The existing conditions and the collision count are
// carried over: losing the count would bring back the hash that collided before.
extensions::DeploymentStatus DeploymentController::CalculateStatus(const std::vector<RSRef>& all, const RSRef& new_rs,
                                                                   const Deployment& d) {
  extensions::DeploymentStatus s;
  s.ObservedGeneration = d.ObjectMeta.Generation;
  s.Replicas = util::GetActualReplicaCountForReplicaSets(all);
  s.UpdatedReplicas = new_rs ? new_rs->Status.Replicas : 0;
  s.ReadyReplicas = util::GetReadyReplicaCountForReplicaSets(all);
  s.AvailableReplicas = util::GetAvailableReplicaCountForReplicaSets(all);
  // The wanted size of the sets can be below the available count while they shrink. With 3 wanted
  // and 5 still available the difference is -2, shown as 0.
  s.UnavailableReplicas = std::max(0, util::GetReplicaCountForReplicaSets(all) - s.AvailableReplicas);
  s.CollisionCount = d.Status.CollisionCount;
  s.Conditions = d.Status.Conditions;
  // With 10 wanted and 3 allowed unavailable, 7 available pods are enough and 6 are not.
  if (s.AvailableReplicas >= util::DesiredReplicas(d) - util::MaxUnavailable(d)) {
    util::SetDeploymentCondition(&s, util::NewDeploymentCondition(util::kAvailable, "True",
                                                                  util::kMinimumReplicasAvailable,
                                                                  "Deployment has minimum availability.", Now()));
  } else {
    util::SetDeploymentCondition(&s, util::NewDeploymentCondition(util::kAvailable, "False",
                                                                  util::kMinimumReplicasUnavailable,
                                                                  "Deployment does not have minimum availability.",
                                                                  Now()));
  }
  return s;
}

Error DeploymentController::SyncDeploymentStatus(const std::vector<RSRef>& all, const RSRef& new_rs, Deployment* d) {
  auto s = CalculateStatus(all, new_rs, *d);
  // An unchanged status is not written, which saves an API call and a new resource version.
  if (s == d->Status) return {};
  d->Status = std::move(s);
  return WriteStatus(d);
}

// Recognises a change of the deployment's size by the desired count that ScaleReplicaSet stored on
// each active set. If a set says 5 and the deployment now wants 8, this is a scaling event. Sets
// without the annotation say nothing and are passed over.
std::pair<bool, Error> DeploymentController::IsScalingEvent(Deployment* d, const std::vector<RSRef>& sets) {
  auto [rs, err] = GetAllReplicaSetsAndSyncRevision(d, sets, false);
  if (err) return {false, err};
  for (const auto& r : FilterActiveReplicaSets(rs.All())) {
    auto desired = util::GetDesiredReplicasAnnotation(*r);
    if (desired && *desired != util::DesiredReplicas(*d)) return {true, {}};
  }
  return {false, {}};
}

// Computes the status for a rollout and, with a progress deadline set, judges its progress in a
// fixed order: complete, progressing, timed out. Progress is tested before the timeout, so a
// rollout that has just moved on is not marked as failed. If none applies, the Progressing
// condition stays as it is.
Error DeploymentController::SyncRolloutStatus(const std::vector<RSRef>& all, const RSRef& new_rs, Deployment* d) {
  auto s = CalculateStatus(all, new_rs, *d);
  if (!d->Spec.ProgressDeadlineSeconds) util::RemoveDeploymentCondition(&s, util::kProgressing);
  auto cur = util::GetDeploymentCondition(d->Status, util::kProgressing);
  // Once a rollout has been marked complete and no old replicas remain, its progress is not judged
  // again. Pods that later become unavailable thus do not start the deadline anew.
  bool already_complete = s.Replicas == s.UpdatedReplicas && cur && cur->Reason == util::kNewRSAvailableReason;
  // Without a new replica set (a Recreate rollout before it makes one) the
  // messages name the deployment.
  const std::string subject = new_rs ? fmt::format("ReplicaSet {}", base::strings::Quote(new_rs->ObjectMeta.Name))
                                     : fmt::format("Deployment {}", base::strings::Quote(d->ObjectMeta.Name));
  if (d->Spec.ProgressDeadlineSeconds && !already_complete) {
    if (util::RolloutComplete(*d, s)) {
      util::SetDeploymentCondition(
          &s, util::NewDeploymentCondition(util::kProgressing, "True", util::kNewRSAvailableReason,
                                           subject + " has successfully progressed.",
                                           Now()));
    } else if (util::RolloutProgressing(*d, s)) {
      auto c = util::NewDeploymentCondition(util::kProgressing, "True", util::kReplicaSetUpdatedReason,
                                            subject + " is progressing.", Now());
      if (cur) {
        // Each observed progress moves the update time, also under the
        // same reason.
        if (cur->Status == "True") c.LastTransitionTime = cur->LastTransitionTime;
        util::RemoveDeploymentCondition(&s, util::kProgressing);
      }
      util::SetDeploymentCondition(&s, std::move(c));
    } else if (util::DeploymentTimedOut(*d, s, clock_->Now())) {
      util::SetDeploymentCondition(
          &s, util::NewDeploymentCondition(util::kProgressing, "False", util::kTimedOutReason,
                                           subject + " has timed out progressing.",
                                           Now()));
    }
  }
  // The failure condition is rebuilt in each sync. It goes away once no set reports one, and if
  // several do, the first is shown.
  auto failures = GetReplicaFailures(all, new_rs);
  if (!failures.empty()) {
    util::SetDeploymentCondition(&s, failures.front());
  } else {
    util::RemoveDeploymentCondition(&s, util::kReplicaFailure);
  }
  if (s == d->Status) {
    // With no change there is nothing to write, and a rollout that stands still may cause no
    // further events. The key is queued again so that the deadline is still checked.
    RequeueStuckDeployment(*d, s);
    return {};
  }
  d->Status = std::move(s);
  return WriteStatus(d);
}

std::vector<extensions::DeploymentCondition> DeploymentController::GetReplicaFailures(const std::vector<RSRef>& all,
                                                                                   const RSRef& new_rs) {
  // Replica failures of the new set hide those of the old ones.
  std::vector<extensions::DeploymentCondition> failures;
  auto promote = [&](const ReplicaSet& rs) {
    for (const auto& c : rs.Status.Conditions) {
      if (c.Type != util::kReplicaFailure) continue;
      // Both time fields of the new entry take the replica set condition's transition time.
      failures.push_back({c.Type, c.Status, c.LastTransitionTime, c.LastTransitionTime, c.Reason, c.Message});
    }
  };
  if (new_rs) promote(*new_rs);
  if (failures.empty()) {
    for (const auto& rs : all) {
      if (rs) promote(*rs);
    }
  }
  return failures;
}

// Queues the next look at a rollout that may run into its deadline. Without a deadline or a
// Progressing condition, or once the rollout is complete or timed out, there is nothing to wait
// for.
void DeploymentController::RequeueStuckDeployment(const Deployment& d, const extensions::DeploymentStatus& s) {
  auto cur = util::GetDeploymentCondition(d.Status, util::kProgressing);
  if (!d.Spec.ProgressDeadlineSeconds || !cur) return;
  if (util::RolloutComplete(d, s) || cur->Reason == util::kTimedOutReason) return;
  auto last = base::clock::Time(std::chrono::seconds(cur->LastUpdateTime.UnixSeconds()) +
                                std::chrono::nanoseconds(cur->LastUpdateTime.Nanos()));
  // The deadline runs from the last update of the condition. With 600 seconds allowed and the last
  // progress 200 seconds ago, 400 remain.
  auto after = last + std::chrono::seconds(*d.Spec.ProgressDeadlineSeconds) - clock_->Now();
  std::string key = d.ObjectMeta.Namespace + "/" + d.ObjectMeta.Name;
  // Less than a second left, or a deadline already past, goes back through the rate limiter, so
  // repeated checks do not spin.
  if (after < std::chrono::seconds(1)) {
    UNICORV_V(4)("Queueing up deployment {} for a progress check now", base::strings::Quote(d.ObjectMeta.Name));
    queue_->AddRateLimited(key);
    return;
  }
  UNICORV_V(4)("Queueing up deployment {} for a progress check after {}s", base::strings::Quote(d.ObjectMeta.Name),
               std::chrono::duration_cast<std::chrono::seconds>(after).count());
  // The extra second makes the check fall after the deadline rather than right on it: 400 seconds
  // left become a wait of 401.
  queue_->AddAfter(key, after + std::chrono::seconds(1));
}

}  // namespace unicorv::pkg::controller::deployment
