/*
 * Fills the process-wide plugin registry with the built-in predicates and priorities, then groups
 * their names into two providers. Register() runs RegisterAll once; the two Provider functions
 * register plugins and return the names, which become a provider's key sets. Most plugins that
 * need listers or volume lookups are registered as factories, which run later, when a scheduler's
 * arguments are known. GetMaxVols is called inside such factories, so the environment is read at
 * that point and not during registration.
 */
#include "plugin/pkg/scheduler/algorithmprovider/defaults/defaults.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "plugin/pkg/scheduler/algorithm/predicates/inter_pod_affinity.h"
#include "plugin/pkg/scheduler/algorithm/predicates/node_conditions.h"
#include "plugin/pkg/scheduler/algorithm/predicates/volumes.h"
#include "plugin/pkg/scheduler/algorithm/priorities/node_priorities.h"
#include "plugin/pkg/scheduler/algorithm/priorities/spreading.h"
#include "plugin/pkg/scheduler/core/generic_scheduler.h"
#include "plugin/pkg/scheduler/factory/plugins.h"

namespace unicorv::plugin::pkg::scheduler::algorithmprovider::defaults {

namespace algorithm = ::unicorv::plugin::pkg::scheduler::algorithm;
namespace predicates = ::unicorv::plugin::pkg::scheduler::algorithm::predicates;
namespace priorities = ::unicorv::plugin::pkg::scheduler::algorithm::priorities;
using factory::PluginFactoryArgs;

namespace {

// Limits used when the environment gives no usable value. The single variable overrides all three,
// so setting it to 25 makes each of them 25.
constexpr int kDefaultMaxEBSVolumes = 39;
constexpr int kDefaultMaxGCEPDVolumes = 16;
constexpr int kDefaultMaxAzureDiskVolumes = 16;

// Unwraps the name a registration returns. LogFatal has to end the process, because the line after
// it dereferences the result.
std::string Must(base::Result<std::string> r) {
  if (!r.ok()) base::LogFatal("{}", r.status().message());  // a built-in name: a programming error
  return *r;
}

// Wraps a whole-list priority factory in a config that sets only Function and Weight, leaving the
// per-node map and reduce form unset.
factory::PriorityConfigFactory WholeList(factory::PriorityFunctionFactory f, int64_t weight) {
  factory::PriorityConfigFactory c;
  c.Function = std::move(f);
  c.Weight = weight;
  return c;
}

// Registers the predicates both providers share and returns their 11 names. RegisterAll calls this
// once per provider, so the registry has to accept the same names a second time.
std::set<std::string> ProviderPredicates(factory::PluginRegistry& r) {
  std::set<std::string> s;
  // The lambda captures nothing and takes its volume lookups from the arguments, so one
  // registration can serve schedulers with different listers.
  s.insert(Must(r.RegisterFitPredicateFactory("NoVolumeZoneConflict", [](const PluginFactoryArgs& a) {
    return predicates::NewVolumeZonePredicate(a.PVInfo, a.PVCInfo);
  })));
  s.insert(Must(r.RegisterFitPredicateFactory("MaxEBSVolumeCount", [](const PluginFactoryArgs& a) {
    return predicates::NewMaxPDVolumeCountPredicate(predicates::AWSElasticBlockStoreFilter,
                                                    GetMaxVols(kDefaultMaxEBSVolumes), a.PVInfo, a.PVCInfo);
  })));
  s.insert(Must(r.RegisterFitPredicateFactory("MaxGCEPDVolumeCount", [](const PluginFactoryArgs& a) {
    return predicates::NewMaxPDVolumeCountPredicate(predicates::GCEPersistentDiskFilter,
                                                    GetMaxVols(kDefaultMaxGCEPDVolumes), a.PVInfo, a.PVCInfo);
  })));
  s.insert(Must(r.RegisterFitPredicateFactory("MaxAzureDiskVolumeCount", [](const PluginFactoryArgs& a) {
    return predicates::NewMaxPDVolumeCountPredicate(predicates::AzureDiskFilter,
                                                    GetMaxVols(kDefaultMaxAzureDiskVolumes), a.PVInfo, a.PVCInfo);
  })));
  s.insert(Must(r.RegisterFitPredicateFactory("MatchInterPodAffinity", [](const PluginFactoryArgs& a) {
    return predicates::NewPodAffinityPredicate(a.NodeInfo, a.PodLister);
  })));
  // Predicates that need nothing beyond the pod, metadata and node aggregate are registered
  // directly, without a factory.
  s.insert(Must(r.RegisterFitPredicate("NoDiskConflict", predicates::NoDiskConflict)));
  s.insert(Must(r.RegisterFitPredicate("GeneralPredicates", predicates::GeneralPredicates)));
  s.insert(Must(r.RegisterFitPredicate("PodToleratesNodeTaints", predicates::PodToleratesNodeTaints)));
  s.insert(Must(r.RegisterFitPredicate("CheckNodeMemoryPressure", predicates::CheckNodeMemoryPressurePredicate)));
  s.insert(Must(r.RegisterFitPredicate("CheckNodeDiskPressure", predicates::CheckNodeDiskPressurePredicate)));
  s.insert(Must(r.RegisterFitPredicateFactory("NoVolumeNodeConflict", [](const PluginFactoryArgs& a) {
    return predicates::NewVolumeNodePredicate(a.PVInfo, a.PVCInfo);
  })));
  return s;
}

// Registers the default priorities and returns their names. As with the predicates, this runs once
// for each provider.
std::set<std::string> ProviderPriorities(factory::PluginRegistry& r) {
  std::set<std::string> s;
  s.insert(Must(r.RegisterPriorityConfigFactory("SelectorSpreadPriority", WholeList([](const PluginFactoryArgs& a) {
    return priorities::NewSelectorSpreadPriority(a.ServiceLister, a.ControllerLister, a.ReplicaSetLister,
                                                 a.StatefulSetLister);
  }, 1))));
  s.insert(Must(r.RegisterPriorityConfigFactory("InterPodAffinityPriority", WholeList([](const PluginFactoryArgs& a) {
    return priorities::NewInterPodAffinityPriority(a.NodeInfo, a.NodeLister, a.PodLister,
                                                   a.HardPodAffinitySymmetricWeight);
  }, 1))));
  // The null argument is the reduce step: the scores from the map function are used as they are,
  // without a pass over the whole list.
  s.insert(Must(r.RegisterPriorityFunction2("LeastRequestedPriority", priorities::LeastRequestedPriorityMap, nullptr, 1)));
  s.insert(Must(r.RegisterPriorityFunction2("BalancedResourceAllocation", priorities::BalancedResourceAllocationMap,
                                            nullptr, 1)));
  // The weight lets this priority outrank the rest together. The other six have weight 1 and score
  // at most 10, so they add up to 60 at most, while a single point here is worth 10000.
  s.insert(Must(r.RegisterPriorityFunction2("NodePreferAvoidPodsPriority",
                                            priorities::CalculateNodePreferAvoidPodsPriorityMap, nullptr, 10000)));
  s.insert(Must(r.RegisterPriorityFunction2("NodeAffinityPriority", priorities::CalculateNodeAffinityPriorityMap,
                                            priorities::CalculateNodeAffinityPriorityReduce, 1)));
  s.insert(Must(r.RegisterPriorityFunction2("TaintTolerationPriority", priorities::ComputeTaintTolerationPriorityMap,
                                            priorities::ComputeTaintTolerationPriorityReduce, 1)));
  return s;
}

void RegisterAll(factory::PluginRegistry& r) {
  // This producer needs the pod lister, so it is built from the arguments; the priority one below
  // ignores them and is the same function for every scheduler.
  r.RegisterPredicateMetadataProducerFactory(
      [](const PluginFactoryArgs& a) { return predicates::NewPredicateMetadataFactory(a.PodLister); });
  r.RegisterPriorityMetadataProducerFactory(
      [](const PluginFactoryArgs&) { return algorithm::MetadataProducer(priorities::GetPriorityMetadata); });

  Must(r.RegisterAlgorithmProvider("DefaultProvider", ProviderPredicates(r), ProviderPriorities(r)));
  // Takes the default names and swaps one. MostRequestedPriority is registered only further down,
  // so the registry must accept a provider that lists a name it does not know yet; names are
  // turned into functions later.
  Must(r.RegisterAlgorithmProvider("ClusterAutoscalerProvider", ProviderPredicates(r),
                                   CopyAndReplace(ProviderPriorities(r), "LeastRequestedPriority", "MostRequestedPriority")));

  // Available to policies only.
  Must(r.RegisterFitPredicate("PodFitsPorts", predicates::PodFitsHostPorts));
  // The same function as PodFitsPorts, so a policy gets the same check under either name.
  Must(r.RegisterFitPredicate("PodFitsHostPorts", predicates::PodFitsHostPorts));
  Must(r.RegisterFitPredicate("PodFitsResources", predicates::PodFitsResources));
  Must(r.RegisterFitPredicate("HostName", predicates::PodFitsHost));
  Must(r.RegisterFitPredicate("MatchNodeSelector", predicates::PodMatchNodeSelector));

  // Spreads by services alone: the empty listers find no controllers, replica sets or stateful
  // sets for a pod, so only the service lister can contribute. SelectorSpreadPriority uses the
  // same constructor with all four real listers.
  Must(r.RegisterPriorityConfigFactory("ServiceSpreadingPriority", WholeList([](const PluginFactoryArgs& a) {
    return priorities::NewSelectorSpreadPriority(a.ServiceLister, std::make_shared<algorithm::EmptyControllerLister>(),
                                                 std::make_shared<algorithm::EmptyReplicaSetLister>(),
                                                 std::make_shared<algorithm::EmptyStatefulSetLister>());
  }, 1)));
  Must(r.RegisterPriorityFunction2("EqualPriority", core::EqualPriorityMap, nullptr, 1));
  Must(r.RegisterPriorityFunction2("ImageLocalityPriority", priorities::ImageLocalityPriorityMap, nullptr, 1));
  Must(r.RegisterPriorityFunction2("MostRequestedPriority", priorities::MostRequestedPriorityMap, nullptr, 1));
}

}  // namespace

void Register() {
  // Concurrent callers wait until the first one has finished, so the registry is filled by the
  // time any call returns.
  static std::once_flag once;
  std::call_once(once, [] { RegisterAll(factory::Plugins()); });
}

int GetMaxVols(int default_value) {
  const char* env = std::getenv("CORV_MAX_PD_VOLS");
  // An empty value counts as unset: the default applies and nothing is logged.
  if (!env || !*env) return default_value;
  std::string_view text(env);
  auto parsed = base::strings::ParseDecimalInt(text);
  if (!parsed) {
    // This scan only picks the wording of the log line. An optional sign followed by digits alone
    // means the number was too large to parse, as with 99999999999999999999; "ten", "12abc" or a
    // lone "-" is bad syntax. Calling front() is valid because empty text has already returned.
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    const bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    base::LogError("Unable to parse maximum PD volumes value, using default of {}: {} {}", default_value,
                   number ? "value out of range" : "invalid syntax", base::strings::Quote(text));
    return default_value;
  }
  // Zero and negative numbers parse but are refused, so "0" and "-3" both log an error and give
  // the default.
  if (*parsed <= 0) {
    base::LogError("Maximum PD volumes must be a positive value, using default of {}", default_value);
    return default_value;
  }
  // A limit past what the predicate counts in is no limit: the most it counts.
  return *parsed > INT_MAX ? INT_MAX : static_cast<int>(*parsed);
}

std::set<std::string> CopyAndReplace(const std::set<std::string>& set, const std::string& replace,
                                     const std::string& with) {
  std::set<std::string> out = set;
  // erase returns how many elements it removed, so `with` is added only if `replace` was there.
  // Swapping x for y in {a, b} returns {a, b} unchanged.
  if (out.erase(replace)) out.insert(with);
  return out;
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithmprovider::defaults
