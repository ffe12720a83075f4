// What a stateful pod is: its name carries the set's name and its ordinal,
// it mounts one claim per claim template, it is built from the template of
// a given revision, and the set's template is kept as revision data that
// replaces (never merges into) the template when applied.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/apps/v1beta1/types.h"

namespace unicorv::pkg::controller::statefulset {

namespace v1 = ::unicorv::pkg::api::v1;
namespace apps = ::unicorv::pkg::apis::apps::v1beta1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

inline constexpr char kRevisionLabel[] = "controller-revision-hash";
inline constexpr char kInitializedAnnotation[] = "pod.alpha.corvane.internal/initialized";

// "(.*)-([0-9]+)$": parent "" and -1 without a match, -1 past 32 bits.
std::pair<std::string, int> GetParentNameAndOrdinal(const v1::Pod& pod);
std::string GetParentName(const v1::Pod& pod);
int GetOrdinal(const v1::Pod& pod);
std::string GetPodName(const apps::StatefulSet& set, int ordinal);
std::string GetClaimName(const apps::StatefulSet& set, const std::string& tmpl, int ordinal);
bool IsMemberOf(const apps::StatefulSet& set, const v1::Pod& pod);
bool IdentityMatches(const apps::StatefulSet& set, const v1::Pod& pod);
bool StorageMatches(const apps::StatefulSet& set, const v1::Pod& pod);
// The claims the pod needs, by template name.
std::map<std::string, v1::PersistentVolumeClaim> GetPersistentVolumeClaims(const apps::StatefulSet& set,
                                                                          const v1::Pod& pod);
void UpdateStorage(const apps::StatefulSet& set, v1::Pod* pod);
void UpdateIdentity(const apps::StatefulSet& set, v1::Pod* pod);
// UpdateIdentity, then the host name and subdomain that fix the pod's DNS name.
void InitIdentity(const apps::StatefulSet& set, v1::Pod* pod);
bool IsRunningAndReady(const v1::Pod& pod);
bool IsHealthy(const v1::Pod& pod);
base::Result<v1::Pod> NewStatefulSetPod(const apps::StatefulSet& set, int ordinal);
base::Result<v1::Pod> NewVersionedStatefulSetPod(const apps::StatefulSet& current, const apps::StatefulSet& update,
                                                 const std::string& current_name, const std::string& update_name,
                                                 int ordinal);
std::string RevisionOf(const v1::Pod& pod);

// {"spec":{"template":{"$patch":"replace",...}}}.
base::Result<std::string> GetPatch(const apps::StatefulSet& set);
base::Result<apps::ControllerRevision> NewRevision(const apps::StatefulSet& set, int64_t revision);
// A copy of the set whose template is the revision's, whole.
base::Result<apps::StatefulSet> ApplyRevision(const apps::StatefulSet& set, const apps::ControllerRevision& rev);

}  // namespace unicorv::pkg::controller::statefulset
