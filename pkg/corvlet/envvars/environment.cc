/*
 * Resolves a container's environment in layers: service variables, then keys imported from config
 * maps and secrets, then the container's own entries, with later layers overriding earlier ones.
 * Service variables stay in a map apart from the working environment, so they can be referenced
 * during expansion and are added to the result only where nothing replaced them. Config maps and
 * secrets are read through one Objects instance per call, which lets several entries share a
 * fetch. A required source that cannot be resolved fails the whole call, while an optional one is
 * passed over.
 */
#include "pkg/corvlet/envvars/environment.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/strings/text.h"
#include "machinery/util/validation/validation.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/api/register.h"
#include "pkg/corvlet/envvars/envvars.h"
#include "pkg/fieldpath/fieldpath.h"
#include "pkg/util/expansion/expand.h"

namespace unicorv::pkg::corvlet::envvars {
namespace {

using Map = std::map<std::string, std::string>;

// An unset flag means the object or key is required.
bool IsOptional(const std::optional<bool>& o) { return o.value_or(false); }

// One call's fetches: each object at most once.
class Objects {
 public:
  // Keeps a reference to the dependencies, so an instance must not outlive them;
  // MakeEnvironmentVariables uses it as a local.
  Objects(const v1::Pod& pod, const EnvironmentDeps& d) : ns_(pod.ObjectMeta.Namespace), d_(d) {}

  // Null with OK: a missing optional object.
  base::Result<const Map*> ConfigMap(const std::string& name, bool optional) {
    // The result points into the cache. Nodes of a std::map do not move on insertion, so a pointer
    // stays valid while other objects are fetched, for as long as this instance lives.
    if (auto it = config_maps_.find(name); it != config_maps_.end()) return &it->second;
    if (!d_.has_client || !d_.config_map)
      return base::FailedPrecondition(fmt::format("Couldn't get configMap {}/{}, no corvClient defined", ns_, name));
    auto cm = d_.config_map(ns_, name);
    if (!cm.ok()) {
      // A missing object is not cached, so a later required reference to the same name asks again
      // and gets the error. Other failures are returned even for an optional object.
      if (cm.status().code() == base::Code::kNotFound && optional) return static_cast<const Map*>(nullptr);
      return cm.status();
    }
    return &(config_maps_[name] = cm->Data);
  }
  base::Result<const Map*> Secret(const std::string& name, bool optional) {
    if (auto it = secrets_.find(name); it != secrets_.end()) return &it->second;
    if (!d_.has_client || !d_.secret)
      return base::FailedPrecondition(fmt::format("Couldn't get secret {}/{}, no corvClient defined", ns_, name));
    auto s = d_.secret(ns_, name);
    if (!s.ok()) {
      if (s.status().code() == base::Code::kNotFound && optional) return static_cast<const Map*>(nullptr);
      return s.status();
    }
    Map data;
    // Unwraps the byte values into strings, so callers can treat both kinds of object as the same
    // map type.
    for (const auto& [k, v] : s->Data) data[k] = v.data;
    return &(secrets_[name] = std::move(data));
  }

