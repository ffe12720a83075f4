/*
 * Turns pod and container facts into the string labels and annotations attached to a container,
 * and reads them back from such maps later. Each value has one text form that the writer and the
 * reader must share: the hash in hexadecimal, counts and grace periods in decimal, the PreStop
 * handler and ports as JSON. Optional values are written only when present, so a missing key
 * carries meaning for the reader. The file also builds the names of the container log links and
 * copies labels into protobuf maps.
 */
#include "pkg/corvlet/corvruntime/labels.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/reflect/json.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

using base::strings::Quote;

// The map with its keys in order, each key and value quoted: map["a":"b" "c":"d"].
std::string QuotedMapText(const ProtoMap& m) {
  // Iteration order of a protobuf map is unspecified; sorting gives the same map the same log text
  // each time.
  std::map<std::string, std::string> sorted(m.begin(), m.end());
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    out += (first ? "" : " ") + Quote(k) + ":" + Quote(v);
    first = false;
  }
  return out + "]";
}

// A missing key yields "" and a verbose log line, so a caller cannot tell an absent label from an
// empty one.
std::string GetString(const ProtoMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it != m.end()) return it->second;
  UNICORV_V(3)("Container doesn't have label {}, it may be an old or invalid container", key);
  return "";
}

// Hexadecimal digits only, no prefix and no sign.
base::Result<uint64_t> ParseHex(const std::string& text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // Parsing must consume the whole text: "0x1f" stops after the 0 and is refused, "1f" gives 31. A
  // value beyond 64 bits is refused with the same message.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", Quote(text)));
  }
  return v;
}

// A whole signed decimal within T.
template <typename T>
base::Result<T> ParseSigned(const std::string& text) {
  auto v = base::strings::ParseDecimalInt(text);
  // The range check comes before the cast, so for int a text of 3000000000 is an error and not a
  // wrapped number.
  if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
    return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", Quote(text)));
  }
  return static_cast<T>(*v);
}

void LogBad(const std::string& key, const ProtoMap& m, const base::Status& s) {
  base::LogError("Unable to get {} from annotations {}: {}", Quote(key), QuotedMapText(m), s.message());
}

}  // namespace

Labels NewPodLabels(const v1::Pod& pod) {
  // The pod's own labels go in first and the three identity labels after them, so a user label
  // with one of those keys is overwritten and cannot misstate the pod's name, namespace or UID.
  Labels l(pod.ObjectMeta.Labels.begin(), pod.ObjectMeta.Labels.end());
  l[kPodNameLabel] = pod.ObjectMeta.Name;
  l[kPodNamespaceLabel] = pod.ObjectMeta.Namespace;
  l[kPodUIDLabel] = pod.ObjectMeta.UID;
  return l;
}

// The pod's own labels are not copied here, unlike in NewPodLabels; the four keys are those
// GetContainerInfoFromLabels reads back.
Labels NewContainerLabels(const v1::Container& container, const v1::Pod& pod) {
  return {{kPodNameLabel, pod.ObjectMeta.Name},
          {kPodNamespaceLabel, pod.ObjectMeta.Namespace},
          {kPodUIDLabel, pod.ObjectMeta.UID},
          {kContainerNameLabel, container.Name}};
}

Labels NewContainerAnnotations(const v1::Container& container, const v1::Pod& pod, int restart_count) {
  Labels a;
  // Lower-case hexadecimal without a prefix, the form ParseHex accepts: a hash of 255 is written
  // as "ff".
  a[kContainerHashLabel] = fmt::format("{:x}", container::HashContainer(container));
  a[kContainerRestartCountLabel] = std::to_string(restart_count);
  a[kContainerTerminationMessagePathLabel] = container.TerminationMessagePath;
  a[kContainerTerminationMessagePolicyLabel] = container.TerminationMessagePolicy;
  // Left out when unset, so the reader gets an absent value and not a grace period of 0, which is
  // a valid setting of its own.
  if (pod.ObjectMeta.DeletionGracePeriodSeconds) {
    a[kPodDeletionGracePeriodLabel] = std::to_string(*pod.ObjectMeta.DeletionGracePeriodSeconds);
  }
  if (pod.Spec.TerminationGracePeriodSeconds) {
    a[kPodTerminationGracePeriodLabel] = std::to_string(*pod.Spec.TerminationGracePeriodSeconds);
  }
  if (container.Lifecycle && container.Lifecycle->PreStop) {
    auto j = machinery::reflect::ToJson(*container.Lifecycle->PreStop);
    // A handler that cannot be encoded is logged and its key left out; the remaining annotations
    // are still returned. The ports below are treated the same way.
    if (j.ok()) {
      a[kContainerPreStopHandlerLabel] = *j;
    } else {
      base::LogError("Unable to marshal lifecycle PreStop handler for container {} of pod {}: {}", Quote(container.Name),
                     Quote(util::format::Pod(pod)), j.status().message());
    }
  }
  if (!container.Ports.empty()) {
    auto j = machinery::reflect::ToJson(container.Ports);
    if (j.ok()) {
      a[kContainerPortsLabel] = *j;
    } else {
      base::LogError("Unable to marshal container ports for container {} for pod {}: {}", Quote(container.Name),
                     Quote(util::format::Pod(pod)), j.status().message());
    }
  }
  return a;
}

