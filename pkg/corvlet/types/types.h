// The node agent's shared pod vocabulary: the update a pod source sends and
// the merge hands on, the source names, the annotations the agent puts on
// the pods it receives, and the agent's own time stamp text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::types {

namespace v1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

enum class PodOperation : int {
  SET = 0,        // the complete set of one source (the only one sources send)
  ADD = 1,        // new to the source
  DELETE = 2,     // being deleted gracefully
  REMOVE = 3,     // gone from the source
  UPDATE = 4,     // changed
  RECONCILE = 5,  // only the status differs
};
std::string_view OperationName(PodOperation op);

// Pods are shared: the merge hands out copies it never touches again.
struct PodUpdate {
  std::vector<std::shared_ptr<v1::Pod>> Pods;
  PodOperation Op = PodOperation::SET;
  std::string Source;
};

inline constexpr char kFileSource[] = "file";
inline constexpr char kHTTPSource[] = "http";
inline constexpr char kApiserverSource[] = "api";
inline constexpr char kAllSource[] = "*";

inline constexpr char kConfigSourceAnnotationKey[] = "corvane.internal/config.source";
inline constexpr char kConfigMirrorAnnotationKey[] = "corvane.internal/config.mirror";
inline constexpr char kConfigFirstSeenAnnotationKey[] = "corvane.internal/config.seen";
inline constexpr char kConfigHashAnnotationKey[] = "corvane.internal/config.hash";

// The annotations the agent owns: ignored when pods are compared.
const std::vector<std::string>& LocalAnnotationKeys();

// "*" stands for file, http and api; an empty name is skipped; any other
// name fails with "unknown pod source %q".
base::Result<std::vector<std::string>> GetValidatedSources(const std::vector<std::string>& sources);

// The source annotation, even when empty; "cannot get source of pod %q"
// (the UID) without one.
base::Result<std::string> GetPodSource(const v1::Pod& pod);

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped.
class Timestamp {
 public:
  Timestamp() = default;
  explicit Timestamp(metav1::Time t) : t_(t) {}
  const metav1::Time& Get() const { return t_; }
  std::string GetString() const;

 private:
  metav1::Time t_;
};
Timestamp NewTimestamp();
// The zero time for text that does not parse.
Timestamp ConvertToTimestamp(std::string_view text);

enum class SyncPodType : int { Sync = 0, Update = 1, Create = 2, Kill = 3 };
std::string SyncPodTypeString(int t);

// Ascending by name, byte order.
void SortContainerStatuses(std::vector<v1::ContainerStatus>& statuses);
// Into the order of the pod's init containers; others keep behind.
void SortInitContainerStatuses(const v1::Pod& pod, std::vector<v1::ContainerStatus>& statuses);

// The pod's full name: name "_" namespace.
std::string GetPodFullName(const v1::Pod& pod);
// Splits a full name; both parts must be non-empty.
base::Result<std::pair<std::string, std::string>> ParsePodFullName(std::string_view full_name);

}  // namespace unicorv::pkg::corvlet::types
