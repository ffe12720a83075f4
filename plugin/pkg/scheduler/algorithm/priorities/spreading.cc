/*
 * Scores candidate nodes so that pods selected together end up apart, either over nodes and zones
 * or over the values of one node label. Both factories return a closure that keeps its listers
 * alive by shared pointer and queries them anew on each call. The selector-based scorer counts
 * matching pods per node in parallel, then totals and scores serially; the label-based one starts
 * from a pod listing and ignores the node aggregates. Scores lie between 0 and kMaxPriority, fewer
 * matching pods scoring higher, and fractions are cut off.
 */
#include "plugin/pkg/scheduler/algorithm/priorities/spreading.h"

#include <map>

#include "base/log.h"
#include "base/mutex.h"
#include "client/util/workqueue/parallelizer.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "pkg/api/types.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using machinery::labels::Selector;

std::string GetZoneKey(const v1::Node& node) {
  const auto& labels = node.ObjectMeta.Labels;
  if (labels.empty()) return "";
  auto get = [&](const char* k) {
    auto it = labels.find(k);
    return it == labels.end() ? std::string() : it->second;
  };
  std::string region = get(api::kLabelZoneRegion);
  std::string zone = get(api::kLabelZoneFailureDomain);
  if (region.empty() && zone.empty()) return "";
  // The explicit length 3 keeps the NUL inside the separator; built from the bare literal, the
  // string would end after the first colon. The separator stays even when one part is missing, so
  // a region "x" and a zone "x" give different keys.
  return region + std::string(":\0:", 3) + zone;
}

namespace {

class SelectorSpread {
 public:
  SelectorSpread(std::shared_ptr<const ServiceLister> services, std::shared_ptr<const ControllerLister> controllers,
                 std::shared_ptr<const ReplicaSetLister> replica_sets,
                 std::shared_ptr<const StatefulSetLister> stateful_sets)
      : services_(std::move(services)),
        controllers_(std::move(controllers)),
        replica_sets_(std::move(replica_sets)),
        stateful_sets_(std::move(stateful_sets)) {}

  base::Result<HostPriorityList> Calculate(const v1::Pod& pod, const NodeInfoMap& infos,
                                           const std::vector<NodeRef>& nodes) const {
    std::vector<Selector> selectors = GetSelectors(pod);
    // Sized before the workers start, because they assign by index and growing a vector under them
    // would move its elements.
    std::vector<float> counts(nodes.size(), 0);
    std::vector<std::string> zones(nodes.size());
    // Without selectors the counts stay 0 and the zone keys stay empty, so each node gets
    // kMaxPriority and no zone share is mixed in.
    if (!selectors.empty()) {
      client::util::workqueue::Parallelize(16, static_cast<int>(nodes.size()), [&](int i) {
        float count = 0;
        // A node with no aggregate, or a null one, counts as holding no pods rather than failing
        // the pass.
        if (auto it = infos.find(nodes[i]->ObjectMeta.Name); it != infos.end() && it->second) {
          for (const auto& p : it->second->Pods()) {
            if (p->ObjectMeta.Namespace != pod.ObjectMeta.Namespace) continue;
            if (p->ObjectMeta.DeletionTimestamp) {
              UNICORV_V(4)("skipping pending-deleted pod: {}/{}", p->ObjectMeta.Namespace, p->ObjectMeta.Name);
              continue;
            }
            for (const auto& s : selectors) {
              if (s.Matches(p->ObjectMeta.Labels)) {
                count++;
                // One match is enough: a pod selected by both a service and its replica set still
                // adds 1, not 2.
                break;
              }
            }
          }
        }
        // Each worker owns its own slots.
        counts[i] = count;
        zones[i] = GetZoneKey(*nodes[i]);
      });
    }
    float max_node = 0;
    // Filled in this serial loop because nodes of one zone share an entry. Nodes without a zone
    // key are left out of the totals.
    std::map<std::string, float> zone_counts;
    for (size_t i = 0; i < nodes.size(); i++) {
      max_node = std::max(max_node, counts[i]);
      if (!zones[i].empty()) zone_counts[zones[i]] += counts[i];
    }
    float max_zone = 0;
    for (const auto& [z, c] : zone_counts) max_zone = std::max(max_zone, c);
    const bool have_zones = !zone_counts.empty();
    HostPriorityList result;
    result.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); i++) {
      float score = kMaxPriority;
      // The guard avoids dividing by zero when no node holds a matching pod. With a maximum of 4,
      // a node holding 1 gets three quarters of kMaxPriority.
      if (max_node > 0) score = kMaxPriority * ((max_node - counts[i]) / max_node);
      if (have_zones && !zones[i].empty()) {
        float zone_score = kMaxPriority;
        if (max_zone > 0) zone_score = kMaxPriority * ((max_zone - zone_counts[zones[i]]) / max_zone);
        // The zone counts twice as much as the node. An empty node in the fullest zone has node
        // score 10 and zone score 0, so 3.33, stored as 3. A node without a zone key keeps its
        // plain node score.
        score = score * (1.0f / 3.0f) + zone_score * (2.0f / 3.0f);
      }
      result.push_back({nodes[i]->ObjectMeta.Name, static_cast<int64_t>(score)});
      UNICORV_V(10)("{} -> {}: SelectorSpreadPriority, Score: ({})", pod.ObjectMeta.Name, nodes[i]->ObjectMeta.Name,
                    result.back().Score);
    }
    return result;
  }

 private:
  // Gathers selectors from all four listers. A lookup that fails adds none and is not reported, so
  // the score then rests on the remaining sources.
  std::vector<Selector> GetSelectors(const v1::Pod& pod) const {
    std::vector<Selector> out;
    if (auto services = services_->GetPodServices(pod); services.ok()) {
      for (const auto& s : *services) {
        out.push_back(machinery::labels::SelectorFromValidatedSet(s->Spec.Selector.value_or(std::map<std::string, std::string>{})));
      }
    }
    if (auto rcs = controllers_->GetPodControllers(pod); rcs.ok()) {
      for (const auto& rc : *rcs) out.push_back(machinery::labels::SelectorFromValidatedSet(rc->Spec.Selector));
    }
    if (auto rss = replica_sets_->GetPodReplicaSets(pod); rss.ok()) {
      for (const auto& rs : *rss) {
        auto s = metav1::LabelSelectorAsSelector(rs->Spec.Selector ? &*rs->Spec.Selector : nullptr);
        // A selector that cannot be converted is dropped by itself; the others still count.
        if (s.ok()) out.push_back(std::move(*s));
      }
    }
    if (auto sss = stateful_sets_->GetPodStatefulSets(pod); sss.ok()) {
      for (const auto& ss : *sss) {
        auto s = metav1::LabelSelectorAsSelector(ss->Spec.Selector ? &*ss->Spec.Selector : nullptr);
        if (s.ok()) out.push_back(std::move(*s));
      }
    }
    return out;
  }

  std::shared_ptr<const ServiceLister> services_;
  std::shared_ptr<const ControllerLister> controllers_;
  std::shared_ptr<const ReplicaSetLister> replica_sets_;
  std::shared_ptr<const StatefulSetLister> stateful_sets_;
};

}  // namespace

