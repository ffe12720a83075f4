// The metadata records that every API object, list, request option, status and
// discovery document carries. Members carry the records' own CamelCase field
// names (ObjectMeta::Namespace, TypeMeta::APIVersion), which generic code and
// validators rely on; Status's status text is Status_, since a member cannot
// share its class's name. Field tables (JSON names, protobuf numbers, omit
// rules) are in records.cc.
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
  std::string Kind;        // "kind,omitempty" = 1
  std::string APIVersion;  // "apiVersion,omitempty" = 2
  bool operator==(const TypeMeta&) const = default;
};
UNICORV_DECLARE_RECORD(TypeMeta);

struct ListMeta {
  std::string SelfLink;         // 1
  std::string ResourceVersion;  // 2
  bool operator==(const ListMeta&) const = default;
};
UNICORV_DECLARE_RECORD(ListMeta);

struct StatusCause {
  std::string Type;  // JSON "reason"
  std::string Message;
  std::string Field;
  bool operator==(const StatusCause&) const = default;
};
UNICORV_DECLARE_RECORD(StatusCause);

struct StatusDetails {
  std::string Name;
  std::string Group;
  std::string Kind;
  v1::UID UID;
  std::vector<StatusCause> Causes;
  int32_t RetryAfterSeconds = 0;
  bool operator==(const StatusDetails&) const = default;
};
UNICORV_DECLARE_RECORD(StatusDetails);

// Values of Status.status.
inline constexpr char kStatusSuccess[] = "Success";
inline constexpr char kStatusFailure[] = "Failure";

// The result of an operation that returns no object, and the body of every
// API error.
struct Status {
  v1::TypeMeta TypeMeta;  // inline
  v1::ListMeta ListMeta;
  std::string Status_;
  std::string Message;
  std::string Reason;
  std::optional<v1::StatusDetails> Details;
  int32_t Code = 0;
  bool operator==(const Status&) const = default;
};
UNICORV_DECLARE_RECORD(Status);

struct OwnerReference {
  std::string APIVersion;  // 5
  std::string Kind;        // 1
  std::string Name;        // 3
  v1::UID UID;                 // 4
  std::optional<bool> Controller;          // 6
  std::optional<bool> BlockOwnerDeletion;  // 7
  bool operator==(const OwnerReference&) const = default;
};
UNICORV_DECLARE_RECORD(OwnerReference);

struct Initializer {
  std::string Name;
  bool operator==(const Initializer&) const = default;
};
UNICORV_DECLARE_RECORD(Initializer);

struct Initializers {
  // Absent is written null, apart from an empty list.
  std::optional<std::vector<Initializer>> Pending;
  std::optional<v1::Status> Result;
  bool operator==(const Initializers&) const = default;
};
UNICORV_DECLARE_RECORD(Initializers);

struct ObjectMeta {
  std::string Name;                                 // 1
  std::string GenerateName;                         // 2
  std::string Namespace;                           // 3, JSON "namespace"
  std::string SelfLink;                             // 4
  v1::UID UID;                                          // 5
  std::string ResourceVersion;                      // 6
  int64_t Generation = 0;                           // 7
  v1::Time CreationTimestamp;                           // 8
  std::optional<v1::Time> DeletionTimestamp;            // 9
  std::optional<int64_t> DeletionGracePeriodSeconds;  // 10
  std::map<std::string, std::string> Labels;        // 11
  std::map<std::string, std::string> Annotations;   // 12
  std::vector<OwnerReference> OwnerReferences;      // 13
  reflect::Box<v1::Initializers> Initializers;         // 16, mostly absent: out of line
  std::vector<std::string> Finalizers;              // 14
  std::string ClusterName;                          // 15
  bool operator==(const ObjectMeta&) const = default;
};
UNICORV_DECLARE_RECORD(ObjectMeta);

// Request options.

struct ListOptions {
  v1::TypeMeta TypeMeta;  // inline
  std::string LabelSelector;        // 1
  std::string FieldSelector;        // 2
  bool IncludeUninitialized = false;  // 6
  bool Watch = false;               // 3
  std::string ResourceVersion;      // 4
  std::optional<int64_t> TimeoutSeconds;  // 5
  bool operator==(const ListOptions&) const = default;
};
UNICORV_DECLARE_RECORD(ListOptions);

struct GetOptions {
  v1::TypeMeta TypeMeta;
  std::string ResourceVersion;
  bool IncludeUninitialized = false;
  bool operator==(const GetOptions&) const = default;
};
UNICORV_DECLARE_RECORD(GetOptions);

struct ExportOptions {
  v1::TypeMeta TypeMeta;
  bool Export = false;  // JSON "export"
  bool Exact = false;
  bool operator==(const ExportOptions&) const = default;
};
UNICORV_DECLARE_RECORD(ExportOptions);

struct Preconditions {
  std::optional<v1::UID> UID;
  bool operator==(const Preconditions&) const = default;
};
UNICORV_DECLARE_RECORD(Preconditions);

// Values of DeleteOptions.propagationPolicy.
inline constexpr char kDeletePropagationOrphan[] = "Orphan";
inline constexpr char kDeletePropagationBackground[] = "Background";
inline constexpr char kDeletePropagationForeground[] = "Foreground";

