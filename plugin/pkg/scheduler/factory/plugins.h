// The plugin registry: the process-wide catalogue of fit predicates,
// priorities, metadata producers and algorithm providers by name. It holds
// factories; each runs when a scheduler configuration is built, with the
// listers of that configuration (PluginFactoryArgs).
//
// A policy's entries never change the process-wide registry: what they add
// or reweigh lives in the configuration's own PolicyPlugins, looked up
// before the registry, so a restarted scheduler never inherits an earlier
// policy's weights or predicates. A bad name or entry is an error returned
// to the caller.
//
//   auto& r = Plugins();
//   r.RegisterFitPredicate("PodFitsHost", predicates::PodFitsHost);
//   auto preds = r.GetFitPredicateFunctions({"PodFitsHost"}, args, nullptr);
//
// Thread safety: every operation takes the registry's lock; factories run
// under it and must not call the registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "plugin/pkg/scheduler/algorithm/listers.h"
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"
#include "plugin/pkg/scheduler/algorithm/predicates/volumes.h"
#include "plugin/pkg/scheduler/algorithm/types.h"
#include "plugin/pkg/scheduler/api/types.h"

namespace unicorv::plugin::pkg::scheduler::factory {

namespace algorithm = ::unicorv::plugin::pkg::scheduler::algorithm;
namespace predicates = ::unicorv::plugin::pkg::scheduler::algorithm::predicates;

struct PluginFactoryArgs {
  std::shared_ptr<const algorithm::PodLister> PodLister;
  std::shared_ptr<const algorithm::ServiceLister> ServiceLister;
  std::shared_ptr<const algorithm::ControllerLister> ControllerLister;
  std::shared_ptr<const algorithm::ReplicaSetLister> ReplicaSetLister;
  std::shared_ptr<const algorithm::StatefulSetLister> StatefulSetLister;
  std::shared_ptr<const algorithm::NodeLister> NodeLister;
  std::shared_ptr<const predicates::NodeLookup> NodeInfo;
  std::shared_ptr<const predicates::PersistentVolumeInfo> PVInfo;
  std::shared_ptr<const predicates::PersistentVolumeClaimInfo> PVCInfo;
  int HardPodAffinitySymmetricWeight = 1;
};

using FitPredicateFactory = std::function<algorithm::FitPredicate(const PluginFactoryArgs&)>;
using PriorityFunctionFactory = std::function<algorithm::PriorityFunction(const PluginFactoryArgs&)>;
using PriorityFunctionFactory2 = std::function<std::pair<algorithm::PriorityMapFunction, algorithm::PriorityReduceFunction>(
    const PluginFactoryArgs&)>;
using MetadataProducerFactory = std::function<algorithm::MetadataProducer(const PluginFactoryArgs&)>;

// Exactly one of the two factories is set.
struct PriorityConfigFactory {
  PriorityFunctionFactory Function;
  PriorityFunctionFactory2 MapReduceFunction;
  int64_t Weight = 0;
};

struct AlgorithmProviderConfig {
  std::set<std::string> FitPredicateKeys;
  std::set<std::string> PriorityFunctionKeys;
};

// What one policy adds for its own configuration.
struct PolicyPlugins {
  std::map<std::string, FitPredicateFactory> predicates;
  std::map<std::string, PriorityConfigFactory> priorities;
};

inline constexpr char kAlgorithmNamePattern[] = "^[a-zA-Z0-9]([-a-zA-Z0-9]*[a-zA-Z0-9])$";

// "Algorithm name %v does not match the name validation regexp \"%v\"."
base::Status ValidateAlgorithmName(const std::string& name);
// A policy entry's argument, when present, sets exactly one member:
// "Exactly 1 predicate argument is required, numArgs: %v, Predicate: %s" and
// "Exactly 1 priority argument is required, numArgs: %v, Priority: %s".
base::Status ValidatePredicate(const api::PredicatePolicy& policy);
base::Status ValidatePriority(const api::PriorityPolicy& policy);

class PluginRegistry {
 public:
  base::Result<std::string> RegisterFitPredicate(const std::string& name, algorithm::FitPredicate predicate);
  base::Result<std::string> RegisterFitPredicateFactory(const std::string& name, FitPredicateFactory factory);
  void RegisterPredicateMetadataProducerFactory(MetadataProducerFactory factory);
  void RegisterPriorityMetadataProducerFactory(MetadataProducerFactory factory);
  base::Result<std::string> RegisterPriorityFunction2(const std::string& name, algorithm::PriorityMapFunction map,
                                                      algorithm::PriorityReduceFunction reduce, int64_t weight);
  base::Result<std::string> RegisterPriorityConfigFactory(const std::string& name, PriorityConfigFactory factory);
  base::Result<std::string> RegisterAlgorithmProvider(const std::string& name, std::set<std::string> predicate_keys,
                                                      std::set<std::string> priority_keys);

  // A policy entry, added to `plugins` (never to the registry). Without an
  // argument the name must be registered or defined by an earlier entry of
  // the same policy; with one, exactly one member set.
  base::Result<std::string> AddCustomFitPredicate(const api::PredicatePolicy& policy, PolicyPlugins* plugins) const;
  base::Result<std::string> AddCustomPriorityFunction(const api::PriorityPolicy& policy, PolicyPlugins* plugins) const;

  base::Result<AlgorithmProviderConfig> GetAlgorithmProvider(const std::string& name) const;
  // Names in ascending order; the first missing one is the error. `plugins`
  // (may be null) is looked up first.
  base::Result<std::map<std::string, algorithm::FitPredicate>> GetFitPredicateFunctions(
      const std::set<std::string>& names, const PluginFactoryArgs& args, const PolicyPlugins* plugins) const;
  base::Result<std::vector<algorithm::PriorityConfig>> GetPriorityFunctionConfigs(
      const std::set<std::string>& names, const PluginFactoryArgs& args, const PolicyPlugins* plugins) const;
  // The empty producer when none is registered.
  algorithm::MetadataProducer GetPredicateMetadataProducer(const PluginFactoryArgs& args) const;
  algorithm::MetadataProducer GetPriorityMetadataProducer(const PluginFactoryArgs& args) const;
  // Provider names, ascending, joined by " | ".
  std::string ListAlgorithmProviders() const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, FitPredicateFactory> fit_predicates_ GUARDED_BY(mu_);
  std::map<std::string, PriorityConfigFactory> priorities_ GUARDED_BY(mu_);
  std::map<std::string, AlgorithmProviderConfig> providers_ GUARDED_BY(mu_);
  MetadataProducerFactory predicate_meta_ GUARDED_BY(mu_);
  MetadataProducerFactory priority_meta_ GUARDED_BY(mu_);
};

// The process-wide registry; algorithmprovider/defaults fills it.
PluginRegistry& Plugins();

// "Total priority of priority functions has overflown" when the weights
// times 10 sum past the largest signed 64-bit integer.
base::Status ValidateSelectedConfigs(const std::vector<algorithm::PriorityConfig>& configs);

}  // namespace unicorv::plugin::pkg::scheduler::factory
