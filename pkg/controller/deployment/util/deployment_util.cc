/*
 * Works out the numbers and choices behind a deployment rollout from the records passed in, and
 * edits the annotations, conditions or template of a record handed over for change.
 * ResolveFenceposts turns the strategy's limits into counts, MaxTotalReplicas adds the surge to
 * the desired count, and the scaling functions compare that total with the maximum annotated on a
 * replica set. Sums of counts are taken in 64 bits and brought back through ClampedCount, so they
 * stop at the 32-bit limit instead of wrapping. The search for the new replica set sorts the
 * caller's list, and the split into old sets depends on that order.
 */
#include "pkg/controller/deployment/util/deployment_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/intstr/intstr.h"
#include "pkg/util/labels/labels.h"

namespace unicorv::pkg::controller::deployment::util {

namespace {

// An absent annotation and an unreadable one both give nullopt, though the second is logged. The
// caller picks the fallback: IsSaturated answers false, ReplicaSetFraction uses the deployment's
// status count.
std::optional<int32_t> IntAnnotation(const ReplicaSet& rs, const char* key) {
  auto it = rs.ObjectMeta.Annotations.find(key);
  if (it == rs.ObjectMeta.Annotations.end()) return std::nullopt;
  auto v = base::strings::ParseDecimalInt(it->second);
  // The range is checked before the narrowing cast: 2147483648 is refused here, where the cast
  // would make it negative.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) {
    // The value is anyone's text: quoted, so it cannot break the line.
    UNICORV_V(2)("Cannot convert the value {} with annotation key {} for the replica set {}",
                 base::strings::Quote(it->second), base::strings::Quote(key), base::strings::Quote(rs.ObjectMeta.Name));
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

// Turns a parse failure into a logged nullopt, so one bad replica set cannot stop the maxima from
// being found over the rest.
std::optional<int64_t> RevisionOrSkip(const ReplicaSet& rs) {
  auto r = Revision(rs.ObjectMeta);
  if (!r.ok()) {
    UNICORV_V(4)("Error: {}. Couldn't parse revision for replica set {}, deployment controller will skip it when "
                 "reconciling revisions.",
                 r.status().message(), rs.ObjectMeta.Name);
    return std::nullopt;
  }
  return *r;
}

// An unset count means one replica, as in DesiredReplicas. Read as 0, such a set would get no
// share in GetProportion.
int32_t Replicas(const ReplicaSet& rs) { return rs.Spec.Replicas.value_or(1); }

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid.
const std::set<std::string>& SkippedAnnotations() {
  static const std::set<std::string> s{kLastAppliedConfigAnnotation, kRevisionAnnotation,
                                       kRevisionHistoryAnnotation,  kDesiredReplicasAnnotation,
                                       kMaxReplicasAnnotation,      kOverlapAnnotation};
  return s;
}

// The fields are filled by position. Update and transition time both start at `now`;
// SetDeploymentCondition puts the older transition time back if the status is unchanged.
extensions::DeploymentCondition NewDeploymentCondition(std::string type, std::string status, std::string reason,
                                                       std::string message, const metav1::Time& now) {
  return {std::move(type), std::move(status), now, now, std::move(reason), std::move(message)};
}

std::optional<extensions::DeploymentCondition> GetDeploymentCondition(const extensions::DeploymentStatus& s,
                                                                      const std::string& type) {
  for (const auto& c : s.Conditions) {
    if (c.Type == type) return c;
  }
  return std::nullopt;
}

void SetDeploymentCondition(extensions::DeploymentStatus* s, extensions::DeploymentCondition c) {
  auto cur = GetDeploymentCondition(*s, c.Type);
  // A new message or update time alone is dropped here. DeploymentTimedOut counts from the update
  // time, so repeating the same status and reason does not extend the deadline.
  if (cur && cur->Status == c.Status && cur->Reason == c.Reason) return;
  if (cur && cur->Status == c.Status) c.LastTransitionTime = cur->LastTransitionTime;
  // Without the removal the push would leave two entries of one type, and GetDeploymentCondition
  // would keep finding the older.
  RemoveDeploymentCondition(s, c.Type);
  s->Conditions.push_back(std::move(c));
}

void RemoveDeploymentCondition(extensions::DeploymentStatus* s, const std::string& type) {
  s->Conditions = FilterOutCondition(s->Conditions, type);
}

std::vector<extensions::DeploymentCondition> FilterOutCondition(
    const std::vector<extensions::DeploymentCondition>& conditions, const std::string& type) {
  std::vector<extensions::DeploymentCondition> kept;
  for (const auto& c : conditions) {
    if (c.Type != type) kept.push_back(c);
  }
  return kept;
}

// Keeps the full 64-bit value, unlike IntAnnotation, and leaves it to the caller whether a bad one
// is fatal.
base::Result<int64_t> Revision(const metav1::ObjectMeta& meta) {
  auto it = meta.Annotations.find(kRevisionAnnotation);
  if (it == meta.Annotations.end()) return int64_t{0};
  auto v = base::strings::ParseDecimalInt(it->second);
  // The value is anyone's text: quoted, so the lines that show this error
  // cannot be broken by it.
  if (!v) return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", base::strings::Quote(it->second)));
  return *v;
}

int64_t MaxRevision(const std::vector<RSRef>& sets) {
  int64_t max = 0;
  for (const auto& rs : sets) {
    if (auto v = RevisionOrSkip(*rs)) max = std::max(max, *v);
  }
  return max;
}

// Keeps the two largest values in one pass: revisions 1, 2, 3 take (max, second) through (1, 0),
// (2, 1) and (3, 2). A single revision leaves second at 0.
int64_t LastRevision(const std::vector<RSRef>& sets) {
  int64_t max = 0, second = 0;
  for (const auto& rs : sets) {
    auto v = RevisionOrSkip(*rs);
    if (!v) continue;
    // An equal value also pushes the old maximum down, so two sets at revision 3 give 3.
    if (*v >= max) {
      second = max;
      max = *v;
    } else if (*v > second) {
      second = *v;
    }
  }
  return second;
}

// Adds and overwrites but removes nothing: a key dropped from the deployment stays on the replica
// set.
bool CopyDeploymentAnnotationsToReplicaSet(const Deployment& d, ReplicaSet* rs) {
  bool changed = false;
  auto& to = rs->ObjectMeta.Annotations;
  for (const auto& [k, v] : d.ObjectMeta.Annotations) {
    if (SkippedAnnotations().count(k)) continue;
    auto it = to.find(k);
    // A missing key compares as an empty string, so an empty value is not added, though it does
    // overwrite a non-empty one.
    if ((it == to.end() ? std::string() : it->second) == v) continue;
    to[k] = v;
    changed = true;
  }
  return changed;
}

bool SetNewReplicaSetAnnotations(const Deployment& d, ReplicaSet* rs, const std::string& new_revision, bool exists) {
  bool changed = CopyDeploymentAnnotationsToReplicaSet(d, rs);
  auto& a = rs->ObjectMeta.Annotations;
  auto it = a.find(kRevisionAnnotation);
  bool had = it != a.end();
  // Copied, because the assignment below overwrites the text `it` points at and the history still
  // needs it.
  std::string old = had ? it->second : "";
  auto old_n = base::strings::ParseDecimalInt(old), new_n = base::strings::ParseDecimalInt(new_revision);
  // Compared as numbers, since as text "9" sorts after "10". An equal or lower new revision, or a
  // side that does not parse, leaves an existing annotation alone.
  if (!had || (old_n && new_n && *old_n < *new_n)) {
    a[kRevisionAnnotation] = new_revision;
    changed = true;
    UNICORV_V(4)("Updating replica set {} revision to {}", base::strings::Quote(rs->ObjectMeta.Name), new_revision);
  }
  // A copied annotation also sets `changed`, so the history can gain a revision that did not move.
  // The size annotations come after this step and add nothing to it.
  if (had && changed) {
    auto hist = a.find(kRevisionHistoryAnnotation);
    // The history's first piece empty: it starts anew with the old revision.
    if (hist == a.end() || hist->second.empty() || hist->second.front() == ',') {
      a[kRevisionHistoryAnnotation] = old;
    } else {
      a[kRevisionHistoryAnnotation] = hist->second + "," + old;
    }
  }
  if (!exists && SetReplicasAnnotations(rs, DesiredReplicas(d), MaxTotalReplicas(d))) changed = true;
  return changed;
}

std::map<std::string, std::string> GetSkippedAnnotations(const std::map<std::string, std::string>& annotations) {
  std::map<std::string, std::string> kept;
  for (const auto& [k, v] : annotations) {
    if (SkippedAnnotations().count(k)) kept[k] = v;
  }
  return kept;
}

// Replaces the whole map: the deployment keeps its own skipped keys and takes the rest from the
// replica set, so its other annotations are lost unless the set has them too.
void SetDeploymentAnnotationsTo(Deployment* d, const ReplicaSet& rollback_to) {
  std::map<std::string, std::string> kept = GetSkippedAnnotations(d->ObjectMeta.Annotations);
  for (const auto& [k, v] : rollback_to.ObjectMeta.Annotations) {
    if (!SkippedAnnotations().count(k)) kept[k] = v;
  }
  d->ObjectMeta.Annotations = std::move(kept);
}

std::optional<int32_t> GetDesiredReplicasAnnotation(const ReplicaSet& rs) {
  return IntAnnotation(rs, kDesiredReplicasAnnotation);
}
std::optional<int32_t> GetMaxReplicasAnnotation(const ReplicaSet& rs) { return IntAnnotation(rs, kMaxReplicasAnnotation); }

bool SetReplicasAnnotations(ReplicaSet* rs, int32_t desired, int32_t max) {
  bool changed = false;
  auto& a = rs->ObjectMeta.Annotations;
  for (auto [key, value] : {std::pair{kDesiredReplicasAnnotation, desired}, std::pair{kMaxReplicasAnnotation, max}}) {
    std::string text = std::to_string(value);
    auto it = a.find(key);
    // Compared as text, so "03" is rewritten as "3" and reported as a change.
    if (it == a.end() || it->second != text) {
      a[key] = text;
      changed = true;
    }
  }
  return changed;
}

// An unset limit counts as 0, and an error in either limit fails the call. With 25% for both and
// 10 desired, 2.5 becomes a surge of 3 and 2 unavailable.
base::Result<std::pair<int32_t, int32_t>> ResolveFenceposts(const std::optional<api::IntOrString>& max_surge,
                                                            const std::optional<api::IntOrString>& max_unavailable,
                                                            int32_t desired) {
  api::IntOrString zero;
  UNICORV_ASSIGN_OR_RETURN(int64_t surge,
                           machinery::util::intstr::GetValueFromIntOrPercent(max_surge.value_or(zero), desired, true));
  UNICORV_ASSIGN_OR_RETURN(
      int64_t unavailable,
      machinery::util::intstr::GetValueFromIntOrPercent(max_unavailable.value_or(zero), desired, false));
  // With both at 0 a rollout could neither add a pod nor take one away. Percentages that come to 0
  // end up here as well.
  if (surge == 0 && unavailable == 0) unavailable = 1;
  return std::pair{ClampedCount(surge), ClampedCount(unavailable)};
}

bool IsRollingUpdate(const Deployment& d) { return d.Spec.Strategy.Type == kRollingUpdateStrategy; }
int32_t DesiredReplicas(const Deployment& d) { return d.Spec.Replicas.value_or(1); }

// Both limits are resolved together, so an unreadable MaxUnavailable also gives a surge of 0.
// NewRSNewReplicas resolves the surge alone and returns the error instead.
int32_t MaxSurge(const Deployment& d) {
  if (!IsRollingUpdate(d)) return 0;
  const auto& ru = d.Spec.Strategy.RollingUpdate;
  auto r = ResolveFenceposts(ru ? ru->MaxSurge : std::nullopt, ru ? ru->MaxUnavailable : std::nullopt,
                             DesiredReplicas(d));
  return r.ok() ? r->first : 0;
}

int32_t MaxTotalReplicas(const Deployment& d) { return ClampedCount(int64_t{DesiredReplicas(d)} + MaxSurge(d)); }

int32_t ClampedCount(int64_t n) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int32_t MaxUnavailable(const Deployment& d) {
  if (!IsRollingUpdate(d) || DesiredReplicas(d) == 0) return 0;
  const auto& ru = d.Spec.Strategy.RollingUpdate;
  auto r = ResolveFenceposts(ru ? ru->MaxSurge : std::nullopt, ru ? ru->MaxUnavailable : std::nullopt,
                             DesiredReplicas(d));
  if (!r.ok()) return 0;
  // A limit above the desired count is cut to it: 5 unavailable with 3 desired gives 3.
  return std::min(r->second, DesiredReplicas(d));
}

namespace {

// The replica set's share of the scaling; nullopt where the annotation or
// the status gives no size to scale from (a zero divisor).
std::optional<int32_t> ReplicaSetFraction(const ReplicaSet& rs, const Deployment& d) {
  if (DesiredReplicas(d) == 0) return -Replicas(rs);
  int32_t target = MaxTotalReplicas(d);
  // SetNewReplicaSetAnnotations stores MaxTotalReplicas under this key, so the value is the
  // earlier total against which the new one is measured.
  int32_t annotated = GetMaxReplicasAnnotation(rs).value_or(d.Status.Replicas);
  if (annotated == 0) return std::nullopt;
  // Working in double keeps the product from overflowing 32 bits and keeps the fraction: 5
  // replicas, target 18 and annotated 13 give 6.92.
  double size = static_cast<double>(Replicas(rs)) * target / annotated;
  // The cast drops the fraction, so a half is added away from zero first: 6.92 becomes 7, a gain
  // of 2.
  int32_t rounded = static_cast<int32_t>(size >= 0 ? size + 0.5 : size - 0.5);
  return rounded - Replicas(rs);
}

}  // namespace

int32_t GetProportion(const ReplicaSet* rs, const Deployment& d, int32_t to_add, int32_t added) {
  if (rs == nullptr || Replicas(*rs) == 0 || to_add == 0 || to_add == added) return 0;
  int32_t allowed = to_add - added;
  auto fraction = ReplicaSetFraction(*rs, d);
  if (!fraction) return 0;
  // When shrinking, `allowed` is negative and max picks the smaller cut: with -5 to share and -2
  // already given, a fraction of -5 is held to -3.
  return to_add > 0 ? std::min(*fraction, allowed) : std::max(*fraction, allowed);
}

// Grows the new set into the room the surge leaves. `all` has to include `new_rs`, or its replicas
// are missing from the current total.
base::Result<int32_t> NewRSNewReplicas(const Deployment& d, const std::vector<RSRef>& all, const ReplicaSet& new_rs) {
  const std::string& type = d.Spec.Strategy.Type;
  if (type == kRecreateStrategy) return DesiredReplicas(d);
  if (type != kRollingUpdateStrategy) {
    return base::InvalidArgument(fmt::format("deployment type {} isn't supported", type));
  }
  const auto& ru = d.Spec.Strategy.RollingUpdate;
  api::IntOrString zero;
  UNICORV_ASSIGN_OR_RETURN(int64_t surge, machinery::util::intstr::GetValueFromIntOrPercent(
                                              ru && ru->MaxSurge ? *ru->MaxSurge : zero, DesiredReplicas(d), true));
  int32_t current = GetReplicaCountForReplicaSets(all);
  int32_t max_total = ClampedCount(int64_t{DesiredReplicas(d)} + surge);
  if (current >= max_total) return Replicas(new_rs);
  // The smaller of the free room and what the set still lacks. For 10 desired, surge 3, old 8 and
  // new 3, room is 13 - 11 = 2 and 7 are lacking, so the set goes to 5.
  int32_t up = ClampedCount(std::min(int64_t{max_total} - current, int64_t{DesiredReplicas(d)} - Replicas(new_rs)));
  return ClampedCount(int64_t{Replicas(new_rs)} + up);
}

// The annotation must match as well as the counts, so a set last sized for another desired count
// is not saturated.
bool IsSaturated(const Deployment& d, const ReplicaSet* rs) {
  if (rs == nullptr) return false;
  auto desired = GetDesiredReplicasAnnotation(*rs);
  if (!desired) return false;
  return Replicas(*rs) == DesiredReplicas(d) && *desired == DesiredReplicas(d) &&
         rs->Status.AvailableReplicas == DesiredReplicas(d);
}

bool EqualIgnoreHash(const v1::PodTemplateSpec& a, const v1::PodTemplateSpec& b) {
  const auto& la = a.ObjectMeta.Labels;
  const auto& lb = b.ObjectMeta.Labels;
  const auto& larger = la.size() > lb.size() ? la : lb;
  const auto& other = la.size() > lb.size() ? lb : la;
  for (const auto& [k, v] : larger) {
    if (k == kPodTemplateHashLabel) continue;
    auto it = other.find(k);
    // A label with an empty value equals a label that is absent.
    if ((it == other.end() ? std::string() : it->second) != v) return false;
  }
  v1::PodTemplateSpec ca = a, cb = b;
  // Labels are dealt with above; clearing them on the copies lets the full comparison cover the
  // other fields without the hash getting in the way.
  ca.ObjectMeta.Labels.clear();
  cb.ObjectMeta.Labels.clear();
  return ca == cb;
}

// Reorders the caller's vector, whose entries must not be null. Taking the oldest match keeps the
// choice steady when several sets share the template.
RSRef FindNewReplicaSet(const Deployment& d, std::vector<RSRef>* sets) {
  SortReplicaSets(sets, ReplicaSetsByCreationTimestampLess);
  for (const auto& rs : *sets) {
    if (EqualIgnoreHash(rs->Spec.Template, d.Spec.Template)) return rs;
  }
  return nullptr;
}

std::pair<std::vector<RSRef>, std::vector<RSRef>> FindOldReplicaSets(const Deployment& d, std::vector<RSRef>* sets) {
  // Has to come before the loop, since it also sorts `sets` and so gives both results their order.
  RSRef new_rs = FindNewReplicaSet(d, sets);
  std::vector<RSRef> with_replicas, all;
  for (const auto& rs : *sets) {
    // Only the chosen set is left out, so a younger one with the same template counts as old.
    if (new_rs && rs->ObjectMeta.UID == new_rs->ObjectMeta.UID) continue;
    all.push_back(rs);
    if (Replicas(*rs) != 0) with_replicas.push_back(rs);
  }
  return {std::move(with_replicas), std::move(all)};
}

// One active set is returned as it is; with none, the new set or else the newest old one; with
// several, nullptr, as no single set is the answer.
RSRef FindActiveOrLatest(const RSRef& new_rs, std::vector<RSRef> old) {
  if (!new_rs && old.empty()) return nullptr;
  // The swapped arguments sort newest first, which makes old.front() the latest. `old` is passed
  // by value, so the caller's order stays.
  SortReplicaSets(&old, [](const ReplicaSet& a, const ReplicaSet& b) { return ReplicaSetsByCreationTimestampLess(b, a); });
  std::vector<RSRef> all = old;
  if (new_rs) all.push_back(new_rs);
  auto active = FilterActiveReplicaSets(all);
  if (active.empty()) return new_rs ? new_rs : old.front();
  if (active.size() == 1) return active.front();
  return nullptr;
}

// Sums what the specs ask for, while the three functions below sum what statuses report. Null
// entries add 0.
int32_t GetReplicaCountForReplicaSets(const std::vector<RSRef>& sets) {
  int64_t n = 0;
  for (const auto& rs : sets) n += rs ? Replicas(*rs) : 0;
  return ClampedCount(n);
}
int32_t GetActualReplicaCountForReplicaSets(const std::vector<RSRef>& sets) {
  int64_t n = 0;
  for (const auto& rs : sets) n += rs ? rs->Status.Replicas : 0;
  return ClampedCount(n);
}
int32_t GetReadyReplicaCountForReplicaSets(const std::vector<RSRef>& sets) {
  int64_t n = 0;
  for (const auto& rs : sets) n += rs ? rs->Status.ReadyReplicas : 0;
  return ClampedCount(n);
}
int32_t GetAvailableReplicaCountForReplicaSets(const std::vector<RSRef>& sets) {
  int64_t n = 0;
  for (const auto& rs : sets) n += rs ? rs->Status.AvailableReplicas : 0;
  return ClampedCount(n);
}

// A total equal to the desired and updated counts leaves no pod of an older template. The
// generation test rejects a status from before the latest spec change, whose counts could still
// match.
bool RolloutComplete(const Deployment& d, const extensions::DeploymentStatus& s) {
  int32_t want = DesiredReplicas(d);
  return s.UpdatedReplicas == want && s.Replicas == want && s.AvailableReplicas == want &&
         s.ObservedGeneration >= d.ObjectMeta.Generation;
}

// Compares `s` with the status stored in `d`, so call it before that is overwritten. Fewer old
// pods count as progress: 5 in all with 2 updated, then 4 with 2, takes them from 3 to 2.
bool RolloutProgressing(const Deployment& d, const extensions::DeploymentStatus& s) {
  const auto& old = d.Status;
  return s.UpdatedReplicas > old.UpdatedReplicas ||
         (s.Replicas - s.UpdatedReplicas) < (old.Replicas - old.UpdatedReplicas) ||
         s.ReadyReplicas > old.ReadyReplicas || s.AvailableReplicas > old.AvailableReplicas;
}

bool DeploymentTimedOut(const Deployment& d, const extensions::DeploymentStatus& s, base::clock::Time now) {
  if (!d.Spec.ProgressDeadlineSeconds) return false;
  auto c = GetDeploymentCondition(s, kProgressing);
  if (!c) return false;
  // A recorded timeout stands whatever the clock says, until the condition gets another reason.
  if (c->Reason == kTimedOutReason) return true;
  auto last = base::clock::Time(std::chrono::seconds(c->LastUpdateTime.UnixSeconds()) +
                                std::chrono::nanoseconds(c->LastUpdateTime.Nanos()));
  // Strictly later: updated at second 9 with 10 allowed, second 19 is in time and second 20 is
  // not.
  bool timed_out = last + std::chrono::seconds(*d.Spec.ProgressDeadlineSeconds) < now;
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Written for both outcomes; the value in parentheses tells them apart.
  UNICORV_V(4)("Deployment {} timed out ({}) [last progress check: {} - now: {}]",
               base::strings::Quote(d.ObjectMeta.Name), timed_out, c->LastUpdateTime.String(),
               metav1::Time::Unix(now_ns / 1000000000, now_ns % 1000000000).String());
  return timed_out;
}

void SetFromReplicaSetTemplate(Deployment* d, const v1::PodTemplateSpec& tmpl) {
  d->Spec.Template.ObjectMeta = tmpl.ObjectMeta;
  d->Spec.Template.Spec = tmpl.Spec;
  // The metadata copy above brought the hash label along, so the labels are replaced by a clone
  // without it.
  d->Spec.Template.ObjectMeta.Labels = pkg::util::labels::CloneAndRemoveLabel(tmpl.ObjectMeta.Labels, kPodTemplateHashLabel);
}

// Works on a copy because the set is const. Its hash label goes first, or the new hash would
// depend on an earlier one.
std::string GetReplicaSetHash(const ReplicaSet& rs, std::optional<int64_t> collision_count) {
  v1::PodTemplateSpec t = rs.Spec.Template;
  t.ObjectMeta.Labels = pkg::util::labels::CloneAndRemoveLabel(t.ObjectMeta.Labels, kPodTemplateHashLabel);
  return std::to_string(ComputeHash(t, collision_count));
}

}  // namespace unicorv::pkg::controller::deployment::util
