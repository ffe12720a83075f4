/*
 * Builds the pods of a StatefulSet and checks existing ones against it. A pod's ordinal is not
 * stored in a field but parsed from its name, so the identity, storage and claim checks all start
 * from that name. New pods are made from the set's template, then given their name, hostname and
 * claim volumes in that order. The set's template is also saved as a JSON patch in a
 * ControllerRevision and read back from it, and a label on a versioned pod tells which revision it
 * was built from.
 */
#include "pkg/controller/statefulset/stateful_pod.h"

#include <fmt/format.h>

#include <charconv>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/codec.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/controller/controller_ref_manager.h"
#include "pkg/controller/history/history.h"

namespace unicorv::pkg::controller::statefulset {

namespace {

const GroupVersionKind kKind{"apps", "v1beta1", "StatefulSet"};

// The claim template as a core v1 claim (the set holds the internal form;
// both share their wire names).
base::Result<v1::PersistentVolumeClaim> ToV1(const pkg::api::PersistentVolumeClaim& in) {
  UNICORV_ASSIGN_OR_RETURN(auto text, machinery::reflect::ToJson(in));
  v1::PersistentVolumeClaim out;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::FromJson(text, &out));
  return out;
}

}  // namespace

// The first group is greedy, so the split falls at the last dash: "web-1-2" gives parent "web-1"
// and ordinal 2. A name without a dash and trailing digits gives an empty parent and -1.
std::pair<std::string, int> GetParentNameAndOrdinal(const v1::Pod& pod) {
  static const std::regex pattern("(.*)-([0-9]+)$");
  std::smatch m;
  const std::string& name = pod.ObjectMeta.Name;
  if (!std::regex_match(name, m, pattern)) return {"", -1};
  int32_t ordinal = -1;
  std::string digits = m[2].str();
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ordinal);
  // Digits too large for int32_t leave the ordinal at -1 while the parent is still returned. Such
  // a pod passes IsMemberOf but fails IdentityMatches and StorageMatches.
  if (ec != std::errc() || p != digits.data() + digits.size()) ordinal = -1;
  return {m[1].str(), ordinal};
}

std::string GetParentName(const v1::Pod& pod) { return GetParentNameAndOrdinal(pod).first; }

int GetOrdinal(const v1::Pod& pod) { return GetParentNameAndOrdinal(pod).second; }

std::string GetPodName(const apps::StatefulSet& set, int ordinal) {
  return fmt::format("{}-{}", set.ObjectMeta.Name, ordinal);
}

// Template "data" of set "web" at ordinal 2 gives "data-web-2". StorageMatches compares against
// this exact form, so changing it would make existing pods fail that check.
std::string GetClaimName(const apps::StatefulSet& set, const std::string& tmpl, int ordinal) {
  return fmt::format("{}-{}-{}", tmpl, set.ObjectMeta.Name, ordinal);
}

bool IsMemberOf(const apps::StatefulSet& set, const v1::Pod& pod) {
  return GetParentName(pod) == set.ObjectMeta.Name;
}

bool IdentityMatches(const apps::StatefulSet& set, const v1::Pod& pod) {
  auto [parent, ordinal] = GetParentNameAndOrdinal(pod);
  // Rebuilding the name catches spellings that parse but are not canonical: "web-01" yields
  // ordinal 1, yet GetPodName gives "web-1", so it does not match.
  return ordinal >= 0 && parent == set.ObjectMeta.Name && pod.ObjectMeta.Name == GetPodName(set, ordinal) &&
         pod.ObjectMeta.Namespace == set.ObjectMeta.Namespace;
}

// True when every claim template has a pod volume of the same name that points to the claim for
// this ordinal. Extra pod volumes are ignored, and a set without claim templates matches any pod
// with a valid ordinal.
bool StorageMatches(const apps::StatefulSet& set, const v1::Pod& pod) {
  int ordinal = GetOrdinal(pod);
  if (ordinal < 0) return false;
  // The map holds pointers into the pod's own volume list, valid only while that list is
  // unchanged.
  std::map<std::string, const v1::Volume*> volumes;
  for (const auto& v : pod.Spec.Volumes) volumes[v.Name] = &v;
  for (const auto& t : set.Spec.VolumeClaimTemplates) {
    auto it = volumes.find(t.ObjectMeta.Name);
    if (it == volumes.end() || !it->second->VolumeSource.PersistentVolumeClaim ||
        it->second->VolumeSource.PersistentVolumeClaim->ClaimName != GetClaimName(set, t.ObjectMeta.Name, ordinal)) {
      return false;
    }
  }
  return true;
}

