#include "client/corvane/typed/core/v1/core_client.h"

#include <fmt/format.h>

#include "client/corvane/scheme/scheme.h"
#include "pkg/api/v1/ref.h"
#include "pkg/api/v1/register.h"

namespace unicorv::client::corvane::typed::core::v1 {

namespace runtime = machinery::runtime;

namespace {

Error Refused(std::string text) { return Error(base::InvalidArgument(std::move(text))); }

}  // namespace

base::Result<std::shared_ptr<CoreV1Client>> CoreV1Client::NewForConfig(const rest::Config& config) {
  UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, api::SchemeGroupVersion()));
  return std::make_shared<CoreV1Client>(std::move(c));
}

std::pair<api::Event, Error> EventInterface::CreateWithEventNamespace(const api::Event& event) const {
  if (!ns_.empty() && event.ObjectMeta.Namespace != ns_) {
    return {api::Event{}, Refused(fmt::format("can't create an event with namespace '{}' in namespace '{}'",
                                              event.ObjectMeta.Namespace, ns_))};
  }
  rest::Request r = client_->Post();
  if (!event.ObjectMeta.Namespace.empty()) r.Namespace(event.ObjectMeta.Namespace);
  r.Resource("events").Body(runtime::MakeObject(event));
  auto [out, err] = Decode(std::move(r), Type());
  return {Take<api::Event>(out), err};
}

std::pair<api::Event, Error> EventInterface::UpdateWithEventNamespace(const api::Event& event) const {
  if (!ns_.empty() && event.ObjectMeta.Namespace != ns_) {
    return {api::Event{}, Refused(fmt::format("can't update an event with namespace '{}' in namespace '{}'",
                                              event.ObjectMeta.Namespace, ns_))};
  }
  rest::Request r = client_->Put();
  if (!event.ObjectMeta.Namespace.empty()) r.Namespace(event.ObjectMeta.Namespace);
  r.Resource("events").Name(event.ObjectMeta.Name).Body(runtime::MakeObject(event));
  auto [out, err] = Decode(std::move(r), Type());
  return {Take<api::Event>(out), err};
}

std::pair<api::Event, Error> EventInterface::PatchWithEventNamespace(const api::Event& event, std::string data) const {
  if (!ns_.empty() && event.ObjectMeta.Namespace != ns_) {
    return {api::Event{}, Refused(fmt::format("can't patch an event with namespace '{}' in namespace '{}'",
                                              event.ObjectMeta.Namespace, ns_))};
  }
  rest::Request r = client_->Patch(kStrategicMergePatch);
  if (!event.ObjectMeta.Namespace.empty()) r.Namespace(event.ObjectMeta.Namespace);
  r.Resource("events").Name(event.ObjectMeta.Name).Body(std::move(data));
  auto [out, err] = Decode(std::move(r), Type());
  return {Take<api::Event>(out), err};
}

std::pair<api::EventList, Error> EventInterface::Search(const runtime::Scheme& scheme,
                                                        const runtime::Object& obj) const {
  auto ref = api::GetReference(scheme, obj);
  if (!ref.ok()) return {api::EventList{}, Error(ref.status())};
  if (!ns_.empty() && ref->Namespace != ns_) {
    return {api::EventList{}, Refused(fmt::format("won't be able to find any events of namespace '{}' in namespace '{}'",
                                                  ref->Namespace, ns_))};
  }
  std::optional<std::string> kind, uid;
  if (!ref->Kind.empty()) kind = ref->Kind;
  if (!ref->UID.empty()) uid = ref->UID;
  metav1::ListOptions options;
  options.FieldSelector = GetFieldSelector(ref->Name, ref->Namespace, kind, uid).String();
  return List(std::move(options));
}

machinery::fields::Selector EventInterface::GetFieldSelector(const std::optional<std::string>& name,
                                                             const std::optional<std::string>& ns,
                                                             const std::optional<std::string>& kind,
                                                             const std::optional<std::string>& uid) const {
  machinery::fields::Set set;
  if (name) set["involvedObject.name"] = *name;
  if (ns) set["involvedObject.namespace"] = *ns;
  if (kind) set["involvedObject.kind"] = *kind;
  if (uid) set["involvedObject.uid"] = *uid;
  return machinery::fields::SelectorFromSet(set);
}

std::pair<api::Namespace, Error> NamespaceInterface::Finalize(const api::Namespace& ns) const {
  rest::Request r = client_->Put();
  r.Resource("namespaces").Name(ns.ObjectMeta.Name).SubResource({"finalize"}).Body(runtime::MakeObject(ns));
  auto [out, err] = Decode(std::move(r), Type());
  return {Take<api::Namespace>(out), err};
}

std::pair<api::Node, Error> NodeInterface::PatchStatus(std::string_view node_name, std::string data) const {
  rest::Request r = client_->Patch(kStrategicMergePatch);
  r.Resource("nodes").Name(node_name).SubResource({"status"}).Body(std::move(data));
  auto [out, err] = Decode(std::move(r), Type());
  return {Take<api::Node>(out), err};
}

Error PodInterface::Bind(const api::Binding& binding) const {
  rest::Request r = client_->Post();
  r.Namespace(ns_).Resource("pods").Name(binding.ObjectMeta.Name).SubResource({"binding"});
  r.Body(runtime::MakeObject(binding));
  return r.Do().error();
}

Error PodInterface::Evict(const policy::Eviction& eviction) const {
  rest::Request r = client_->Post();
  r.Namespace(ns_).Resource("pods").Name(eviction.ObjectMeta.Name).SubResource({"eviction"});
  r.Body(runtime::MakeObject(eviction));
  return r.Do().error();
}

rest::Request PodInterface::GetLogs(std::string_view name, const api::PodLogOptions& options) const {
  rest::Request r = client_->Get();
  r.Namespace(ns_).Resource("pods").Name(name).SubResource({"log"});
  r.VersionedParams(runtime::MakeObject(options), Codec());
  return r;
}

rest::Request ServiceInterface::ProxyGet(std::string_view scheme, std::string_view name, std::string_view port,
                                         std::string_view path,
                                         const std::map<std::string, std::string>& params) const {
  std::string proxy_name;
  if (!scheme.empty()) {
    proxy_name = fmt::format("{}:{}:{}", scheme, name, port);
  } else if (!port.empty()) {
    proxy_name = fmt::format("{}:{}", name, port);
  } else {
    proxy_name = std::string(name);
  }
  rest::Request r = client_->Get();
  r.Namespace(ns_).Resource("services").SubResource({"proxy"}).Name(proxy_name).Suffix({std::string(path)});
  for (const auto& [k, v] : params) r.Param(k, v);
  return r;
}

}  // namespace unicorv::client::corvane::typed::core::v1