// Filled by position, so the order of these lookups must match the fields of LabeledContainerInfo.
// Missing labels become empty strings.
LabeledContainerInfo GetContainerInfoFromLabels(const ProtoMap& labels) {
  return {GetStringValueFromLabel(labels, kContainerNameLabel), GetStringValueFromLabel(labels, kPodNameLabel),
          GetStringValueFromLabel(labels, kPodNamespaceLabel), GetStringValueFromLabel(labels, kPodUIDLabel)};
}

std::string GetStringValueFromLabel(const ProtoMap& m, const std::string& key) { return GetString(m, key); }

base::Result<int> GetIntValueFromLabel(const ProtoMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) {
    // Called for its log line alone; the returned string is dropped. A missing key then reads as 0
    // with an OK status, while a malformed one is an error.
    GetString(m, key);
    return 0;
  }
  return ParseSigned<int>(it->second);
}

base::Result<uint64_t> GetUint64ValueFromLabel(const ProtoMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) {
    GetString(m, key);
    return uint64_t{0};
  }
  return ParseHex(it->second);
}

// Three outcomes: an empty optional for a missing key, without a log line, the number for a valid
// one, and an error for text that does not parse.
base::Result<std::optional<int64_t>> GetInt64PointerFromLabel(const ProtoMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::optional<int64_t>();
  UNICORV_ASSIGN_OR_RETURN(int64_t v, ParseSigned<int64_t>(it->second));
  return std::optional<int64_t>(v);
}

namespace {
// False means the key is missing, true that target was filled, and an error that the JSON did not
// decode. Callers should use target only on true.
template <typename T>
base::Result<bool> DecodeJSONFromLabel(const ProtoMap& m, const std::string& key, T* target) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::FromJson(it->second, target));
  return true;
}
}  // namespace

base::Result<bool> GetJSONObjectFromLabel(const ProtoMap& m, const std::string& key, v1::Handler* target) {
  return DecodeJSONFromLabel(m, key, target);
}
base::Result<bool> GetJSONObjectFromLabel(const ProtoMap& m, const std::string& key,
                                          std::vector<v1::ContainerPort>* target) {
  return DecodeJSONFromLabel(m, key, target);
}

AnnotatedContainerInfo GetContainerInfoFromAnnotations(const ProtoMap& m) {
  AnnotatedContainerInfo info;
  info.TerminationMessagePath = GetStringValueFromLabel(m, kContainerTerminationMessagePathLabel);
  info.TerminationMessagePolicy = GetStringValueFromLabel(m, kContainerTerminationMessagePolicyLabel);
  // A value that does not parse is logged; its field keeps the zero or
  // absent value and reading goes on.
  if (auto v = GetUint64ValueFromLabel(m, kContainerHashLabel); v.ok()) {
    info.Hash = *v;
  } else {
    LogBad(kContainerHashLabel, m, v.status());
  }
  if (auto v = GetIntValueFromLabel(m, kContainerRestartCountLabel); v.ok()) {
    info.RestartCount = *v;
  } else {
    LogBad(kContainerRestartCountLabel, m, v.status());
  }
  // Both grace periods go through one loop by pairing each key with a pointer to its field. A
  // missing key assigns an empty optional, so the field stays absent.
  for (auto [key, field] : {std::pair{kPodDeletionGracePeriodLabel, &info.PodDeletionGracePeriod},
                            std::pair{kPodTerminationGracePeriodLabel, &info.PodTerminationGracePeriod}}) {
    if (auto v = GetInt64PointerFromLabel(m, key); v.ok()) {
      *field = *v;
    } else {
      LogBad(key, m, v.status());
    }
  }
  // Decoded into a local and moved into info only on success, so a failed decode cannot leave a
  // half-filled handler there. The ports follow the same pattern.
  v1::Handler handler;
  if (auto found = GetJSONObjectFromLabel(m, kContainerPreStopHandlerLabel, &handler); !found.ok()) {
    LogBad(kContainerPreStopHandlerLabel, m, found.status());
  } else if (*found) {
    info.PreStopHandler = std::move(handler);
  }
  std::vector<v1::ContainerPort> ports;
  if (auto found = GetJSONObjectFromLabel(m, kContainerPortsLabel, &ports); !found.ok()) {
    LogBad(kContainerPortsLabel, m, found.status());
  } else if (*found) {
    info.ContainerPorts = std::move(ports);
  }
  return info;
}

std::string LogSymlink(const std::string& dir, const std::string& pod_full_name, const std::string& container_name,
                       const std::string& container_id) {
  const std::string suffix = ".log";
  std::string base = fmt::format("{}_{}-{}", pod_full_name, container_name, container_id);
  // The file name with its suffix stays within 255 bytes.
  if (base.size() > 255 - suffix.size()) base.resize(255 - suffix.size());
  return base::strings::JoinPath(dir, base + suffix);
}

// Builds the full pod name as name_namespace: pod "live" in "default" with container "c" and id
// "1" gives "live_default_c-1.log". The id precedes the container name here but follows it in
// LogSymlink; since both are strings, a mix-up would compile.
std::string LegacyLogSymlink(const std::string& dir, const std::string& container_id,
                             const std::string& container_name, const std::string& pod_name,
                             const std::string& pod_namespace) {
  return LogSymlink(dir, pod_name + "_" + pod_namespace, container_name, container_id);
}

// Merges into out, which must not be null: equal keys are overwritten and other entries already
// there are kept.
void ToProtoMap(const Labels& in, ProtoMap* out) {
  for (const auto& [k, v] : in) (*out)[k] = v;
}

}  // namespace unicorv::pkg::corvlet::corvruntime
