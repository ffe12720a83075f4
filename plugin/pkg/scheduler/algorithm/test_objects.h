// Builders of pods and nodes for tests of the scheduler's algorithm.
//
//   auto pod = PodBuilder("web").Request("cpu", "500m").HostPort(80).Build();
//   auto node = NodeBuilder("n1").Allocatable("cpu", "4").Label("zone", "a").Build();
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "machinery/api/resource/quantity.h"
#include "pkg/api/v1/types.h"
#include "plugin/pkg/scheduler/schedulercache/node_info.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::testing {

namespace v1 = ::unicorv::pkg::api::v1;

// Parses each amount as a quantity, so {"cpu": "500m"} becomes one cpu entry of half a core. An
// empty map gives an empty list.
inline v1::ResourceList Resources(const std::map<std::string, std::string>& amounts) {
  v1::ResourceList out;
  for (const auto& [k, v] : amounts) out[k] = machinery::api::resource::MustParse(v);
  return out;
}

// Each setter changes the held pod and returns the builder itself, so calls chain. Order matters
// for Request, Limit and HostPort: they act on the container added last, so a Container() call
// between two of them moves the later one to the new container.
class PodBuilder {
 public:
  explicit PodBuilder(std::string name, std::string ns = "default") {
    pod_.ObjectMeta.Name = std::move(name);
    pod_.ObjectMeta.Namespace = std::move(ns);
  }
  // A new container with these requests (none for an empty map).
  PodBuilder& Container(const std::map<std::string, std::string>& requests = {}, std::string image = "") {
    v1::Container c;
    // The count before the push serves as the index, so containers are named c0, c1 and so on.
    c.Name = "c" + std::to_string(pod_.Spec.Containers.size());
    c.Image = std::move(image);
    c.Resources.Requests = Resources(requests);
    pod_.Spec.Containers.push_back(std::move(c));
    return *this;
  }
  PodBuilder& InitContainer(const std::map<std::string, std::string>& requests) {
    v1::Container c;
    // Init containers are numbered on their own, starting at i0. Request, Limit and HostPort do
    // not touch them.
    c.Name = "i" + std::to_string(pod_.Spec.InitContainers.size());
    c.Resources.Requests = Resources(requests);
    pod_.Spec.InitContainers.push_back(std::move(c));
    return *this;
  }
  // Adds one request to the last container (making one when there is none).
  PodBuilder& Request(const std::string& name, const std::string& amount) {
    if (pod_.Spec.Containers.empty()) Container();
    // Assigning by name means a repeated resource replaces the earlier amount: cpu "1" and then
    // cpu "2" leaves 2, not 3.
    pod_.Spec.Containers.back().Resources.Requests[name] = machinery::api::resource::MustParse(amount);
    return *this;
  }
  PodBuilder& Limit(const std::string& name, const std::string& amount) {
    if (pod_.Spec.Containers.empty()) Container();
    pod_.Spec.Containers.back().Resources.Limits[name] = machinery::api::resource::MustParse(amount);
    return *this;
  }
  PodBuilder& HostPort(int32_t port) {
    if (pod_.Spec.Containers.empty()) Container();
    v1::ContainerPort p;
    p.HostPort = port;
    // One number serves as both the host port and the container port. Ports are appended without a
    // duplicate check, so two calls with 80 leave two entries.
    p.ContainerPort = port;
    pod_.Spec.Containers.back().Ports.push_back(p);
    return *this;
  }
  PodBuilder& Label(const std::string& k, const std::string& v) {
    pod_.ObjectMeta.Labels[k] = v;
    return *this;
  }
  PodBuilder& Annotation(const std::string& k, const std::string& v) {
    pod_.ObjectMeta.Annotations[k] = v;
    return *this;
  }
  PodBuilder& NodeName(std::string n) {
    pod_.Spec.NodeName = std::move(n);
    return *this;
  }
  PodBuilder& NodeSelector(const std::string& k, const std::string& v) {
    pod_.Spec.NodeSelector[k] = v;
    return *this;
  }
  PodBuilder& Affinity(v1::Affinity a) {
    // A second call replaces the whole affinity, whereas volumes, tolerations and owners
    // accumulate.
    pod_.Spec.Affinity = std::move(a);
    return *this;
  }
  PodBuilder& Volume(v1::Volume v) {
    pod_.Spec.Volumes.push_back(std::move(v));
    return *this;
  }
  PodBuilder& Toleration(v1::Toleration t) {
    pod_.Spec.Tolerations.push_back(std::move(t));
    return *this;
  }
  PodBuilder& Owner(std::string kind, std::string uid, bool controller) {
    ::unicorv::machinery::apis::meta::v1::OwnerReference r;
    r.Kind = std::move(kind);
    // The name is fixed, so owners made here differ only by kind, UID and the controller flag.
    r.Name = "owner";
    r.UID = std::move(uid);
    r.Controller = controller;
    pod_.ObjectMeta.OwnerReferences.push_back(std::move(r));
    return *this;
  }
  // Direct access for fields that have no setter. The reference points into the builder, so it is
  // valid only while the builder lives, and edits through it show up in later Build() results.
  v1::Pod& pod() { return pod_; }
  // Copies the pod, so the builder can be changed and built again without altering pods already
  // handed out.
  schedulercache::PodRef Build() const { return std::make_shared<const v1::Pod>(pod_); }

 private:
  v1::Pod pod_;
};

// Chains and builds the way PodBuilder does. Labels, annotations and allocatable amounts are
// keyed, so a repeat overwrites; taints, conditions and images are appended, so a repeat adds
// another entry.
class NodeBuilder {
 public:
  explicit NodeBuilder(std::string name) { node_.ObjectMeta.Name = std::move(name); }
  NodeBuilder& Allocatable(const std::string& name, const std::string& amount) {
    node_.Status.Allocatable[name] = machinery::api::resource::MustParse(amount);
    return *this;
  }
  NodeBuilder& Label(const std::string& k, const std::string& v) {
    node_.ObjectMeta.Labels[k] = v;
    return *this;
  }
  NodeBuilder& Annotation(const std::string& k, const std::string& v) {
    node_.ObjectMeta.Annotations[k] = v;
    return *this;
  }
  NodeBuilder& Taint(std::string key, std::string value, std::string effect) {
    v1::Taint t;
    t.Key = std::move(key);
    t.Value = std::move(value);
    t.Effect = std::move(effect);
    node_.Spec.Taints.push_back(std::move(t));
    return *this;
  }
  NodeBuilder& Condition(std::string type, std::string status) {
    v1::NodeCondition c;
    c.Type = std::move(type);
    c.Status = std::move(status);
    node_.Status.Conditions.push_back(std::move(c));
    return *this;
  }
  NodeBuilder& Image(std::string name, int64_t size) {
    v1::ContainerImage i;
    i.Names.push_back(std::move(name));
    i.SizeBytes = size;
    node_.Status.Images.push_back(std::move(i));
    return *this;
  }
  v1::Node& node() { return node_; }
  schedulercache::NodeRef Build() const { return std::make_shared<const v1::Node>(node_); }

 private:
  v1::Node node_;
};

// An aggregate of the node with these pods placed on it.
inline std::shared_ptr<schedulercache::NodeInfo> InfoOf(const schedulercache::NodeRef& node,
                                                        const std::vector<schedulercache::PodRef>& pods = {}) {
  auto info = std::make_shared<schedulercache::NodeInfo>(pods);
  // A null node is skipped, which gives an aggregate that has the pods but no node set.
  if (node) (void)info->SetNode(node);
  return info;
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::testing
