// The core group's hand-written operations, written once for both the
// versioned and the internal kinds: events in their own namespace and
// searched by the object they are about, namespace finalize, node status
// patch, pod binding, eviction and logs, service proxy.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "machinery/fields/fields.h"
#include "pkg/api/v1/ref.h"

namespace unicorv::client::corvane::typed::core {

inline Error Refused(std::string text) { return Error(base::InvalidArgument(std::move(text))); }

template <typename Event, typename EventList>
class EventOps : public ResourceClient<Event, EventList> {
 public:
  using ResourceClient<Event, EventList>::ResourceClient;

  // In the event's own namespace; a client made for another namespace refuses.
  std::pair<Event, Error> CreateWithEventNamespace(const Event& event) const {
    if (!this->ns_.empty() && event.ObjectMeta.Namespace != this->ns_) {
      return {Event{}, Refused(fmt::format("can't create an event with namespace '{}' in namespace '{}'",
                                           event.ObjectMeta.Namespace, this->ns_))};
    }
    rest::Request r = this->client_->Post();
    if (!event.ObjectMeta.Namespace.empty()) r.Namespace(event.ObjectMeta.Namespace);
    r.Resource("events").Body(machinery::runtime::MakeObject(event));
    return Decoded(std::move(r));
  }
  // No namespace check: the event goes to its own namespace, whatever
  // namespace the client was made for.
  std::pair<Event, Error> UpdateWithEventNamespace(const Event& event) const {
    rest::Request r = this->client_->Put();
    if (!event.ObjectMeta.Namespace.empty()) r.Namespace(event.ObjectMeta.Namespace);
    r.Resource("events").Name(event.ObjectMeta.Name).Body(machinery::runtime::MakeObject(event));
    return Decoded(std::move(r));
  }
  std::pair<Event, Error> PatchWithEventNamespace(const Event& event, std::string data) const {
    if (!this->ns_.empty() && event.ObjectMeta.Namespace != this->ns_) {
      return {Event{}, Refused(fmt::format("can't patch an event with namespace '{}' in namespace '{}'",
                                           event.ObjectMeta.Namespace, this->ns_))};
    }
    rest::Request r = this->client_->Patch(kStrategicMergePatch);
    if (!event.ObjectMeta.Namespace.empty()) r.Namespace(event.ObjectMeta.Namespace);
    r.Resource("events").Name(event.ObjectMeta.Name).Body(std::move(data));
    return Decoded(std::move(r));
  }
  // The events about `obj` (an object of `scheme`, or a reference).
  std::pair<EventList, Error> Search(const machinery::runtime::Scheme& scheme,
                                     const machinery::runtime::Object& obj) const {
    auto ref = ::unicorv::pkg::api::v1::GetReference(scheme, obj);
    if (!ref.ok()) return {EventList{}, Error(ref.status())};
    if (!this->ns_.empty() && ref->Namespace != this->ns_) {
      return {EventList{}, Refused(fmt::format("won't be able to find any events of namespace '{}' in namespace '{}'",
                                               ref->Namespace, this->ns_))};
    }
    std::optional<std::string> kind, uid;
    if (!ref->Kind.empty()) kind = ref->Kind;
    if (!ref->UID.empty()) uid = ref->UID;
    metav1::ListOptions options;
    options.FieldSelector = GetFieldSelector(ref->Name, ref->Namespace, kind, uid).String();
    return this->List(std::move(options));
  }
  machinery::fields::Selector GetFieldSelector(const std::optional<std::string>& name,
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

 private:
  std::pair<Event, Error> Decoded(rest::Request r) const {
    auto [out, err] = this->Decode(std::move(r), machinery::reflect::TypeOf<Event>());
    return {Take<Event>(out), err};
  }
};

template <typename Namespace, typename NamespaceList>
class NamespaceOps : public ResourceClient<Namespace, NamespaceList, true> {
 public:
  using ResourceClient<Namespace, NamespaceList, true>::ResourceClient;
  std::pair<Namespace, Error> Finalize(const Namespace& ns) const {
    rest::Request r = this->client_->Put();
    r.Resource("namespaces").Name(ns.ObjectMeta.Name).SubResource({"finalize"}).Body(machinery::runtime::MakeObject(ns));
    auto [out, err] = this->Decode(std::move(r), machinery::reflect::TypeOf<Namespace>());
    return {Take<Namespace>(out), err};
  }
};

template <typename Node, typename NodeList>
class NodeOps : public ResourceClient<Node, NodeList, true> {
 public:
  using ResourceClient<Node, NodeList, true>::ResourceClient;
  std::pair<Node, Error> PatchStatus(std::string_view node_name, std::string data) const {
    rest::Request r = this->client_->Patch(kStrategicMergePatch);
    r.Resource("nodes").Name(node_name).SubResource({"status"}).Body(std::move(data));
    auto [out, err] = this->Decode(std::move(r), machinery::reflect::TypeOf<Node>());
    return {Take<Node>(out), err};
  }
};

template <typename Pod, typename PodList, typename Binding, typename LogOptions>
class PodOps : public ResourceClient<Pod, PodList, true> {
 public:
  using ResourceClient<Pod, PodList, true>::ResourceClient;
  Error Bind(const Binding& binding) const {
    rest::Request r = this->client_->Post();
    r.Namespace(this->ns_).Resource("pods").Name(binding.ObjectMeta.Name).SubResource({"binding"});
    r.Body(machinery::runtime::MakeObject(binding));
    return r.Do().error();
  }
  template <typename Eviction>
  Error Evict(const Eviction& eviction) const {
    rest::Request r = this->client_->Post();
    r.Namespace(this->ns_).Resource("pods").Name(eviction.ObjectMeta.Name).SubResource({"eviction"});
    r.Body(machinery::runtime::MakeObject(eviction));
    return r.Do().error();
  }
  // The unsent request: run it with Do, DoRaw or Stream.
  rest::Request GetLogs(std::string_view name, const LogOptions& options) const {
    rest::Request r = this->client_->Get();
    r.Namespace(this->ns_).Resource("pods").Name(name).SubResource({"log"});
    r.VersionedParams(machinery::runtime::MakeObject(options), this->Codec());
    return r;
  }
};

template <typename Service, typename ServiceList>
class ServiceOps : public ResourceClient<Service, ServiceList, true> {
 public:
  using ResourceClient<Service, ServiceList, true>::ResourceClient;
  // GET .../services/<scheme:name:port>/proxy/<path>?<params>, unsent.
  rest::Request ProxyGet(std::string_view scheme, std::string_view name, std::string_view port, std::string_view path,
                         const std::map<std::string, std::string>& params) const {
    std::string proxy_name;
    if (!scheme.empty()) {
      proxy_name = fmt::format("{}:{}:{}", scheme, name, port);
    } else if (!port.empty()) {
      proxy_name = fmt::format("{}:{}", name, port);
    } else {
      proxy_name = std::string(name);
    }
    rest::Request r = this->client_->Get();
    r.Namespace(this->ns_).Resource("services").SubResource({"proxy"}).Name(proxy_name).Suffix({std::string(path)});
    for (const auto& [k, v] : params) r.Param(k, v);
    return r;
  }
};

}  // namespace unicorv::client::corvane::typed::core
