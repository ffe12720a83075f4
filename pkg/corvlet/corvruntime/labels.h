// The facts the runtime manager writes onto sandboxes and containers as
// labels and annotations, and reads back from the runtime's records, so that
// a container can be recognised, compared and killed without its pod.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The link to a container's log in `dir`: "<pod>_<ns>_<container>-<id>.log",
// its base name cut to 251 bytes.
std::string LegacyLogSymlink(const std::string& dir, const std::string& container_id,
                             const std::string& container_name, const std::string& pod_name,
                             const std::string& pod_namespace);

// Copies into the protocol's map type.
void ToProtoMap(const Labels& in, ProtoMap* out);

}  // namespace unicorv::pkg::corvlet::corvruntime