PriorityFunction NewSelectorSpreadPriority(std::shared_ptr<const ServiceLister> services,
                                           std::shared_ptr<const ControllerLister> controllers,
                                           std::shared_ptr<const ReplicaSetLister> replica_sets,
                                           std::shared_ptr<const StatefulSetLister> stateful_sets) {
  // Copies of the returned closure share this one scorer, which keeps no state between calls.
  auto s = std::make_shared<SelectorSpread>(std::move(services), std::move(controllers), std::move(replica_sets),
                                            std::move(stateful_sets));
  return [s](const v1::Pod& pod, const NodeInfoMap& infos, const std::vector<NodeRef>& nodes) {
    return s->Calculate(pod, infos, nodes);
  };
}

NodeClassification GetNodeClassificationByLabels(const std::vector<NodeRef>& nodes, const std::string& label) {
  NodeClassification c;
  for (const auto& n : nodes) {
    // Presence decides, not the value: a label set to an empty string still makes the node
    // labelled.
    if (auto it = n->ObjectMeta.Labels.find(label); it != n->ObjectMeta.Labels.end()) {
      c.labelled[n->ObjectMeta.Name] = it->second;
    } else {
      c.unlabelled.push_back(n->ObjectMeta.Name);
    }
  }
  return c;
}

PriorityFunction NewServiceAntiAffinityPriority(std::shared_ptr<const PodLister> pods,
                                                std::shared_ptr<const ServiceLister> services, std::string label) {
  return [pods, services, label](const v1::Pod& pod, const NodeInfoMap&,
                                 const std::vector<NodeRef>& nodes) -> base::Result<HostPriorityList> {
    std::vector<PodRef> service_pods;
    auto found = services->GetPodServices(pod);
    if (found.ok() && !found->empty()) {
      // Only the first service found is used, even when several select the pod.
      auto selector = machinery::labels::SelectorFromValidatedSet(
          (*found)[0]->Spec.Selector.value_or(std::map<std::string, std::string>{}));
      // A failed listing fails the pass, whereas a failed service lookup above is treated as
      // having no service.
      UNICORV_ASSIGN_OR_RETURN(auto listed, pods->List(selector));
      for (const auto& p : listed) {
        // The listing is asked by selector alone, so pods of other namespaces have to be removed
        // here.
        if (p->ObjectMeta.Namespace == pod.ObjectMeta.Namespace) service_pods.push_back(p);
      }
    }
    const NodeClassification classes = GetNodeClassificationByLabels(nodes, label);
    const auto& labelled = classes.labelled;
    std::map<std::string, int> per_value;
    for (const auto& p : service_pods) {
      if (auto it = labelled.find(p->Spec.NodeName); it != labelled.end()) per_value[it->second]++;
    }
    // Includes pods that sit on no labelled candidate node. With two pods, one in rack A and one
    // on an unlabelled node, rack A scores 10 * (2 - 1) / 2 = 5, not 0.
    const int total = static_cast<int>(service_pods.size());
    HostPriorityList result;
    result.reserve(nodes.size());
    for (const auto& n : nodes) {
      // Nodes without the label keep 0, even when the service has no pods and labelled nodes get
      // the maximum.
      int64_t score = 0;
      if (auto it = labelled.find(n->ObjectMeta.Name); it != labelled.end()) {
        float f = kMaxPriority;
        // Indexing yields 0 for a value that has no service pods yet, which gives its nodes the
        // full score.
        if (total > 0) f = kMaxPriority * (static_cast<float>(total - per_value[it->second]) / total);
        score = static_cast<int64_t>(f);
      }
      result.push_back({n->ObjectMeta.Name, score});
    }
    return result;
  };
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities
