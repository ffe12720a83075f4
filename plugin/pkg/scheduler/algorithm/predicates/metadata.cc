/*
 * Computes the facts about a pod that do not depend on the candidate node, so that predicates need
 * not derive them again for every node. GetMetadata first collects the matching anti-affinity
 * terms in parallel, then adds the request, host ports and best-effort class, indexes the terms by
 * topology, and last runs the registered precomputations on the filled record. The table of
 * precomputations is shared by the whole process and guarded by a reader-writer lock.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/metadata.h"

#include <map>

#include "base/log.h"
#include "base/mutex.h"
#include "client/util/workqueue/parallelizer.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "pkg/api/helper/helpers.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"
#include "plugin/pkg/scheduler/algorithm/priorities/util/util.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace putil = priorities::util;

namespace {

struct Precomputations {
  base::SharedMutex mu;
  // Ordered by name, so the steps run in name order, not in order of registration.
  std::map<std::string, PredicateMetadataModifier> table GUARDED_BY(mu);
};

Precomputations& precomputations() {
  // Never deleted, so the table outlives other statics that may still use it at exit.
  static auto* p = new Precomputations;
  return *p;
}

// With raise_only the amount becomes the larger of the two values, otherwise their sum. CPU is
// counted in thousandths, the others in whole units; a name that fits no branch is ignored.
void AddRequest(schedulercache::Resource* r, const std::string& name, const machinery::api::resource::Quantity& q,
                bool raise_only) {
  auto apply = [&](int64_t* field, int64_t v) {
    if (!raise_only) {
      *field = schedulercache::AddAmounts(*field, v);
    } else if (v > *field) {
      *field = v;
    }
  };
  if (name == api::kResourceCPU) {
    apply(&r->MilliCPU, q.MilliValue());
  } else if (name == api::kResourceMemory) {
    apply(&r->Memory, q.Value());
  } else if (name == api::kResourceNvidiaGPU) {
    apply(&r->NvidiaGPU, q.Value());
  } else if (name == api::kResourceStorageOverlay) {
    apply(&r->StorageOverlay, q.Value());
  } else if (schedulercache::IsOpaqueIntResourceName(name)) {
    // An init container only raises an entry: one that asks for nothing
    // of it must not make the pod a requester of it.
    auto& m = r->OpaqueIntResources;
    auto it = m.find(name);
    // The test comes before m[name], which would create the entry. An init container asking for 0
    // leaves the map alone; one asking for 3 where a 2 stands raises it to 3.
    if (!raise_only || q.Value() > (it == m.end() ? 0 : it->second)) apply(&m[name], q.Value());
  }
}

}  // namespace

std::string PodText(const v1::Pod& pod) { return pod.ObjectMeta.Namespace + "/" + pod.ObjectMeta.Name; }

const PredicateMetadata* AsPredicateMetadata(const Metadata* meta) {
  return dynamic_cast<const PredicateMetadata*>(meta);
}

void RegisterPredicatePrecomputation(const std::string& name, PredicateMetadataModifier modifier) {
  auto& p = precomputations();
  base::WriterLock l(p.mu);
  p.table[name] = std::move(modifier);
}

schedulercache::Resource GetResourceRequest(const v1::Pod& pod) {
  schedulercache::Resource r;
  for (const auto& c : pod.Spec.Containers) {
    for (const auto& [name, q] : c.Resources.Requests) AddRequest(&r, name, q, false);
  }
  for (const auto& v : pod.Spec.Volumes) {
    const auto& ed = v.VolumeSource.EmptyDir;
    if (ed && ed->Medium != api::kStorageMediumMemory) {
      r.StorageScratch = schedulercache::AddAmounts(r.StorageScratch, ed->SizeLimit ? ed->SizeLimit->Value() : 0);
    }
  }
  // Init containers must come after the sum. With containers of 200m and 300m CPU the sum is 500m;
  // an init container of 700m raises it to 700m, one of 400m changes nothing.
  for (const auto& c : pod.Spec.InitContainers) {
    for (const auto& [name, q] : c.Resources.Requests) AddRequest(&r, name, q, true);
  }
  return r;
}

std::set<int32_t> GetUsedPorts(const v1::Pod& pod) {
  std::set<int32_t> ports;
  for (const auto& c : pod.Spec.Containers) {
    for (const auto& p : c.Ports) {
      if (p.HostPort != 0) ports.insert(p.HostPort);
    }
  }
  return ports;
}

bool IsPodBestEffort(const v1::Pod& pod) { return api::helper::GetPodQOS(pod) == api::kQOSBestEffort; }

base::Result<std::vector<MatchingPodAntiAffinityTerm>> GetMatchingAntiAffinityTerms(const v1::Pod& pod,
                                                                                    const NodeInfoMap& infos) {
  // Only nodes holding pods with affinity have terms: most passes have
  // none, and need no helper threads woken.
  std::vector<const schedulercache::NodeInfo*> nodes;
  for (const auto& [name, info] : infos) {
    if (info && !info->PodsWithAffinity().empty()) nodes.push_back(info.get());
  }
  base::Mutex mu;
  std::vector<MatchingPodAntiAffinityTerm> result;
  base::Status first_error;
  auto record_error = [&](base::Status s) {
    base::MutexLock l(mu);
    if (first_error.ok()) first_error = std::move(s);
  };
  client::util::workqueue::Parallelize(16, static_cast<int>(nodes.size()), [&](int i) {
    const schedulercache::NodeInfo* info = nodes[i];
    // A node already deleted (its pods not yet gone) shares no topology with
    // any candidate; it must not spoil the pass for the others.
    if (!info || !info->Node()) return;
    std::vector<MatchingPodAntiAffinityTerm> local;
    for (const auto& existing : info->PodsWithAffinity()) {
      std::optional<v1::Affinity> merged;
      const v1::Affinity* affinity = schedulercache::EffectiveAffinity(*existing, &merged);
      if (!affinity || !affinity->PodAntiAffinity) continue;
      for (const auto& term : affinity->PodAntiAffinity->RequiredDuringSchedulingIgnoredDuringExecution) {
        // A term without namespaces falls back to its carrier's, so existing is passed here and
        // not the new pod.
        auto namespaces = putil::GetNamespacesFromPodAffinityTerm(*existing, term);
        auto selector = metav1::LabelSelectorAsSelector(term.LabelSelector ? &*term.LabelSelector : nullptr);
        if (!selector.ok()) {
          // The return below ends the work on this node alone; other nodes are still searched, but
          // their matches are dropped once the error is returned.
          record_error(selector.status());
          return;
        }
        if (putil::PodMatchesTermsNamespaceAndSelector(pod, namespaces, *selector)) {
          local.push_back({term, info->Node()});
        }
      }
    }
    if (!local.empty()) {
      // One lock per node instead of one per match. The order of result depends on which worker
      // gets here first, so callers must not rely on it.
      base::MutexLock l(mu);
      for (auto& m : local) result.push_back(std::move(m));
    }
  });
  if (!first_error.ok()) return first_error;
  return result;
}

MetadataRef PredicateMetadataFactory::GetMetadata(const PodRef& pod, const NodeInfoMap& node_name_to_info) const {
  if (!pod) return nullptr;
  auto terms = GetMatchingAntiAffinityTerms(*pod, node_name_to_info);
  if (!terms.ok()) return nullptr;
  auto meta = std::make_shared<PredicateMetadata>();
  meta->pod = pod;
  meta->podBestEffort = IsPodBestEffort(*pod);
  meta->podRequest = GetResourceRequest(*pod);
  meta->podPorts = GetUsedPorts(*pod);
  meta->matchingAntiAffinityTerms = std::move(*terms);
  for (const auto& m : meta->matchingAntiAffinityTerms) {
    const std::string& key = m.term.TopologyKey;
    if (key.empty()) {
      meta->antiAffinityEmptyTopologyKey = true;
      continue;
    }
    // Creates the key's entry even if the placed pod's node lacks the label; an entry left empty
    // holds no value to block. A matching term on a node with zone=a gives zone -> {a}.
    auto& blocked = meta->antiAffinityBlockedTopologies[key];
    if (auto it = m.node->ObjectMeta.Labels.find(key); it != m.node->ObjectMeta.Labels.end()) blocked.insert(it->second);
  }
  auto& p = precomputations();
  // Held in read mode while the modifiers run, so a modifier must not register another one: the
  // writer lock would wait for this reader.
  base::ReaderLock l(p.mu);
  for (const auto& [name, modifier] : p.table) {
    UNICORV_V(10)("Precompute: {}", name);
    modifier(meta.get());
  }
  return meta;
}

MetadataProducer NewPredicateMetadataFactory(std::shared_ptr<const PodLister> pod_lister) {
  auto factory = std::make_shared<PredicateMetadataFactory>(std::move(pod_lister));
  return [factory](const PodRef& pod, const NodeInfoMap& infos) { return factory->GetMetadata(pod, infos); };
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