struct DeleteOptions {
  v1::TypeMeta TypeMeta;
  std::optional<int64_t> GracePeriodSeconds;
  std::optional<v1::Preconditions> Preconditions;
  std::optional<bool> OrphanDependents;
  std::optional<std::string> PropagationPolicy;
  bool operator==(const DeleteOptions&) const = default;
};
UNICORV_DECLARE_RECORD(DeleteOptions);

// Discovery.

struct ServerAddressByClientCIDR {
  std::string ClientCIDR;
  std::string ServerAddress;
  bool operator==(const ServerAddressByClientCIDR&) const = default;
};
UNICORV_DECLARE_RECORD(ServerAddressByClientCIDR);

struct APIVersions {
  v1::TypeMeta TypeMeta;
  std::vector<std::string> Versions;
  std::vector<ServerAddressByClientCIDR> ServerAddressByClientCIDRs;
  // The versions joined with ",".
  std::string String() const;
  bool operator==(const APIVersions&) const = default;
};
UNICORV_DECLARE_RECORD(APIVersions);

struct GroupVersionForDiscovery {
  std::string GroupVersion;
  std::string Version;
  bool operator==(const GroupVersionForDiscovery&) const = default;
};
UNICORV_DECLARE_RECORD(GroupVersionForDiscovery);

struct APIGroup {
  v1::TypeMeta TypeMeta;
  std::string Name;
  std::vector<GroupVersionForDiscovery> Versions;
  GroupVersionForDiscovery PreferredVersion;
  std::vector<ServerAddressByClientCIDR> ServerAddressByClientCIDRs;
  bool operator==(const APIGroup&) const = default;
};
UNICORV_DECLARE_RECORD(APIGroup);

struct APIGroupList {
  v1::TypeMeta TypeMeta;
  std::vector<APIGroup> Groups;
  bool operator==(const APIGroupList&) const = default;
};
UNICORV_DECLARE_RECORD(APIGroupList);

// The verbs of a resource: a JSON array, and in protobuf a message that
// repeats field 1. Held as std::optional<Verbs> where absent and empty differ.
struct Verbs {
  std::vector<std::string> Items;
  // "[get list]".
  std::string String() const;
  bool operator==(const Verbs&) const = default;
};
UNICORV_DECLARE_LEAF(Verbs);

struct APIResource {
  std::string Name;          // 1
  std::string SingularName;  // 6
  bool Namespaced = false;   // 2
  std::string Kind;          // 3
  std::optional<v1::Verbs> Verbs;  // 4
  std::vector<std::string> ShortNames;  // 5
  std::vector<std::string> Categories;  // 7
  bool operator==(const APIResource&) const = default;
};
UNICORV_DECLARE_RECORD(APIResource);

struct APIResourceList {
  v1::TypeMeta TypeMeta;
  std::string GroupVersion;
  std::vector<APIResource> APIResources;  // JSON "resources"
  bool operator==(const APIResourceList&) const = default;
};
UNICORV_DECLARE_RECORD(APIResourceList);

struct RootPaths {
  std::vector<std::string> Paths;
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
  std::string Key;
  std::string Operator;  // JSON "operator"
  std::vector<std::string> Values;
  bool operator==(const LabelSelectorRequirement&) const = default;
};
UNICORV_DECLARE_RECORD(LabelSelectorRequirement);

// An absent selector (std::nullopt where it is held) matches nothing; a
// present one with no conditions matches everything.
struct LabelSelector {
  std::map<std::string, std::string> MatchLabels;
  std::vector<LabelSelectorRequirement> MatchExpressions;
  bool operator==(const LabelSelector&) const = default;
};
UNICORV_DECLARE_RECORD(LabelSelector);

// Wire forms of group, version, kind and resource names.
struct GroupResource {
  std::string Group;
  std::string Resource;
  std::string String() const { return Group.empty() ? Resource : Resource + "." + Group; }
  bool operator==(const GroupResource&) const = default;
};
UNICORV_DECLARE_RECORD(GroupResource);
struct GroupVersionResource {
  std::string Group;
  std::string Version;
  std::string Resource;
  std::string String() const { return Group + "/" + Version + ", Resource=" + Resource; }
  bool operator==(const GroupVersionResource&) const = default;
};
UNICORV_DECLARE_RECORD(GroupVersionResource);
struct GroupKind {
  std::string Group;
  std::string Kind;
  std::string String() const { return Group.empty() ? Kind : Kind + "." + Group; }
  bool operator==(const GroupKind&) const = default;
};
UNICORV_DECLARE_RECORD(GroupKind);
struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
  std::string String() const { return Group + "/" + Version + ", Kind=" + Kind; }
  bool operator==(const GroupVersionKind&) const = default;
};
UNICORV_DECLARE_RECORD(GroupVersionKind);

// A group version whose JSON form is its text as a JSON string.
struct GroupVersion {
  std::string Group;
  std::string Version;
  bool Empty() const { return Group.empty() && Version.empty(); }
  // "", the version alone for the core group, else "group/version".
  std::string String() const;
  // Fails with "illegal GroupVersion %v: contains more than one /".
  base::Result<std::string> MarshalJSON() const;
  // The value must be a JSON string holding a group version; on failure the
  // record is unchanged. UnmarshalText takes the same (quoted) input.
  base::Status UnmarshalJSON(std::string_view json);
  base::Status UnmarshalText(std::string_view text) { return UnmarshalJSON(text); }
  bool operator==(const GroupVersion&) const = default;
};
UNICORV_DECLARE_LEAF(GroupVersion);

}  // namespace unicorv::machinery::apis::meta::v1
