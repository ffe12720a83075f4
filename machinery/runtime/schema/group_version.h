// Group, version, kind and resource names of API objects, their text forms
// and parsers, and the choice of a kind for a target version.
//
// Thread safety: plain values.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::machinery::runtime::schema {

struct GroupVersionKind;
struct GroupVersionResource;

struct GroupResource {
  std::string Group;
  std::string Resource;
  GroupVersionResource WithVersion(std::string version) const;
  bool Empty() const { return Group.empty() && Resource.empty(); }
  // "resource" or "resource.group".
  std::string String() const;
  bool operator==(const GroupResource&) const = default;
};

struct GroupVersionResource {
  std::string Group;
  std::string Version;
  std::string Resource;
  GroupResource GroupResourceOf() const { return {Group, Resource}; }
  struct GroupVersion GroupVersionOf() const;
  bool Empty() const { return Group.empty() && Version.empty() && Resource.empty(); }
  // "group/version, Resource=resource".
  std::string String() const;
  // schema.GroupVersionResource{Group:"", Version:"v1", Resource:"pods"}.
  std::string SourceText() const;
  bool operator==(const GroupVersionResource&) const = default;
};

struct GroupKind {
  std::string Group;
  std::string Kind;
  GroupVersionKind WithVersion(std::string version) const;
  bool Empty() const { return Group.empty() && Kind.empty(); }
  std::string String() const;
  bool operator==(const GroupKind&) const = default;
};

struct GroupVersion;

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
  GroupKind GroupKindOf() const { return {Group, Kind}; }
  struct GroupVersion GroupVersionOf() const;
  bool Empty() const { return Group.empty() && Version.empty() && Kind.empty(); }
  // "group/version, Kind=kind".
  std::string String() const;
  // (apiVersion, kind).
  std::pair<std::string, std::string> ToAPIVersionAndKind() const;
  bool operator==(const GroupVersionKind&) const = default;
};

// What picks the kind to produce when converting an object registered under
// `kinds` (the group versioner contract).
class GroupVersioner {
 public:
  virtual ~GroupVersioner() = default;
  // The target kind and true, or the empty kind and false.
  virtual std::pair<GroupVersionKind, bool> KindForGroupVersionKinds(const std::vector<GroupVersionKind>& kinds) const = 0;
  // Text for messages.
  virtual std::string String() const = 0;
};

struct GroupVersion : GroupVersioner {
  std::string Group;
  std::string Version;
  GroupVersion() = default;
  GroupVersion(std::string g, std::string v) : Group(std::move(g)), Version(std::move(v)) {}
  GroupVersion(const GroupVersion&) = default;
  GroupVersion& operator=(const GroupVersion&) = default;

  bool Empty() const { return Group.empty() && Version.empty(); }
  // "", "version" for the core group, else "group/version".
  std::string String() const override;
  GroupVersionKind WithKind(std::string kind) const { return {Group, Version, std::move(kind)}; }
  GroupVersionResource WithResource(std::string resource) const { return {Group, Version, std::move(resource)}; }
  std::pair<GroupVersionKind, bool> KindForGroupVersionKinds(const std::vector<GroupVersionKind>& kinds) const override;
  bool operator==(const GroupVersion& o) const { return Group == o.Group && Version == o.Version; }
};

struct GroupVersions : GroupVersioner {
  std::vector<GroupVersion> list;
  GroupVersions() = default;
  explicit GroupVersions(std::vector<GroupVersion> l) : list(std::move(l)) {}
  std::string String() const override;
  std::pair<GroupVersionKind, bool> KindForGroupVersionKinds(const std::vector<GroupVersionKind>& kinds) const override;
  // The same versions in the same order.
  bool operator==(const GroupVersions& o) const { return list == o.list; }
};

// The source form of a list of group versions, for messages:
// []schema.GroupVersion{schema.GroupVersion{Group:"apps", Version:"v1"}, ...}.
std::string GroupVersionsSourceText(const std::vector<GroupVersion>& list);

// Never fails: text before the first dot is the resource, the rest the group.
GroupResource ParseGroupResource(std::string_view text);
// "" and "/" give the empty value; more than one slash is an error.
base::Result<GroupVersion> ParseGroupVersion(std::string_view text);
// Never fails: an unparsable apiVersion gives an empty group and version.
GroupVersionKind FromAPIVersionAndKind(std::string_view api_version, std::string_view kind);
// An absent kind gives two empty texts.
std::pair<std::string, std::string> ToAPIVersionAndKind(const GroupVersionKind* gvk);

}  // namespace unicorv::machinery::runtime::schema

template <>
struct std::hash<unicorv::machinery::runtime::schema::GroupVersionKind> {
  size_t operator()(const unicorv::machinery::runtime::schema::GroupVersionKind& k) const {
    size_t h = std::hash<std::string>()(k.Group);
    h = h * 31 + std::hash<std::string>()(k.Version);
    return h * 31 + std::hash<std::string>()(k.Kind);
  }
};
template <>
struct std::hash<unicorv::machinery::runtime::schema::GroupVersion> {
  size_t operator()(const unicorv::machinery::runtime::schema::GroupVersion& k) const {
    return std::hash<std::string>()(k.Group) * 31 + std::hash<std::string>()(k.Version);
  }
};
template <>
struct std::hash<unicorv::machinery::runtime::schema::GroupVersions> {
  size_t operator()(const unicorv::machinery::runtime::schema::GroupVersions& l) const {
    size_t h = l.list.size();
    for (const auto& gv : l.list) h = h * 31 + std::hash<unicorv::machinery::runtime::schema::GroupVersion>()(gv);
    return h;
  }
};

template <>
struct std::hash<unicorv::machinery::runtime::schema::GroupKind> {
  size_t operator()(const unicorv::machinery::runtime::schema::GroupKind& k) const {
    return std::hash<std::string>()(k.Group) * 31 + std::hash<std::string>()(k.Kind);
  }
};
template <>
struct std::hash<unicorv::machinery::runtime::schema::GroupResource> {
  size_t operator()(const unicorv::machinery::runtime::schema::GroupResource& k) const {
    return std::hash<std::string>()(k.Group) * 31 + std::hash<std::string>()(k.Resource);
  }
};
template <>
struct std::hash<unicorv::machinery::runtime::schema::GroupVersionResource> {
  size_t operator()(const unicorv::machinery::runtime::schema::GroupVersionResource& k) const {
    size_t h = std::hash<std::string>()(k.Group);
    h = h * 31 + std::hash<std::string>()(k.Version);
    return h * 31 + std::hash<std::string>()(k.Resource);
  }
};
