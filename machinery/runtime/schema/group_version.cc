/*
 * Builds and parses the text forms of group, version, kind and resource names, and picks the kind
 * an object takes for a target version. In an apiVersion an empty group is left out together with
 * its slash, and the parsers here accept what GroupVersion::String prints. For a list of targets,
 * GroupVersions asks its GroupVersion entries in order and then prefers an answer that is among
 * the offered kinds.
 */
#include "machinery/runtime/schema/group_version.h"

#include <algorithm>

#include "base/strings/quote.h"

namespace unicorv::machinery::runtime::schema {

// The separator goes before every entry but the first, so an empty list gives
// []schema.GroupVersion{}.
std::string GroupVersionsSourceText(const std::vector<GroupVersion>& list) {
  std::string out = "[]schema.GroupVersion{";
  for (size_t i = 0; i < list.size(); ++i) {
    out += (i ? ", " : "") + std::string("schema.GroupVersion{Group:") + base::strings::Quote(list[i].Group) +
           ", Version:" + base::strings::Quote(list[i].Version) + "}";
  }
  return out + "}";
}

GroupVersionResource GroupResource::WithVersion(std::string version) const { return {Group, std::move(version), Resource}; }
std::string GroupResource::String() const { return Group.empty() ? Resource : Resource + "." + Group; }

GroupVersion GroupVersionResource::GroupVersionOf() const { return GroupVersion(Group, Version); }
// Unlike GroupVersion::String, this keeps the slash when the group is empty ("/v1,
// Resource=pods"), so the text before the comma is not always in apiVersion form.
std::string GroupVersionResource::String() const { return Group + "/" + Version + ", Resource=" + Resource; }
std::string GroupVersionResource::SourceText() const {
  return "schema.GroupVersionResource{Group:" + base::strings::Quote(Group) + ", Version:" +
         base::strings::Quote(Version) + ", Resource:" + base::strings::Quote(Resource) + "}";
}

GroupVersionKind GroupKind::WithVersion(std::string version) const { return {Group, std::move(version), Kind}; }
std::string GroupKind::String() const { return Group.empty() ? Kind : Kind + "." + Group; }

GroupVersion GroupVersionKind::GroupVersionOf() const { return GroupVersion(Group, Version); }
std::string GroupVersionKind::String() const { return Group + "/" + Version + ", Kind=" + Kind; }
std::pair<std::string, std::string> GroupVersionKind::ToAPIVersionAndKind() const {
  return {GroupVersionOf().String(), Kind};
}

std::string GroupVersion::String() const {
  if (Group.empty() && Version.empty()) return "";
  if (Group.empty()) return Version;
  // A group without a version keeps its trailing slash: "apps/" parses back to the same value,
  // while "apps" would be read as a version.
  return Group + "/" + Version;
}

std::pair<GroupVersionKind, bool> GroupVersion::KindForGroupVersionKinds(const std::vector<GroupVersionKind>& kinds) const {
  // An exact match anywhere in the list must win over a group match that comes earlier, hence two
  // passes.
  for (const auto& k : kinds) {
    if (k.Group == Group && k.Version == Version) return {k, true};
  }
  for (const auto& k : kinds) {
    // Only the kind name comes from the match. Target apps/v2 with apps/v1beta1 Deployment on
    // offer gives apps/v2 Deployment, a kind that need not be in the list.
    if (k.Group == Group) return {WithKind(k.Kind), true};
  }
  return {{}, false};
}

std::string GroupVersions::String() const {
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) s += ",";
    s += list[i].String();
  }
  return s;
}

std::pair<GroupVersionKind, bool> GroupVersions::KindForGroupVersionKinds(const std::vector<GroupVersionKind>& kinds) const {
  // One candidate per entry that matched, in list order, which makes that order the preference
  // below.
  std::vector<GroupVersionKind> targets;
  for (const auto& gv : list) {
    auto [t, ok] = gv.KindForGroupVersionKinds(kinds);
    if (ok) targets.push_back(std::move(t));
  }
  if (targets.empty()) return {{}, false};
  if (targets.size() == 1) return {targets[0], true};
  for (const auto& t : targets) {
    for (const auto& k : kinds) {
      if (t == k) return {t, true};
    }
  }
  // No candidate was offered exactly, so each came from a group match and the earliest entry
  // decides.
  return {targets[0], true};
}

GroupResource ParseGroupResource(std::string_view text) {
  // Splitting at the first dot lets a group contain dots: "a.b.c" is resource a in group b.c.
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(dot + 1)), std::string(text.substr(0, dot))};
}

base::Result<GroupVersion> ParseGroupVersion(std::string_view text) {
  if (text.empty() || text == "/") return GroupVersion();
  size_t slashes = std::count(text.begin(), text.end(), '/');
  if (slashes == 0) return GroupVersion("", std::string(text));
  if (slashes == 1) {
    size_t s = text.find('/');
    return GroupVersion(std::string(text.substr(0, s)), std::string(text.substr(s + 1)));
  }
  return base::InvalidArgument("unexpected GroupVersion string: " + std::string(text));
}

GroupVersionKind FromAPIVersionAndKind(std::string_view api_version, std::string_view kind) {
  // ParseGroupVersion's reading, on views: every decoded and encoded object
  // comes here, and the parse's result was made only to be copied.
  if (api_version.empty() || api_version == "/") return {"", "", std::string(kind)};
  const size_t s = api_version.find('/');
  if (s == std::string_view::npos) return {"", std::string(api_version), std::string(kind)};
  // A second slash is what ParseGroupVersion refuses; here it drops group and version but keeps
  // the kind. The two functions must change together.
  if (api_version.find('/', s + 1) != std::string_view::npos) return {"", "", std::string(kind)};
  return {std::string(api_version.substr(0, s)), std::string(api_version.substr(s + 1)), std::string(kind)};
}

std::pair<std::string, std::string> ToAPIVersionAndKind(const GroupVersionKind* gvk) {
  if (gvk == nullptr) return {"", ""};
  return gvk->ToAPIVersionAndKind();
}

}  // namespace unicorv::machinery::runtime::schema
