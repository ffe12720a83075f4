// Listers over fixed lists, for tests of the algorithm and its users.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "machinery/apis/meta/v1/helpers.h"
#include "plugin/pkg/scheduler/algorithm/listers.h"

namespace unicorv::plugin::pkg::scheduler::algorithm {

// List copies the stored vector into its Result, so a caller may reorder or shrink what it
// receives without changing later calls. There is no error path here, unlike in FakePodLister.
class FakeNodeLister : public NodeLister {
 public:
  explicit FakeNodeLister(std::vector<NodeRef> nodes) : nodes_(std::move(nodes)) {}
  base::Result<std::vector<NodeRef>> List() const override { return nodes_; }

 private:
  std::vector<NodeRef> nodes_;
};

class FakePodLister : public PodLister {
 public:
  // With the default status the lister serves its pods. A failing status makes List return that
  // status whatever pods were given, which exercises a caller's failure branch, such as the
  // listing failure in the affinity predicate.
  explicit FakePodLister(std::vector<PodRef> pods, base::Status error = {})
      : pods_(std::move(pods)), error_(std::move(error)) {}
  base::Result<std::vector<PodRef>> List(const machinery::labels::Selector& selector) const override {
    if (!error_.ok()) return error_;
    std::vector<PodRef> out;
    for (const auto& p : pods_) {
      // Only labels decide. Namespace and node assignment are not looked at, so pods not yet
      // placed are returned too. The pointer is dereferenced unchecked, so the list must hold no
      // null entries.
      if (selector.Matches(p->ObjectMeta.Labels)) out.push_back(p);
    }
    return out;
  }

 private:
  std::vector<PodRef> pods_;
  base::Status error_;
};

// Services of the pod's namespace whose (present) selector matches the pod.
class FakeServiceLister : public ServiceLister {
 public:
  explicit FakeServiceLister(std::vector<ServiceRef> services) : services_(std::move(services)) {}
  base::Result<std::vector<ServiceRef>> GetPodServices(const v1::Pod& pod) const override {
    std::vector<ServiceRef> out;
    for (const auto& s : services_) {
      // The presence test must come before the dereference on the next line. A service without a
      // selector therefore matches no pod, while one whose selector is present but empty still
      // goes on to the match.
      if (s->ObjectMeta.Namespace != pod.ObjectMeta.Namespace || !s->Spec.Selector) continue;
      if (machinery::labels::SelectorFromValidatedSet(*s->Spec.Selector).Matches(pod.ObjectMeta.Labels)) {
        out.push_back(s);
      }
    }
    return out;
  }
  // Here the selector is applied to the service's own labels, not to Spec.Selector, and services
  // of different namespaces can appear together in the result.
  base::Result<std::vector<ServiceRef>> List(const machinery::labels::Selector& selector) const override {
    std::vector<ServiceRef> out;
    for (const auto& s : services_) {
      if (selector.Matches(s->ObjectMeta.Labels)) out.push_back(s);
    }
    return out;
  }

 private:
  std::vector<ServiceRef> services_;
};

class FakeControllerLister : public ControllerLister {
 public:
  explicit FakeControllerLister(std::vector<ControllerRef> rcs) : rcs_(std::move(rcs)) {}
  base::Result<std::vector<ControllerRef>> GetPodControllers(const v1::Pod& pod) const override {
    std::vector<ControllerRef> out;
    for (const auto& rc : rcs_) {
      // This selector is a plain map with no absent state, so emptiness takes that role. A
      // controller with selector {} is left out, while one with {app: web} in the pod's namespace
      // goes on to be compared with the pod's labels.
      if (rc->ObjectMeta.Namespace != pod.ObjectMeta.Namespace || rc->Spec.Selector.empty()) continue;
      if (machinery::labels::SelectorFromValidatedSet(rc->Spec.Selector).Matches(pod.ObjectMeta.Labels)) {
        out.push_back(rc);
      }
    }
    return out;
  }
  // Filters on the controllers' own labels across namespaces; the empty-selector rule of
  // GetPodControllers does not apply here.
  base::Result<std::vector<ControllerRef>> List(const machinery::labels::Selector& selector) const override {
    std::vector<ControllerRef> out;
    for (const auto& rc : rcs_) {
      if (selector.Matches(rc->ObjectMeta.Labels)) out.push_back(rc);
    }
    return out;
  }

 private:
  std::vector<ControllerRef> rcs_;
};

class FakeReplicaSetLister : public ReplicaSetLister {
 public:
  explicit FakeReplicaSetLister(std::vector<ReplicaSetRef> rss) : rss_(std::move(rss)) {}
  base::Result<std::vector<ReplicaSetRef>> GetPodReplicaSets(const v1::Pod& pod) const override {
    std::vector<ReplicaSetRef> out;
    for (const auto& rs : rss_) {
      if (rs->ObjectMeta.Namespace != pod.ObjectMeta.Namespace || !rs->Spec.Selector) continue;
      // The conversion takes a pointer to the value inside the optional, so the presence test
      // above has to stay first.
      auto s = machinery::apis::meta::v1::LabelSelectorAsSelector(&*rs->Spec.Selector);
      // The ok() test guards both dereferences after it. A selector that fails to convert drops
      // this replica set and leaves the call successful, and an empty one is dropped so that it
      // does not claim pods.
      if (s.ok() && !s->Empty() && s->Matches(pod.ObjectMeta.Labels)) out.push_back(rs);
    }
    return out;
  }

 private:
  std::vector<ReplicaSetRef> rss_;
};

class FakeStatefulSetLister : public StatefulSetLister {
 public:
  explicit FakeStatefulSetLister(std::vector<StatefulSetRef> sss) : sss_(std::move(sss)) {}
  base::Result<std::vector<StatefulSetRef>> GetPodStatefulSets(const v1::Pod& pod) const override {
    std::vector<StatefulSetRef> out;
    for (const auto& ss : sss_) {
      if (ss->ObjectMeta.Namespace != pod.ObjectMeta.Namespace || !ss->Spec.Selector) continue;
      auto s = machinery::apis::meta::v1::LabelSelectorAsSelector(&*ss->Spec.Selector);
      // Same order as for replica sets: conversion status, then emptiness, then the match. One bad
      // selector hides only its own stateful set; the others are still returned.
      if (s.ok() && !s->Empty() && s->Matches(pod.ObjectMeta.Labels)) out.push_back(ss);
    }
    return out;
  }

 private:
  std::vector<StatefulSetRef> sss_;
};

}  // namespace unicorv::plugin::pkg::scheduler::algorithm
