/*
 * Turns a group's record and storage table into routes of the server's REST container and into
 * discovery documents. Both install calls check their precondition first, so a refusal there
 * leaves the container untouched. They then hand the versions to InstallAPIResources, which
 * describes each one through GetAPIGroupVersion and installs it. Discovery is added last, and only
 * if every version went in or was skipped for lack of storage.
 */
#include "server/server/apigroup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/apis/meta/v1/option_docs.h"
#include "server/endpoints/discovery/discovery.h"
#include "server/endpoints/handlers/proxy.h"
#include "server/endpoints/installer.h"
#include "server/server/genericapiserver.h"

namespace unicorv::server::server {
namespace {

namespace metav1 = machinery::apis::meta::v1;
namespace discovery = endpoints::discovery;
using base::strings::Quote;

// A group-less version stands alone: {"", "v1"} gives "v1", while {"extensions", "v1beta1"} gives
// "extensions/v1beta1".
std::string VersionText(const machinery::runtime::GroupVersion& gv) {
  return gv.Group.empty() ? gv.Version : gv.Group + "/" + gv.Version;
}

}  // namespace

// The storage table is an ordered map, so the same record gives the same text each time. A "v1"
// holding "pods" and "pods/status" prints as map[v1:[pods pods/status]].
std::string APIGroupInfo::String() const {
  std::vector<std::string> versions;
  for (const auto& gv : GroupMeta.GroupVersions) versions.push_back(VersionText(gv));
  std::vector<std::string> storage;
  for (const auto& [v, paths] : VersionedResourcesStorageMap) {
    std::vector<std::string> names;
    for (const auto& [p, _] : paths) names.push_back(p);
    storage.push_back(v + ":[" + fmt::format("{}", fmt::join(names, " ")) + "]");
  }
  // Doubled braces are fmt's escape for literal ones. The two optional versions print as <nil>
  // when unset, so they are tested before being dereferenced.
  return fmt::format(
      "&APIGroupInfo{{GroupMeta:{{GroupVersion:{} GroupVersions:[{}]}} VersionedResourcesStorageMap:map[{}] "
      "OptionsExternalVersion:{} MetaGroupVersion:{}}}",
      VersionText(GroupMeta.GroupVersion), fmt::join(versions, " "), fmt::join(storage, " "),
      OptionsExternalVersion ? VersionText(*OptionsExternalVersion) : "<nil>",
      MetaGroupVersion ? VersionText(*MetaGroupVersion) : "<nil>");
}

APIGroupInfo NewDefaultAPIGroupInfo(const std::string& group,
                                    const machinery::machinery::registered::APIRegistrationManager& registry,
                                    const machinery::runtime::Scheme* scheme,
                                    const machinery::runtime::ParameterCodec* codec,
                                    std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> codecs) {
  auto meta = registry.Group(group);
  if (!meta.ok()) {
    // The empty group gets its own message, since the general one would show a blank where the
    // name belongs.
    if (group.empty()) base::LogFatal("The legacy v1 API is not registered.");
    base::LogFatal("Group {} is not registered.", group);
  }
  APIGroupInfo info;
  info.GroupMeta = *meta;
  info.OptionsExternalVersion = machinery::runtime::GroupVersion{"", "v1"};
  info.Scheme = scheme;
  info.ParameterCodec = codec;
  info.NegotiatedSerializer = std::move(codecs);
  return info;
}

// Gathers what one version's installation needs from the group's record and from the server's own
// admission, context mapper and timeout. It changes nothing on the server. A version without
// storage gives an empty Storage table rather than an error.
endpoints::APIGroupVersion GenericAPIServer::GetAPIGroupVersion(const APIGroupInfo& info,
                                                               const machinery::runtime::GroupVersion& gv,
                                                               const std::string& prefix) const {
  endpoints::APIGroupVersion v;
  if (auto it = info.VersionedResourcesStorageMap.find(gv.Version); it != info.VersionedResourcesStorageMap.end()) {
    // Paths that differ only in case fall together here, and the last in map order wins: "Pods"
    // sorts before "pods", so the storage under "pods" would stay.
    for (const auto& [path, storage] : it->second) v.Storage[base::strings::ToLower(path)] = storage;
  }
  v.Root = prefix;
  v.GroupVersion = gv;
  v.MetaGroupVersion = info.MetaGroupVersion;
  v.Mapper = info.GroupMeta.RESTMapper;
  v.Serializer = info.NegotiatedSerializer;
  v.ParameterCodec = info.ParameterCodec;
  // One Scheme fills all six of the roles that follow.
  v.Typer = info.Scheme;
  v.Creater = info.Scheme;
  v.Convertor = info.Scheme;
  v.Copier = info.Scheme;
  v.Defaulter = info.Scheme;
  v.UnsafeConvertor = info.Scheme;
  v.Admit = admission_;
  v.Context = mapper_;
  v.MinRequestTimeout = min_request_timeout_;
  v.SubresourceGroupVersionKind = info.SubresourceGroupVersionKind;
  // The metadata group's text comes first and the group's hook is asked only when there is none,
  // so a group cannot replace the metadata texts. With neither, the result is null. The hook is
  // captured by copy, so it does not depend on `info` staying alive.
  v.OptionDocs = [group = info.OptionDocs](const machinery::reflect::TypeInfo* t) {
    const std::map<std::string, std::string>* docs = metav1::OptionDocsOf(t);
    return docs || !group ? docs : group(t);
  };
  // Filled from `v`, so this must stay below the assignments of Storage, Serializer and Context;
  // the proxy then finds resources under the same lower-cased paths. The handler's captured
  // pointer keeps the object alive.
  auto proxy = std::make_shared<endpoints::handlers::ProxyHandler>();
  // For "/apis" and extensions/v1beta1 this is "/apis/extensions/v1beta1/proxy/"; for "/api" and
  // the group-less v1 it is "/api/v1/proxy/".
  proxy->Prefix = prefix + "/" + (gv.Group.empty() ? "" : gv.Group + "/") + gv.Version + "/proxy/";
  proxy->Storage = v.Storage;
  proxy->Serializer = v.Serializer;
  proxy->Mapper = v.Context;
  v.ProxyHandler = [proxy](base::http::ServerRequest& r, base::http::ResponseWriter& w) { proxy->ServeHTTP(r, w); };
  return v;
}

// GroupVersions decides what is installed and in which order; storage filed under a version it
// does not name is never looked at. The first refusal ends the loop, and nothing here takes back
// the versions already installed.
base::Status GenericAPIServer::InstallAPIResources(const std::string& prefix, const APIGroupInfo& info) {
  for (const auto& gv : info.GroupMeta.GroupVersions) {
    auto it = info.VersionedResourcesStorageMap.find(gv.Version);
    // A version missing from the table and one with an empty entry are treated alike: a warning,
    // not an error.
    if (it == info.VersionedResourcesStorageMap.end() || it->second.empty()) {
      base::LogWarning("Skipping API {} because it has no resources.", VersionText(gv));
      continue;
    }
    auto v = GetAPIGroupVersion(info, gv, prefix);
    if (info.OptionsExternalVersion) v.OptionsExternalVersion = info.OptionsExternalVersion;
    if (auto err = v.InstallREST(handler_->RESTContainer())) {
      return base::InvalidArgument(fmt::format("Unable to setup API {}: {}", info.String(), err.Text()));
    }
  }
  return base::OkStatus();
}

// The prefix must be one of the server's legacy prefixes, which the refusal lists in full.
base::Status GenericAPIServer::InstallLegacyAPIGroup(const std::string& prefix, const APIGroupInfo& info) {
  if (!legacy_prefixes_.contains(prefix)) {
    std::vector<std::string> allowed(legacy_prefixes_.begin(), legacy_prefixes_.end());
    return base::InvalidArgument(fmt::format("{} is not in the allowed legacy API prefixes: [{}]", Quote(prefix),
                                             fmt::join(allowed, " ")));
  }
  if (auto st = InstallAPIResources(prefix, info); !st.ok()) return st;
  std::vector<std::string> versions;
  // Names come without a group and straight from the record, whether or not the version has
  // storage.
  for (const auto& gv : info.GroupMeta.GroupVersions) versions.push_back(gv.Version);
  // Only the handler gets the stripping serializer; the web service itself is built with the plain
  // one.
  auto strip = discovery::StripVersion(serializer_);
  handler_->RESTContainer().Add(discovery::DiscoveryWebService(
      prefix, "get available API versions", "getAPIVersions", *serializer_,
      discovery::LegacyRootAPIHandler(discovery_addresses_, strip, mapper_, versions),
      machinery::reflect::TypeOf<metav1::APIVersions>()));
  return base::OkStatus();
}

// Needs a preferred version with both group and version set, because these name the group's
// document and its entry in the list.
base::Status GenericAPIServer::InstallAPIGroup(const APIGroupInfo& info) {
  const auto& preferred = info.GroupMeta.GroupVersion;
  if (preferred.Group.empty()) {
    return base::InvalidArgument("cannot register handler with an empty group for " + info.String());
  }
  if (preferred.Version.empty()) {
    return base::InvalidArgument("cannot register handler with an empty version for " + info.String());
  }
  if (auto st = InstallAPIResources("/apis", info); !st.ok()) return st;
  metav1::APIGroup group;
  group.Name = preferred.Group;
  for (const auto& gv : info.GroupMeta.GroupVersions) {
    auto it = info.VersionedResourcesStorageMap.find(gv.Version);
    // The same test by which InstallAPIResources skips a version, so the document names only
    // versions that got routes. If none did, the list is empty and the group is still published.
    if (it == info.VersionedResourcesStorageMap.end() || it->second.empty()) continue;
    group.Versions.push_back({VersionText(gv), gv.Version});
  }
  // Taken from the record without a look at the list above, so it is set even when that list is
  // empty.
  group.PreferredVersion = {VersionText(preferred), preferred.Version};
  discovery_groups_->AddGroup(group);
  auto serializer = preferred.Group == "extensions" ? discovery::StripVersion(serializer_) : serializer_;
  handler_->RESTContainer().Add(discovery::DiscoveryWebService(
      "/apis/" + group.Name, "get information of a group", "getAPIGroup", *serializer_,
      discovery::APIGroupHandler(serializer, mapper_, group), machinery::reflect::TypeOf<metav1::APIGroup>()));
  return base::OkStatus();
}

}  // namespace unicorv::server::server
