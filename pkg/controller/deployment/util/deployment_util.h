// What a deployment shares with its replica sets (annotation keys, the
// template-hash label, condition types and reasons) and the calculations
// every rollout decision rests on: revisions, surge and unavailability
// limits, proportional scaling, the new and old replica sets, counts, and
// the rollout tests. Functions that change a record change the caller's
// private copy, never a cached object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "machinery/util/errors/errors.h"
#include "pkg/apis/extensions/v1beta1/types.h"
#include "pkg/controller/controller_utils.h"

namespace unicorv::pkg::controller::deployment::util {

using Deployment = extensions::Deployment;
using ReplicaSet = extensions::ReplicaSet;
using RSRef = std::shared_ptr<const ReplicaSet>;

inline constexpr char kRevisionAnnotation[] = "deployment.corvane.internal/revision";
inline constexpr char kRevisionHistoryAnnotation[] = "deployment.corvane.internal/revision-history";
inline constexpr char kDesiredReplicasAnnotation[] = "deployment.corvane.internal/desired-replicas";
inline constexpr char kMaxReplicasAnnotation[] = "deployment.corvane.internal/max-replicas";
inline constexpr char kOverlapAnnotation[] = "deployment.corvane.internal/error-selector-overlapping-with";
inline constexpr char kLastAppliedConfigAnnotation[] = "corvctl.corvane.internal/last-applied-configuration";
inline constexpr char kPodTemplateHashLabel[] = "pod-template-hash";

inline constexpr char kRollingUpdateStrategy[] = "RollingUpdate";
inline constexpr char kRecreateStrategy[] = "Recreate";

inline constexpr char kProgressing[] = "Progressing";
inline constexpr char kAvailable[] = "Available";
inline constexpr char kReplicaFailure[] = "ReplicaFailure";
inline constexpr char kNewReplicaSetReason[] = "NewReplicaSetCreated";
inline constexpr char kFoundNewRSReason[] = "FoundNewReplicaSet";
inline constexpr char kFailedRSCreateReason[] = "ReplicaSetCreateError";
inline constexpr char kReplicaSetUpdatedReason[] = "ReplicaSetUpdated";
inline constexpr char kNewRSAvailableReason[] = "NewReplicaSetAvailable";
inline constexpr char kTimedOutReason[] = "ProgressDeadlineExceeded";
inline constexpr char kPausedReason[] = "DeploymentPaused";
inline constexpr char kResumedReason[] = "DeploymentResumed";
inline constexpr char kMinimumReplicasAvailable[] = "MinimumReplicasAvailable";
inline constexpr char kMinimumReplicasUnavailable[] = "MinimumReplicasUnavailable";

// The annotations never copied from a deployment to its replica sets.
const std::set<std::string>& SkippedAnnotations();

// Conditions.
extensions::DeploymentCondition NewDeploymentCondition(std::string type, std::string status, std::string reason,
                                                       std::string message, const metav1::Time& now);
std::optional<extensions::DeploymentCondition> GetDeploymentCondition(const extensions::DeploymentStatus& s,
                                                                      const std::string& type);
// Same status and reason: nothing changes. Same status, new reason: the
// transition time is kept. The condition goes to the end of the list.
void SetDeploymentCondition(extensions::DeploymentStatus* s, extensions::DeploymentCondition c);
void RemoveDeploymentCondition(extensions::DeploymentStatus* s, const std::string& type);
// A new list of the conditions whose type is not `type`, in their order.
std::vector<extensions::DeploymentCondition> FilterOutCondition(
    const std::vector<extensions::DeploymentCondition>& conditions, const std::string& type);

// Revisions: absent is 0; an unreadable one is an error (and skipped by the
// maxima).
base::Result<int64_t> Revision(const metav1::ObjectMeta& meta);
int64_t MaxRevision(const std::vector<RSRef>& sets);
// The second largest.
int64_t LastRevision(const std::vector<RSRef>& sets);

// Annotations.
bool SetNewReplicaSetAnnotations(const Deployment& d, ReplicaSet* rs, const std::string& new_revision, bool exists);
bool CopyDeploymentAnnotationsToReplicaSet(const Deployment& d, ReplicaSet* rs);
void SetDeploymentAnnotationsTo(Deployment* d, const ReplicaSet& rollback_to);
// A new map of the entries whose key is one of SkippedAnnotations().
std::map<std::string, std::string> GetSkippedAnnotations(const std::map<std::string, std::string>& annotations);
std::optional<int32_t> GetDesiredReplicasAnnotation(const ReplicaSet& rs);
std::optional<int32_t> GetMaxReplicasAnnotation(const ReplicaSet& rs);
bool SetReplicasAnnotations(ReplicaSet* rs, int32_t desired, int32_t max);

// Limits: surge rounded up, unavailability down; both 0 gives one unavailable.
base::Result<std::pair<int32_t, int32_t>> ResolveFenceposts(const std::optional<api::IntOrString>& max_surge,
                                                            const std::optional<api::IntOrString>& max_unavailable,
                                                            int32_t desired);
bool IsRollingUpdate(const Deployment& d);
int32_t DesiredReplicas(const Deployment& d);
int32_t MaxSurge(const Deployment& d);
// The desired count plus the surge: the most pods a rolling update may
// have. Each takes up to 2^31 - 1, so the sum is held to what a count holds.
int32_t MaxTotalReplicas(const Deployment& d);
// A sum of counts (each up to 2^31 - 1), held the same way.
int32_t ClampedCount(int64_t n);
int32_t MaxUnavailable(const Deployment& d);

// The replicas `rs` gains (or loses) when the deployment is scaled by
// `to_add`, of which `added` went to other replica sets already; always
// within what is still allowed.
int32_t GetProportion(const ReplicaSet* rs, const Deployment& d, int32_t to_add, int32_t added);
base::Result<int32_t> NewRSNewReplicas(const Deployment& d, const std::vector<RSRef>& all, const ReplicaSet& new_rs);
bool IsSaturated(const Deployment& d, const ReplicaSet* rs);

// Template equality with the hash label ignored.
bool EqualIgnoreHash(const v1::PodTemplateSpec& a, const v1::PodTemplateSpec& b);
// Sorts `sets` oldest first; the oldest whose template matches.
RSRef FindNewReplicaSet(const Deployment& d, std::vector<RSRef>* sets);
// (old with a desired count, all old), in creation order.
std::pair<std::vector<RSRef>, std::vector<RSRef>> FindOldReplicaSets(const Deployment& d, std::vector<RSRef>* sets);
RSRef FindActiveOrLatest(const RSRef& new_rs, std::vector<RSRef> old);

int32_t GetReplicaCountForReplicaSets(const std::vector<RSRef>& sets);
int32_t GetActualReplicaCountForReplicaSets(const std::vector<RSRef>& sets);
int32_t GetReadyReplicaCountForReplicaSets(const std::vector<RSRef>& sets);
int32_t GetAvailableReplicaCountForReplicaSets(const std::vector<RSRef>& sets);

bool RolloutComplete(const Deployment& d, const extensions::DeploymentStatus& s);
bool RolloutProgressing(const Deployment& d, const extensions::DeploymentStatus& s);
bool DeploymentTimedOut(const Deployment& d, const extensions::DeploymentStatus& s, base::clock::Time now);

// The template copied back from a replica set, without the hash label.
void SetFromReplicaSetTemplate(Deployment* d, const v1::PodTemplateSpec& tmpl);
// The decimal hash of the replica set's template without its hash label.
std::string GetReplicaSetHash(const ReplicaSet& rs, std::optional<int64_t> collision_count);

}  // namespace unicorv::pkg::controller::deployment::util