// The result is keyed by template name, not claim name, so that UpdateStorage can use the key as
// the volume name. The pod's name must already carry its ordinal.
std::map<std::string, v1::PersistentVolumeClaim> GetPersistentVolumeClaims(const apps::StatefulSet& set,
                                                                          const v1::Pod& pod) {
  int ordinal = GetOrdinal(pod);
  std::map<std::string, v1::PersistentVolumeClaim> out;
  for (const auto& t : set.Spec.VolumeClaimTemplates) {
    auto claim = ToV1(t);
    if (!claim.ok()) {
      base::LogError("claim template {} of {}/{} does not convert: {}", t.ObjectMeta.Name, set.ObjectMeta.Namespace,
                     set.ObjectMeta.Name, claim.status().message());
      // A template that fails to convert is logged and left out; the other claims are still
      // returned.
      continue;
    }
    claim->ObjectMeta.Name = GetClaimName(set, t.ObjectMeta.Name, ordinal);
    claim->ObjectMeta.Namespace = set.ObjectMeta.Namespace;
    // Labels from the claim template are replaced, not merged, by the selector's match labels;
    // without a selector the claim gets none.
    claim->ObjectMeta.Labels = set.Spec.Selector ? set.Spec.Selector->MatchLabels : std::map<std::string, std::string>{};
    out[t.ObjectMeta.Name] = std::move(*claim);
  }
  return out;
}

void UpdateStorage(const apps::StatefulSet& set, v1::Pod* pod) {
  auto claims = GetPersistentVolumeClaims(set, *pod);
  std::vector<v1::Volume> volumes;
  // Claim volumes come first, in template name order because the map is sorted.
  for (const auto& [name, claim] : claims) {
    v1::Volume v;
    v.Name = name;
    v.VolumeSource.PersistentVolumeClaim = v1::PersistentVolumeClaimVolumeSource{claim.ObjectMeta.Name, false};
    volumes.push_back(std::move(v));
  }
  for (const auto& v : pod->Spec.Volumes) {
    // A pod volume sharing a claim template's name is dropped in favour of the claim, which keeps
    // volume names from clashing. The rest keep their order.
    if (claims.count(v.Name) == 0) volumes.push_back(v);
  }
  pod->Spec.Volumes = std::move(volumes);
}

void UpdateIdentity(const apps::StatefulSet& set, v1::Pod* pod) {
  // The ordinal is read from the old name before it is overwritten, so only the parent part can
  // change.
  pod->ObjectMeta.Name = GetPodName(set, GetOrdinal(*pod));
  pod->ObjectMeta.Namespace = set.ObjectMeta.Namespace;
}

void InitIdentity(const apps::StatefulSet& set, v1::Pod* pod) {
  // Must run first, because the hostname is copied from the name it sets.
  UpdateIdentity(set, pod);
  pod->Spec.Hostname = pod->ObjectMeta.Name;
  pod->Spec.Subdomain = set.Spec.ServiceName;
}

bool IsRunningAndReady(const v1::Pod& pod) {
  if (pod.Status.Phase != "Running") return false;
  bool ready = pkg::api::helper::IsPodReady(pod);
  auto it = pod.ObjectMeta.Annotations.find(kInitializedAnnotation);
  // The annotation can only hold a pod back: without it, or with a true or unparsable value, the
  // pod's readiness decides. A false value makes the pod count as not ready.
  if (it == pod.ObjectMeta.Annotations.end()) return ready;
  static const std::set<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no{"0", "f", "F", "FALSE", "false", "False"};
  if (no.count(it->second)) {
    UNICORV_V(4)("StatefulSet pod {} waiting on annotation {}", pod.ObjectMeta.Name, kInitializedAnnotation);
    return false;
  }
  if (!yes.count(it->second)) {
    // The parse error names the value quoted: it is anyone's text, and a
    // line break in it must not break the line.
    UNICORV_V(4)("Failed to parse {} annotation on pod {}: parsing {}: invalid syntax", kInitializedAnnotation,
                 pod.ObjectMeta.Name, base::strings::Quote(it->second));
  }
  return ready;
}

// A pod being deleted may still be running and ready, so the deletion timestamp is tested
// separately.
bool IsHealthy(const v1::Pod& pod) { return IsRunningAndReady(pod) && !pod.ObjectMeta.DeletionTimestamp; }

