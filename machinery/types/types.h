// Small name values shared by all objects.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::machinery::types {

// The key of an object within the cluster.
struct NamespacedName {
  std::string namespace_;
  std::string name;

  // "namespace/name", always with the separator ("/web" without a namespace).
  std::string String() const { return namespace_ + "/" + name; }

  friend bool operator==(const NamespacedName&, const NamespacedName&) = default;
  friend auto operator<=>(const NamespacedName&, const NamespacedName&) = default;
};

// The unique identifier of an object.
using UID = std::string;
// The name of a node.
using NodeName = std::string;

// The format of a patch body, by media type.
using PatchType = std::string;
inline constexpr std::string_view kJSONPatchType = "application/json-patch+json";
inline constexpr std::string_view kMergePatchType = "application/merge-patch+json";
inline constexpr std::string_view kStrategicMergePatchType = "application/strategic-merge-patch+json";

}  // namespace unicorv::machinery::types
