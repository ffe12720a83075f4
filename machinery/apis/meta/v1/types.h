// The metadata records that every API object, list, request option, status and
// discovery document carries. Members are named like their JSON members (lower
// camel case; `namespace_` since namespace is a keyword), so generic code and
// validators can rely on one set of names. Field tables (JSON names, protobuf
// numbers, omit rules) are in records.cc.
//
// Lists and maps follow the object model's wire rules: an empty list or map
// marked omitempty is left out of JSON; one that is not is written as [] or {}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/leaf.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::apis::meta::v1 {

using UID = std::string;

// Inline in every top-level object: its kind and API version.
struct TypeMeta {
  std::string kind;        // "kind,omitempty" = 1
  std::string apiVersion;  // "apiVersion,omitempty" = 2
  bool operator==(const TypeMeta&) const = default;
};
UNICORV_DECLARE_RECORD(TypeMeta);

struct ListMeta {
  std::string selfLink;         // 1
  std::string resourceVersion;  // 2
  bool operator==(const ListMeta&) const = default;
};
UNICORV_DECLARE_RECORD(ListMeta);

struct StatusCause {
  std::string type;  // JSON "reason"
  std::string message;
  std::string field;
  bool operator==(const StatusCause&) const = default;
};
UNICORV_DECLARE_RECORD(StatusCause);

struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
  UID uid;
  std::vector<StatusCause> causes;
  int32_t retryAfterSeconds = 0;
  bool operator==(const StatusDetails&) const = default;
};
UNICORV_DECLARE_RECORD(StatusDetails);

// Values of Status.status.
inline constexpr char kStatusSuccess[] = "Success";
inline constexpr char kStatusFailure[] = "Failure";

// The result of an operation that returns no object, and the body of every
// API error.
struct Status {
  TypeMeta typeMeta;  // inline
  ListMeta metadata;
  std::string status;
  std::string message;
  std::string reason;
  std::optional<StatusDetails> details;
  int32_t code = 0;
  bool operator==(const Status&) const = default;
};
UNICORV_DECLARE_RECORD(Status);

struct OwnerReference {
  std::string apiVersion;  // 5
  std::string kind;        // 1
  std::string name;        // 3
  UID uid;                 // 4
  std::optional<bool> controller;          // 6
  std::optional<bool> blockOwnerDeletion;  // 7
  bool operator==(const OwnerReference&) const = default;
};
UNICORV_DECLARE_RECORD(OwnerReference);

struct Initializer {
  std::string name;
  bool operator==(const Initializer&) const = default;
};
UNICORV_DECLARE_RECORD(Initializer);

struct Initializers {
  std::vector<Initializer> pending;
  std::optional<Status> result;
  bool operator==(const Initializers&) const = default;
};
UNICORV_DECLARE_RECORD(Initializers);

struct ObjectMeta {
  std::string name;                                 // 1
  std::string generateName;                         // 2
  std::string namespace_;                           // 3, JSON "namespace"
  std::string selfLink;                             // 4
  UID uid;                                          // 5
  std::string resourceVersion;                      // 6
  int64_t generation = 0;                           // 7
  Time creationTimestamp;                           // 8
  std::optional<Time> deletionTimestamp;            // 9
  std::optional<int64_t> deletionGracePeriodSeconds;  // 10
  std::map<std::string, std::string> labels;        // 11
  std::map<std::string, std::string> annotations;   // 12
  std::vector<OwnerReference> ownerReferences;      // 13
  std::optional<Initializers> initializers;         // 16
  std::vector<std::string> finalizers;              // 14
  std::string clusterName;                          // 15
  bool operator==(const ObjectMeta&) const = default;
};
UNICORV_DECLARE_RECORD(ObjectMeta);

// Request options.

struct ListOptions {
  TypeMeta typeMeta;  // inline
  std::string labelSelector;        // 1
  std::string fieldSelector;        // 2
  bool includeUninitialized = false;  // 6
  bool watch = false;               // 3
  std::string resourceVersion;      // 4
  std::optional<int64_t> timeoutSeconds;  // 5
  bool operator==(const ListOptions&) const = default;
};
UNICORV_DECLARE_RECORD(ListOptions);

struct GetOptions {
  TypeMeta typeMeta;
  std::string resourceVersion;
  bool includeUninitialized = false;
  bool operator==(const GetOptions&) const = default;
};
UNICORV_DECLARE_RECORD(GetOptions);

struct ExportOptions {
  TypeMeta typeMeta;
  bool export_ = false;  // JSON "export"
  bool exact = false;
  bool operator==(const ExportOptions&) const = default;
};
UNICORV_DECLARE_RECORD(ExportOptions);

struct Preconditions {
  std::optional<UID> uid;
  bool operator==(const Preconditions&) const = default;
};
UNICORV_DECLARE_RECORD(Preconditions);

// Values of DeleteOptions.propagationPolicy.
inline constexpr char kDeletePropagationOrphan[] = "Orphan";
inline constexpr char kDeletePropagationBackground[] = "Background";
inline constexpr char kDeletePropagationForeground[] = "Foreground";