 private:
  std::string ns_;
  const EnvironmentDeps& d_;
  std::map<std::string, Map> config_maps_, secrets_;
};

base::Result<std::string> PodFieldValue(const v1::ObjectFieldSelector& fs, const v1::Pod& pod,
                                        const std::string& pod_ip, const EnvironmentDeps& d) {
  // Paths are compared only after conversion, because a versioned label may have another name: the
  // test's "spec.host" under v1 ends up as the node name.
  UNICORV_ASSIGN_OR_RETURN(auto converted, api::Scheme().ConvertFieldLabel(fs.APIVersion, "Pod", fs.FieldPath, ""));
  const std::string& path = converted.first;
  if (path == "spec.nodeName") return pod.Spec.NodeName;
  if (path == "spec.serviceAccountName") return pod.Spec.ServiceAccountName;
  if (path == "status.hostIP") {
    if (!d.host_ip) return base::Unavailable("host IP unknown");
    return d.host_ip();
  }
  // Taken from the argument and not from pod.Status, so the caller decides which IP the container
  // sees.
  if (path == "status.podIP") return pod_ip;
  return fieldpath::ExtractFieldPathAsString(&pod.ObjectMeta, path);
}

// Copies of the pod and the container whose regular containers' missing
// cpu and memory limits are the node's allocatable amounts; the caller's
// are not changed.
base::Result<std::pair<v1::Pod, v1::Container>> DefaultPodLimitsForDownwardAPI(const v1::Pod& pod,
                                                                              const v1::Container& container,
                                                                              const EnvironmentDeps& d) {
  if (!d.node_allocatable) return base::FailedPrecondition("failed to find node object, expected a node");
  auto alloc = d.node_allocatable();
  if (!alloc.ok()) return base::FailedPrecondition("failed to find node object, expected a node");
  std::pair<v1::Pod, v1::Container> out{pod, container};
  for (auto& c : out.first.Spec.Containers) api::helper::MergeContainerResourceLimits(&c, *alloc);
  // The container is a copy separate from its entry in the pod. Both need the defaults, since a
  // selector may read the given container or look one up in the pod by name.
  api::helper::MergeContainerResourceLimits(&out.second, *alloc);
  return out;
}

// The selector's resource of the named container of the pod, or of the
// given container when it names none.
base::Result<std::string> ContainerResourceRuntimeValue(const v1::ResourceFieldSelector& fs, const v1::Pod& pod,
                                                        const v1::Container& container) {
  if (fs.ContainerName.empty()) return api::helper::ExtractContainerResourceValue(fs, container);
  return api::helper::ExtractResourceValueByContainerName(fs, pod, fs.ContainerName);
}

}  // namespace

base::Result<std::map<std::string, std::string>> GetServiceEnvVarMap(const std::string& ns, const EnvironmentDeps& d) {
  std::vector<v1::Service> all;
  if (d.services) {
    auto listed = d.services();
    // The cause is replaced by this fixed text, so callers do not see the listing error.
    if (!listed.ok()) return base::UnknownError("failed to list services when setting up env vars.");
    all = std::move(*listed);
  }
  std::map<std::string, v1::Service> taken;
  for (auto& s : all) {
    // Services without a cluster IP are dropped before names are compared, so a headless service
    // in the pod's namespace does not shadow a master service.
    if (s.Spec.ClusterIP.empty() || s.Spec.ClusterIP == "None") continue;
    const std::string& name = s.ObjectMeta.Name;
    // The pod's own namespace overwrites, while a master service only fills a free name. The
    // outcome is therefore the same whichever of the two is listed first.
    if (s.ObjectMeta.Namespace == ns) taken[name] = s;
    else if (s.ObjectMeta.Namespace == d.master_service_namespace && MasterServices().contains(name) &&
             !taken.contains(name))
      taken[name] = s;
  }
  std::vector<v1::Service> services;
  for (auto& [n, s] : taken) services.push_back(std::move(s));
  std::map<std::string, std::string> out;
  // Services arrive sorted by name, so if two of them yield the same variable, the winner does not
  // depend on the listing order.
  for (auto& v : FromServices(services)) out[v.Name] = v.Value;
  return out;
}

base::Result<std::vector<v1::EnvVar>> MakeEnvironmentVariables(const v1::Pod& pod, const v1::Container& container,
                                                               const std::string& pod_ip, const EnvironmentDeps& d) {
  const std::string& ns = pod.ObjectMeta.Namespace;
  // Runs first, so a failed service listing fails the call even for a container that declares no
  // variables.
  UNICORV_ASSIGN_OR_RETURN(Map services, GetServiceEnvVarMap(ns, d));
  Map env;
  Objects objects(pod, d);
  for (const auto& from : container.EnvFrom) {
    const Map* data = nullptr;
    std::string kind, name;
    // If an entry sets both references, only the config map is imported.
    if (from.ConfigMapRef) {
      kind = "configMap";
      name = from.ConfigMapRef->LocalObjectReference.Name;
      UNICORV_ASSIGN_OR_RETURN(data, objects.ConfigMap(name, IsOptional(from.ConfigMapRef->Optional)));
    } else if (from.SecretRef) {
      kind = "secret";
      name = from.SecretRef->LocalObjectReference.Name;
      UNICORV_ASSIGN_OR_RETURN(data, objects.Secret(name, IsOptional(from.SecretRef->Optional)));
    }
    if (data == nullptr) continue;
    std::vector<std::string> invalid;
    for (const auto& [k, v] : *data) {
      std::string key = from.Prefix + k;
      // The check covers the prefixed name, so a key like "1x" is skipped alone but accepted as
      // "P_1x". Skipped keys are collected for one warning event per entry and do not fail the
      // call.
      if (!machinery::util::validation::IsCIdentifier(key).empty()) {
        invalid.push_back(key);
        continue;
      }
      // Later EnvFrom entries overwrite keys from earlier ones.
      env[key] = v;
    }
    if (!invalid.empty() && d.recorder) {
      std::sort(invalid.begin(), invalid.end());
      d.recorder->Event(machinery::runtime::Object::From(pod), "Warning", "InvalidEnvironmentVariableNames",
                        fmt::format("Keys [{}] from the EnvFrom {} {}/{} were skipped since they are considered "
                                    "invalid environment variable names.",
                                    base::strings::Join(invalid, ", "), kind, ns, name));
    }
  }
  // Built over pointers to both maps before the loop fills env, so each entry can refer to the
  // entries above it but not to those below.
  auto mapping = util::expansion::MappingFuncFor({&env, &services});
  for (const auto& e : container.Env) {
    std::string value;
    // A non-empty literal wins over ValueFrom. An entry with neither is still set, to the empty
    // string.
    if (!e.Value.empty()) {
      value = util::expansion::Expand(e.Value, mapping);
    } else if (e.ValueFrom) {
      const auto& from = *e.ValueFrom;
      if (from.FieldRef) {
        UNICORV_ASSIGN_OR_RETURN(value, PodFieldValue(*from.FieldRef, pod, pod_ip, d));
      } else if (from.ResourceFieldRef) {
        // Needs the node's allocatable amounts for every resource reference, so a failed node
        // lookup fails the call even if the container sets its own limits.
        UNICORV_ASSIGN_OR_RETURN(auto limited, DefaultPodLimitsForDownwardAPI(pod, container, d));
        UNICORV_ASSIGN_OR_RETURN(value,
                                 ContainerResourceRuntimeValue(*from.ResourceFieldRef, limited.first, limited.second));
      } else if (from.ConfigMapKeyRef || from.SecretKeyRef) {
        bool is_cm = from.ConfigMapKeyRef.has_value();
        const std::string& name =
            is_cm ? from.ConfigMapKeyRef->LocalObjectReference.Name : from.SecretKeyRef->LocalObjectReference.Name;
        const std::string& key = is_cm ? from.ConfigMapKeyRef->Key : from.SecretKeyRef->Key;
        bool optional = IsOptional(is_cm ? from.ConfigMapKeyRef->Optional : from.SecretKeyRef->Optional);
        UNICORV_ASSIGN_OR_RETURN(const Map* data, is_cm ? objects.ConfigMap(name, optional) : objects.Secret(name, optional));
        // Skipping the rest of the loop leaves any imported key or service variable of this name
        // in place, instead of replacing it with an empty value.
        if (data == nullptr) continue;
        auto it = data->find(key);
        if (it == data->end()) {
          if (optional) continue;
          return base::NotFound(fmt::format("Couldn't find key {} in {} {}/{}", key, is_cm ? "ConfigMap" : "Secret", ns, name));
        }
        value = it->second;
      }
    }
    // Comes after the value is computed, so an entry may refer to the service variable it
    // replaces, as in DB_SERVICE_HOST set to "$(DB_SERVICE_HOST):1".
    services.erase(e.Name);
    env[e.Name] = value;
  }
  std::vector<v1::EnvVar> out;
  // Entries come out sorted by name, not in declaration order; references were already expanded
  // above, so the order no longer matters to them.
  for (const auto& [k, v] : env) out.push_back({.Name = k, .Value = v});
  // An imported key shadows a service variable of its name: each name once.
  for (const auto& [k, v] : services) {
    if (!env.contains(k)) out.push_back({.Name = k, .Value = v});
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet::envvars