base::Result<v1::Pod> NewStatefulSetPod(const apps::StatefulSet& set, int ordinal) {
  metav1::OwnerReference ref{APIVersionOf(kKind), kKind.Kind, set.ObjectMeta.Name, set.ObjectMeta.UID, true, true};
  apps::StatefulSet parent = set;
  parent.TypeMeta.APIVersion = APIVersionOf(kKind);
  parent.TypeMeta.Kind = kKind.Kind;
  auto obj = machinery::runtime::Object::From(parent);
  UNICORV_ASSIGN_OR_RETURN(v1::Pod pod, GetPodFromTemplate(set.Spec.Template, {&obj, &parent.ObjectMeta}, &ref));
  // The name has to be set before InitIdentity and UpdateStorage, since both parse the ordinal out
  // of it.
  pod.ObjectMeta.Name = GetPodName(set, ordinal);
  InitIdentity(set, &pod);
  UpdateStorage(set, &pod);
  return pod;
}

base::Result<v1::Pod> NewVersionedStatefulSetPod(const apps::StatefulSet& current, const apps::StatefulSet& update,
                                                 const std::string& current_name, const std::string& update_name,
                                                 int ordinal) {
  const auto& strategy = current.Spec.UpdateStrategy;
  // Without RollingUpdate parameters, ordinals below CurrentReplicas stay on the current revision.
  // With them, the partition decides: at partition 3, ordinals 0 to 2 use current and 3 upwards
  // use update. An unset partition counts as 0, so every pod uses update.
  bool at_current = (strategy.Type == "RollingUpdate" && !strategy.RollingUpdate &&
                     ordinal < current.Status.CurrentReplicas) ||
                    (strategy.RollingUpdate && ordinal < strategy.RollingUpdate->Partition.value_or(0));
  UNICORV_ASSIGN_OR_RETURN(v1::Pod pod, NewStatefulSetPod(at_current ? current : update, ordinal));
  // The label must name the same revision whose set supplied the template, as RevisionOf reports
  // it later.
  pod.ObjectMeta.Labels[kRevisionLabel] = at_current ? current_name : update_name;
  return pod;
}

std::string RevisionOf(const v1::Pod& pod) {
  auto it = pod.ObjectMeta.Labels.find(kRevisionLabel);
  return it == pod.ObjectMeta.Labels.end() ? "" : it->second;
}

base::Result<std::string> GetPatch(const apps::StatefulSet& set) {
  UNICORV_ASSIGN_OR_RETURN(std::string tmpl, machinery::reflect::ToJson(set.Spec.Template));
  if (tmpl.size() < 2 || tmpl.front() != '{') return base::Status(base::Code::kInternal, "template is no object");
  // Drops the template's opening brace and keeps its closing one, so {"a":1} becomes ,"a":1} after
  // the directive. An empty object is handled apart to avoid a trailing comma.
  std::string body = tmpl.size() == 2 ? "" : "," + tmpl.substr(1, tmpl.size() - 2);
  return "{\"spec\":{\"template\":{\"$patch\":\"replace\"" + body + "}}}";
}

base::Result<apps::ControllerRevision> NewRevision(const apps::StatefulSet& set, int64_t revision) {
  UNICORV_ASSIGN_OR_RETURN(std::string patch, GetPatch(set));
  machinery::runtime::RawExtension data;
  data.Raw = machinery::reflect::Bytes(patch);
  return history::NewControllerRevision(set.ObjectMeta, kKind,
                                        set.Spec.Selector ? *set.Spec.Selector : metav1::LabelSelector{},
                                        std::move(data), revision);
}

base::Result<apps::StatefulSet> ApplyRevision(const apps::StatefulSet& set, const apps::ControllerRevision& rev) {
  struct Template {
    v1::PodTemplateSpec Template;
  };
  struct Data {
    Template Spec;
  };
  // The directive key is no field of the template and is skipped on reading.
  struct Reader {
    static base::Status Read(std::string_view text, v1::PodTemplateSpec* out) {
      std::string s(text);
      const std::string head = "{\"spec\":{\"template\":";
      // The prefix is compared as exact text, so the layout written by GetPatch, with no spaces
      // and spec before template, has to stay in step with it.
      if (s.rfind(head, 0) != 0 || s.size() < head.size() + 2) {
        return base::Status(base::Code::kInvalidArgument, "revision data holds no template");
      }
      // Cutting the prefix and the last two closing braces leaves just the template object.
      return machinery::reflect::FromJson(s.substr(head.size(), s.size() - head.size() - 2), out);
    }
  };
  // Everything but the template comes from the given set, which is itself left unchanged.
  apps::StatefulSet copy = set;
  v1::PodTemplateSpec tmpl;
  const std::string& text = rev.Data.Raw.data;
  UNICORV_RETURN_IF_ERROR(Reader::Read(text, &tmpl));
  copy.Spec.Template = std::move(tmpl);
  return copy;
}

}  // namespace unicorv::pkg::controller::statefulset