struct DeleteOptions {
  TypeMeta typeMeta;
  std::optional<int64_t> gracePeriodSeconds;
  std::optional<Preconditions> preconditions;
  std::optional<bool> orphanDependents;
  std::optional<std::string> propagationPolicy;
  bool operator==(const DeleteOptions&) const = default;
};
UNICORV_DECLARE_RECORD(DeleteOptions);

// Discovery.

struct ServerAddressByClientCIDR {
  std::string clientCIDR;
  std::string serverAddress;
  bool operator==(const ServerAddressByClientCIDR&) const = default;
};
UNICORV_DECLARE_RECORD(ServerAddressByClientCIDR);

struct APIVersions {
  TypeMeta typeMeta;
  std::vector<std::string> versions;
  std::vector<ServerAddressByClientCIDR> serverAddressByClientCIDRs;
  // The versions joined with ",".
  std::string String() const;
  bool operator==(const APIVersions&) const = default;
};
UNICORV_DECLARE_RECORD(APIVersions);

struct GroupVersionForDiscovery {
  std::string groupVersion;
  std::string version;
  bool operator==(const GroupVersionForDiscovery&) const = default;
};
UNICORV_DECLARE_RECORD(GroupVersionForDiscovery);

struct APIGroup {
  TypeMeta typeMeta;
  std::string name;
  std::vector<GroupVersionForDiscovery> versions;
  GroupVersionForDiscovery preferredVersion;
  std::vector<ServerAddressByClientCIDR> serverAddressByClientCIDRs;
  bool operator==(const APIGroup&) const = default;
};
UNICORV_DECLARE_RECORD(APIGroup);

struct APIGroupList {
  TypeMeta typeMeta;
  std::vector<APIGroup> groups;
  bool operator==(const APIGroupList&) const = default;
};
UNICORV_DECLARE_RECORD(APIGroupList);

// The verbs of a resource: a JSON array, and in protobuf a message that
// repeats field 1. Held as std::optional<Verbs> where absent and empty differ.
struct Verbs {
  std::vector<std::string> items;
  // "[get list]".
  std::string String() const;
  bool operator==(const Verbs&) const = default;
};
UNICORV_DECLARE_LEAF(Verbs);

struct APIResource {
  std::string name;          // 1
  std::string singularName;  // 6
  bool namespaced = false;   // 2
  std::string kind;          // 3
  std::optional<Verbs> verbs;  // 4
  std::vector<std::string> shortNames;  // 5
  std::vector<std::string> categories;  // 7
  bool operator==(const APIResource&) const = default;
};
UNICORV_DECLARE_RECORD(APIResource);

struct APIResourceList {
  TypeMeta typeMeta;
  std::string groupVersion;
  std::vector<APIResource> resources;  // JSON "resources"
  bool operator==(const APIResourceList&) const = default;
};
UNICORV_DECLARE_RECORD(APIResourceList);

struct RootPaths {
  std::vector<std::string> paths;
  bool operator==(const RootPaths&) const = default;
};
UNICORV_DECLARE_RECORD(RootPaths);

struct Patch {
  bool operator==(const Patch&) const = default;
};
UNICORV_DECLARE_RECORD(Patch);

// Label selectors.

inline constexpr char kLabelSelectorOpIn[] = "In";
inline constexpr char kLabelSelectorOpNotIn[] = "NotIn";
inline constexpr char kLabelSelectorOpExists[] = "Exists";
inline constexpr char kLabelSelectorOpDoesNotExist[] = "DoesNotExist";

struct LabelSelectorRequirement {
  std::string key;
  std::string operator_;  // JSON "operator"
  std::vector<std::string> values;
  bool operator==(const LabelSelectorRequirement&) const = default;
};
UNICORV_DECLARE_RECORD(LabelSelectorRequirement);

// An absent selector (std::nullopt where it is held) matches nothing; a
// present one with no conditions matches everything.
struct LabelSelector {
  std::map<std::string, std::string> matchLabels;
  std::vector<LabelSelectorRequirement> matchExpressions;
  bool operator==(const LabelSelector&) const = default;
};
UNICORV_DECLARE_RECORD(LabelSelector);

// Wire forms of group, version, kind and resource names.
struct GroupResource {
  std::string group;
  std::string resource;
  bool operator==(const GroupResource&) const = default;
};
UNICORV_DECLARE_RECORD(GroupResource);
struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  bool operator==(const GroupVersionResource&) const = default;
};
UNICORV_DECLARE_RECORD(GroupVersionResource);
struct GroupKind {
  std::string group;
  std::string kind;
  bool operator==(const GroupKind&) const = default;
};
UNICORV_DECLARE_RECORD(GroupKind);
struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  bool operator==(const GroupVersionKind&) const = default;
};
UNICORV_DECLARE_RECORD(GroupVersionKind);

}  // namespace unicorv::machinery::apis::meta::v1
