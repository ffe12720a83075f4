// The core listers' hand-written lookups: nodes by a caller's test, and the
// replication controllers and services whose selectors match a pod.
#pragma once

#include <fmt/format.h>

#include <functional>

#include "client/listers/lister.h"
#include "client/listers/selecting.h"
#include "pkg/api/v1/types.h"

namespace unicorv::client::listers::core::v1 {

namespace api = ::unicorv::pkg::api::v1;

using NodeConditionPredicate = std::function<bool(const api::Node&)>;

class NodeLister : public Lister<api::Node> {
 public:
  using Lister::Lister;
  std::pair<std::vector<Ref<api::Node>>, cache_Error> ListWithPredicate(const NodeConditionPredicate& keep) const {
    auto [all, err] = List(Selector::Everything());
    if (err) return {{}, err};
    std::vector<Ref<api::Node>> out;
    for (const auto& n : all) {
      if (keep(*n)) out.push_back(n);
    }
    return {std::move(out), {}};
  }
};

class ReplicationControllerLister : public NamespacedLister<api::ReplicationController> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::ReplicationController> ReplicationControllers(std::string ns) const {
    return ByNamespace(std::move(ns));
  }
  // A controller without a selector matches no pod; none matching is an error.
  std::pair<std::vector<Ref<api::ReplicationController>>, cache_Error> GetPodControllers(const api::Pod& pod) const {
    const auto& labels = pod.ObjectMeta.Labels;
    if (labels.empty()) {
      return {{}, Plain(fmt::format("no controllers found for pod {} because it has no labels", pod.ObjectMeta.Name))};
    }
    auto [all, err] = ReplicationControllers(pod.ObjectMeta.Namespace).List(Selector::Everything());
    if (err) return {{}, err};
    machinery::labels::Set set(labels.begin(), labels.end());
    std::vector<Ref<api::ReplicationController>> out;
    for (const auto& rc : all) {
      const auto& sel = rc->Spec.Selector;
      if (sel.empty()) continue;
      if (machinery::labels::SelectorFromValidatedSet({sel.begin(), sel.end()}).Matches(set)) out.push_back(rc);
    }
    if (out.empty()) {
      return {{}, Plain(fmt::format("could not find controller for pod {} in namespace {} with labels: {}",
                                    pod.ObjectMeta.Name, pod.ObjectMeta.Namespace, LabelMapText(labels)))};
    }
    return {std::move(out), {}};
  }
};

class ServiceLister : public NamespacedLister<api::Service> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::Service> Services(std::string ns) const {
    return ByNamespace(std::move(ns));
  }
  // An absent selector selects nothing; a present empty one every pod.
  std::pair<std::vector<Ref<api::Service>>, cache_Error> GetPodServices(const api::Pod& pod) const {
    auto [all, err] = Services(pod.ObjectMeta.Namespace).List(Selector::Everything());
    if (err) return {{}, err};
    const auto& labels = pod.ObjectMeta.Labels;
    machinery::labels::Set set(labels.begin(), labels.end());
    std::vector<Ref<api::Service>> out;
    for (const auto& s : all) {
      if (!s->Spec.Selector) continue;
      const auto& sel = *s->Spec.Selector;
      if (machinery::labels::SelectorFromValidatedSet({sel.begin(), sel.end()}).Matches(set)) out.push_back(s);
    }
    return {std::move(out), {}};
  }
};

}  // namespace unicorv::client::listers::core::v1
