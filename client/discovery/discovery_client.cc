#include "client/discovery/discovery_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "client/discovery/helper.h"
#include "client/rest/request.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::client::discovery {
namespace {

namespace apierrors = machinery::api::errors;
namespace runtime = machinery::runtime;

// The discovery kinds are the same in every group; a scheme of their own
// keeps discovery independent of which API groups a process installs.
const runtime::serializer::CodecFactory& DiscoveryCodecs() {
  static const auto& f = *[] {
    auto* s = new runtime::Scheme;
    metav1::AddToGroupVersion(s, metav1::Unversioned());
    return new runtime::serializer::CodecFactory(s);
  }();
  return f;
}

bool NotServed(const Error& err) { return apierrors::IsNotFound(err) || apierrors::IsForbidden(err); }

Error Err(std::string msg) { return Error(base::InvalidArgument(std::move(msg))); }

template <typename T>
Answer<T> GetInto(const rest::RESTClient& c, const std::string& path) {
  auto obj = runtime::MakeObject(T{});
  Error err = c.Get().AbsPath({path}).Do().Into(obj);
  if (err) return {T{}, err};
  return {*obj->template As<T>(), {}};
}

template <typename T>
Answer<T> GetInto(const rest::RESTClient& c, const std::string& path, T start) {
  auto obj = runtime::MakeObject(std::move(start));
  Error err = c.Get().AbsPath({path}).Do().Into(obj);
  return {*obj->template As<T>(), err};
}

// The legacy versions as a group with the empty name, preferring the first.
metav1::APIGroup APIVersionsToAPIGroup(const metav1::APIVersions& v) {
  metav1::APIGroup g;
  for (const auto& ver : v.Versions) g.Versions.push_back({ver, ver});
  if (!g.Versions.empty()) g.PreferredVersion = g.Versions[0];
  return g;
}

// Runs attempt again, once, when it met failed group versions.
Answer<ResourceLists> WithRetries(int max_retries, const std::function<Answer<ResourceLists>()>& attempt) {
  Answer<ResourceLists> out;
  for (int i = 0; i < max_retries; ++i) {
    out = attempt();
    if (!out.second) return out;
    if (!AsGroupDiscoveryFailed(out.second)) return {{}, out.second};
  }
  return out;
}

bool StringDoesntExistIn(const std::string& s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) == list.end();
}

std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

}  // namespace

std::string ErrGroupDiscoveryFailed::Text() const {
  std::vector<std::string> entries;
  for (const auto& [gv, err] : Groups) entries.push_back(fmt::format("{}: {}", gv.String(), err.Text()));
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) joined += (i ? ", " : "") + entries[i];
  return "unable to retrieve the complete list of server APIs: " + joined;
}

const ErrGroupDiscoveryFailed* AsGroupDiscoveryFailed(const Error& err) { return err.As<ErrGroupDiscoveryFailed>(); }

Answer<metav1::APIGroupList> DiscoveryClient::ServerGroups() const {
  auto [legacy, legacy_err] = GetInto<metav1::APIVersions>(*restClient_, LegacyPrefix);
  if (legacy_err && !NotServed(legacy_err)) return {{}, legacy_err};
  auto [groups, groups_err] = GetInto<metav1::APIGroupList>(*restClient_, "/apis");
  if (groups_err) {
    if (!NotServed(groups_err)) return {{}, groups_err};
    groups = metav1::APIGroupList{};
  }
  if (!legacy_err && !legacy.Versions.empty()) groups.Groups.push_back(APIVersionsToAPIGroup(legacy));
  return {std::move(groups), {}};
}

Answer<metav1::APIResourceList> DiscoveryClient::ServerResourcesForGroupVersion(const std::string& group_version) const {
  if (group_version.empty()) return {{}, Err("groupVersion shouldn't be empty")};
  bool legacy = !LegacyPrefix.empty() && group_version == "v1";
  std::string path = legacy ? LegacyPrefix + "/" + group_version : "/apis/" + group_version;
  metav1::APIResourceList start;
  start.GroupVersion = group_version;
  auto [list, err] = GetInto<metav1::APIResourceList>(*restClient_, path, start);
  if (!err) return {std::move(list), {}};
  // An older server without the core group still answers for it.
  if (group_version == "v1" && NotServed(err)) return {std::move(start), {}};
  return {{}, err};
}

Answer<ResourceLists> DiscoveryClient::serverResources() const {
  auto [groups, err] = ServerGroups();
  if (err) return {{}, err};
  ResourceLists result;
  std::map<GroupVersion, Error, GroupVersionLess> failed;
  for (const auto& g : groups.Groups) {
    for (const auto& v : g.Versions) {
      auto [list, e] = ServerResourcesForGroupVersion(v.GroupVersion);
      if (e) {
        failed[GroupVersion(g.Name, v.Version)] = e;
        continue;
      }
      result.push_back(std::move(list));
    }
  }
  if (failed.empty()) return {std::move(result), {}};
  return {std::move(result), Error(std::make_shared<ErrGroupDiscoveryFailed>(std::move(failed)))};
}

Answer<ResourceLists> DiscoveryClient::ServerResources() const {
  return WithRetries(2, [this] { return serverResources(); });
}

