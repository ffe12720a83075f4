// The facts the runtime manager writes onto sandboxes and containers as
// labels and annotations, and reads back from the runtime's records, so that
// a container can be recognised, compared and killed without its pod.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "google/protobuf/map.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace v1 = ::unicorv::pkg::api::v1;
using Labels = std::map<std::string, std::string>;
using ProtoMap = google::protobuf::Map<std::string, std::string>;

inline constexpr char kPodNameLabel[] = "io.corvane.pod.name";
inline constexpr char kPodNamespaceLabel[] = "io.corvane.pod.namespace";
inline constexpr char kPodUIDLabel[] = "io.corvane.pod.uid";
inline constexpr char kContainerNameLabel[] = "io.corvane.container.name";
inline constexpr char kContainerHashLabel[] = "io.corvane.container.hash";
inline constexpr char kContainerRestartCountLabel[] = "io.corvane.container.restartCount";
inline constexpr char kContainerTerminationMessagePathLabel[] = "io.corvane.container.terminationMessagePath";
inline constexpr char kContainerTerminationMessagePolicyLabel[] = "io.corvane.container.terminationMessagePolicy";
inline constexpr char kPodDeletionGracePeriodLabel[] = "io.corvane.pod.deletionGracePeriod";
inline constexpr char kPodTerminationGracePeriodLabel[] = "io.corvane.pod.terminationGracePeriod";
inline constexpr char kContainerPreStopHandlerLabel[] = "io.corvane.container.preStopHandler";
inline constexpr char kContainerPortsLabel[] = "io.corvane.container.ports";

// The pod's labels, then the three identity labels (which win).
Labels NewPodLabels(const v1::Pod& pod);
// The four identity labels of a container.
Labels NewContainerLabels(const v1::Container& container, const v1::Pod& pod);
Labels NewContainerAnnotations(const v1::Container& container, const v1::Pod& pod, int restart_count);

struct LabeledContainerInfo {
  std::string ContainerName, PodName, PodNamespace, PodUID;
};
struct AnnotatedContainerInfo {
  uint64_t Hash = 0;
  int RestartCount = 0;
  std::optional<int64_t> PodDeletionGracePeriod;
  std::optional<int64_t> PodTerminationGracePeriod;
  std::string TerminationMessagePath;
  std::string TerminationMessagePolicy;
  std::optional<v1::Handler> PreStopHandler;
  std::vector<v1::ContainerPort> ContainerPorts;
};
LabeledContainerInfo GetContainerInfoFromLabels(const ProtoMap& labels);
// Never fails: unreadable values are logged and left zero.
AnnotatedContainerInfo GetContainerInfoFromAnnotations(const ProtoMap& annotations);

// Typed reads of one key. A missing key gives the zero value (and, but for
// the optional integer, a verbosity 3 line), never an error; a value that
// does not parse is the error.
std::string GetStringValueFromLabel(const ProtoMap& m, const std::string& key);
// A whole signed decimal.
base::Result<int> GetIntValueFromLabel(const ProtoMap& m, const std::string& key);
// Hexadecimal digits only, no prefix.
base::Result<uint64_t> GetUint64ValueFromLabel(const ProtoMap& m, const std::string& key);
// A whole signed decimal; absent when the key is.
base::Result<std::optional<int64_t>> GetInt64PointerFromLabel(const ProtoMap& m, const std::string& key);
// Whether the key is there; its JSON decoded into `target` (untouched when
// the key is missing).
base::Result<bool> GetJSONObjectFromLabel(const ProtoMap& m, const std::string& key, v1::Handler* target);
base::Result<bool> GetJSONObjectFromLabel(const ProtoMap& m, const std::string& key,
                                          std::vector<v1::ContainerPort>* target);

// "<pod full name>_<container>-<id>.log" in `dir`, its base name cut to 251
// bytes.
std::string LogSymlink(const std::string& dir, const std::string& pod_full_name, const std::string& container_name,
                       const std::string& container_id);
// The link to a container's log in `dir`: LogSymlink of "<pod>_<ns>".
std::string LegacyLogSymlink(const std::string& dir, const std::string& container_id,
                             const std::string& container_name, const std::string& pod_name,
                             const std::string& pod_namespace);

// Copies into the protocol's map type.
void ToProtoMap(const Labels& in, ProtoMap* out);

}  // namespace unicorv::pkg::corvlet::corvruntime