Answer<ResourceLists> DiscoveryClient::serverPreferredResources() const {
  auto [groups, err] = ServerGroups();
  if (err) return {{}, err};
  using GroupResource = std::pair<std::string, std::string>;
  std::map<GroupResource, std::string> chosen_version;
  std::map<GroupResource, metav1::APIResource> chosen;
  std::map<std::pair<std::string, std::string>, size_t> output;  // (group, version) -> index in result
  std::vector<GroupResource> order;
  ResourceLists result;
  std::map<GroupVersion, Error, GroupVersionLess> failed;
  for (const auto& g : groups.Groups) {
    for (const auto& v : g.Versions) {
      auto [list, e] = ServerResourcesForGroupVersion(v.GroupVersion);
      if (e) {
        failed[GroupVersion(g.Name, v.Version)] = e;
        continue;
      }
      metav1::APIResourceList out;
      out.GroupVersion = v.GroupVersion;
      output[{g.Name, v.Version}] = result.size();
      result.push_back(std::move(out));
      for (const auto& r : list.APIResources) {
        if (r.Name.find('/') != std::string::npos) continue;
        GroupResource key{g.Name, r.Name};
        auto it = chosen_version.find(key);
        if (it != chosen_version.end() && g.PreferredVersion.Version != v.Version) continue;
        if (it == chosen_version.end()) order.push_back(key);
        chosen_version[key] = v.Version;
        chosen[key] = r;
      }
    }
  }
  for (const auto& key : order) {
    result[output[{key.first, chosen_version[key]}]].APIResources.push_back(chosen[key]);
  }
  if (failed.empty()) return {std::move(result), {}};
  return {std::move(result), Error(std::make_shared<ErrGroupDiscoveryFailed>(std::move(failed)))};
}

Answer<ResourceLists> DiscoveryClient::ServerPreferredResources() const {
  return WithRetries(2, [this] { return serverPreferredResources(); });
}

Answer<ResourceLists> DiscoveryClient::ServerPreferredNamespacedResources() const {
  auto [lists, err] = ServerPreferredResources();
  ResourcePredicateFunc namespaced([](const std::string&, const metav1::APIResource& r) { return r.Namespaced; });
  return {FilteredBy(namespaced, lists), err};
}

Answer<machinery::version::Info> DiscoveryClient::ServerVersion() const {
  auto [body, err] = restClient_->Get().AbsPath({"/version"}).Do().Raw();
  if (err) return {{}, err};
  machinery::version::Info info;
  if (auto s = machinery::reflect::FromJson(body, &info); !s.ok()) {
    return {{}, Err(fmt::format("got '{}': {}", body, s.message()))};
  }
  return {std::move(info), {}};
}

Answer<SwaggerDocument> DiscoveryClient::SwaggerSchema(const GroupVersion& version) const {
  if (version.Group.empty() && version.Version.empty()) return {{}, Err("groupVersion cannot be empty")};
  auto [groups, err] = ServerGroups();
  if (err) return {{}, err};
  std::vector<std::string> supported = metav1::ExtractGroupVersions(groups);
  std::string wanted = version.String();
  if (StringDoesntExistIn(wanted, supported)) {
    return {{},
            Err(fmt::format("API version: {} is not supported by the server. Use one of: {}", wanted,
                            ListText(supported)))};
  }
  std::string path = !LegacyPrefix.empty() && version.Group.empty() && version.Version == "v1"
                         ? "/swaggerapi" + LegacyPrefix + "/" + version.Version
                         : "/swaggerapi/apis/" + version.Group + "/" + version.Version;
  auto [body, get_err] = restClient_->Get().AbsPath({path}).Do().Raw();
  if (get_err) return {{}, get_err};
  SwaggerDocument doc;
  base::Status s = machinery::reflect::ParseJsonValue(body, &doc);
  if (s.ok() && !doc.is_map()) s = base::InvalidArgument("an API declaration is a JSON object");
  if (!s.ok()) return {{}, Err(fmt::format("got '{}': {}", body, s.message()))};
  return {std::move(doc), {}};
}

Answer<SwaggerDocument> DiscoveryClient::OpenAPISchema() const {
  auto [body, err] = restClient_->Get().AbsPath({"/swagger.json"}).Do().Raw();
  if (err) return {{}, err};
  SwaggerDocument doc;
  if (auto s = machinery::reflect::ParseJsonValue(body, &doc); !s.ok()) return {{}, Error(s)};
  const SwaggerDocument* version = doc.Find("swagger");
  if (!doc.is_map() || version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return {{}, Err("the document is not an OpenAPI 2.0 specification (no \"swagger\": \"2.0\")")};
  }
  return {std::move(doc), {}};
}

namespace {

// Unversioned: every request names its whole path. One serializer entry of
// no media type, so any answer the discovery scheme reads is decoded; the
// accepted and sent content types stay as the caller set them.
void SetDiscoveryDefaults(rest::Config& c) {
  c.APIPath.clear();
  c.GroupVersion.reset();
  runtime::SerializerInfo info;
  info.Serializer = std::make_shared<runtime::NoopEncoder>(DiscoveryCodecs().UniversalDecoder());
  c.NegotiatedSerializer = std::make_shared<runtime::serializer::NegotiatedSerializerWrapper>(std::move(info));
  if (c.UserAgent.empty()) c.UserAgent = rest::DefaultCorvaneUserAgent();
}

}  // namespace

base::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientForConfig(const rest::Config& config) {
  rest::Config c = config;
  SetDiscoveryDefaults(c);
  UNICORV_ASSIGN_OR_RETURN(auto client, rest::UnversionedRESTClientFor(c));
  return std::make_shared<DiscoveryClient>(std::move(client), "/api");
}

std::shared_ptr<DiscoveryClient> NewDiscoveryClientForConfigOrDie(const rest::Config& config) {
  auto c = NewDiscoveryClientForConfig(config);
  if (!c.ok()) base::LogFatal("{}", c.status().message());
  return *std::move(c);
}

}  // namespace unicorv::client::discovery
