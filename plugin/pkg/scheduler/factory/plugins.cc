/*
 * Keeps named factories in maps behind one mutex and turns chosen names into predicates and
 * weighted priority configurations. Registration fills the maps, while a policy's entries go into
 * the caller's PolicyPlugins. The predicate and priority lookups try those entries first and the
 * registry second, then call the factory they found with the caller's listers. Registration and
 * policy entries therefore have to come before the lookups that need them. A missing name, or a
 * selection whose weights overflow, gives an error instead of a partial result.
 */
#include "plugin/pkg/scheduler/factory/plugins.h"

#include <fmt/format.h>

#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "plugin/pkg/scheduler/algorithm/predicates/node_conditions.h"
#include "plugin/pkg/scheduler/algorithm/priorities/node_priorities.h"
#include "plugin/pkg/scheduler/algorithm/priorities/spreading.h"

namespace unicorv::plugin::pkg::scheduler::factory {

namespace priorities = ::unicorv::plugin::pkg::scheduler::algorithm::priorities;

// The pattern wants one alphanumeric character and then a group that ends in another, so the
// shortest valid name has two: "a1" passes and "a" does not.
base::Status ValidateAlgorithmName(const std::string& name) {
  // Compiled on the first call and never destroyed, so names can still be checked while other
  // static objects are being torn down.
  static const std::regex* re = new std::regex(kAlgorithmNamePattern);
  if (std::regex_match(name, *re)) return base::OkStatus();
  return base::InvalidArgument(
      fmt::format("Algorithm name {} does not match the name validation regexp \"{}\".", name, kAlgorithmNamePattern));
}

base::Status ValidatePredicate(const api::PredicatePolicy& p) {
  if (!p.Argument) return base::OkStatus();
  // n is 0, 1 or 2. An argument with no member set is refused just like one with both, and n goes
  // into the message to tell the two apart.
  const int n = (p.Argument->ServiceAffinity ? 1 : 0) + (p.Argument->LabelsPresence ? 1 : 0);
  if (n == 1) return base::OkStatus();
  return base::InvalidArgument(
      fmt::format("Exactly 1 predicate argument is required, numArgs: {}, Predicate: {}", n, p.Name));
}

base::Status ValidatePriority(const api::PriorityPolicy& p) {
  if (!p.Argument) return base::OkStatus();
  const int n = (p.Argument->ServiceAntiAffinity ? 1 : 0) + (p.Argument->LabelPreference ? 1 : 0);
  if (n == 1) return base::OkStatus();
  return base::InvalidArgument(
      fmt::format("Exactly 1 priority argument is required, numArgs: {}, Priority: {}", n, p.Name));
}

base::Result<std::string> PluginRegistry::RegisterFitPredicate(const std::string& name, algorithm::FitPredicate p) {
  // The factory ignores its arguments and returns the same predicate for every configuration, so
  // plain predicates share the map and lookup path of those that need listers.
  return RegisterFitPredicateFactory(name, [p](const PluginFactoryArgs&) { return p; });
}

base::Result<std::string> PluginRegistry::RegisterFitPredicateFactory(const std::string& name, FitPredicateFactory f) {
  UNICORV_RETURN_IF_ERROR(ValidateAlgorithmName(name));
  base::MutexLock l(mu_);
  // Assignment replaces an earlier factory of the same name without an error: the last
  // registration wins.
  fit_predicates_[name] = std::move(f);
  return name;
}

void PluginRegistry::RegisterPredicateMetadataProducerFactory(MetadataProducerFactory f) {
  base::MutexLock l(mu_);
  predicate_meta_ = std::move(f);
}

void PluginRegistry::RegisterPriorityMetadataProducerFactory(MetadataProducerFactory f) {
  base::MutexLock l(mu_);
  priority_meta_ = std::move(f);
}

base::Result<std::string> PluginRegistry::RegisterPriorityFunction2(const std::string& name,
                                                                    algorithm::PriorityMapFunction map,
                                                                    algorithm::PriorityReduceFunction reduce,
                                                                    int64_t weight) {
  PriorityConfigFactory f;
  // Function stays empty, which is how GetPriorityFunctionConfigs knows to take the map and reduce
  // pair.
  f.MapReduceFunction = [map, reduce](const PluginFactoryArgs&) { return std::make_pair(map, reduce); };
  f.Weight = weight;
  return RegisterPriorityConfigFactory(name, std::move(f));
}

base::Result<std::string> PluginRegistry::RegisterPriorityConfigFactory(const std::string& name,
                                                                        PriorityConfigFactory f) {
  UNICORV_RETURN_IF_ERROR(ValidateAlgorithmName(name));
  base::MutexLock l(mu_);
  priorities_[name] = std::move(f);
  return name;
}

base::Result<std::string> PluginRegistry::RegisterAlgorithmProvider(const std::string& name,
                                                                    std::set<std::string> predicate_keys,
                                                                    std::set<std::string> priority_keys) {
  UNICORV_RETURN_IF_ERROR(ValidateAlgorithmName(name));
  base::MutexLock l(mu_);
  // The keys are not compared with the registered names here. One that nothing provides only shows
  // up as NotFound when the key is looked up.
  providers_[name] = {std::move(predicate_keys), std::move(priority_keys)};
  return name;
}

base::Result<std::string> PluginRegistry::AddCustomFitPredicate(const api::PredicatePolicy& p,
                                                                PolicyPlugins* plugins) const {
  // The argument is checked before the name, and only a new entry's name:
  // one without argument is just looked up, and no stored name is invalid.
  UNICORV_RETURN_IF_ERROR(ValidatePredicate(p));
  if (p.Argument) {
    UNICORV_RETURN_IF_ERROR(ValidateAlgorithmName(p.Name));
    if (const auto& sa = p.Argument->ServiceAffinity) {
      // Labels and name are captured by value because the factory runs later, from
      // GetFitPredicateFunctions, when the policy may no longer exist.
      plugins->predicates[p.Name] = [labels = sa->Labels, name = p.Name](const PluginFactoryArgs& args) {
        auto [predicate, precompute] =
            predicates::NewServiceAffinityPredicate(args.PodLister, args.ServiceLister, args.NodeInfo, labels);
        // This happens when the factory runs, not when the policy entry is added, and again each
        // time the predicate is built.
        predicates::RegisterPredicatePrecomputation(name, std::move(precompute));
        return predicate;
      };
    } else {
      // ValidatePredicate has established that exactly one member is set, so with ServiceAffinity
      // unset this one is present and can be dereferenced.
      const auto& lp = *p.Argument->LabelsPresence;
      plugins->predicates[p.Name] = [labels = lp.Labels, presence = lp.Presence](const PluginFactoryArgs&) {
        return predicates::NewNodeLabelPredicate(labels, presence);
      };
    }
    return p.Name;
  }
  // An entry the same policy defined before counts as registered.
  bool known = plugins->predicates.count(p.Name) > 0;
  // The lock guards only the registry's map. The PolicyPlugins belongs to the caller and is read
  // and written without it, so two threads must not add to the same one at once.
  if (!known) {
    base::MutexLock l(mu_);
    known = fit_predicates_.count(p.Name) > 0;
  }
  if (!known) {
    return base::InvalidArgument(fmt::format("Invalid configuration: Predicate type not found for {}", p.Name));
  }
  UNICORV_V(2)("Predicate type {} already registered, reusing.", p.Name);
  // Nothing is written to plugins for a reused name; GetFitPredicateFunctions finds it again in
  // the same two places.
  return p.Name;
}

base::Result<std::string> PluginRegistry::AddCustomPriorityFunction(const api::PriorityPolicy& p,
                                                                    PolicyPlugins* plugins) const {
  // As for predicates: argument first, then a new entry's name.
  PriorityConfigFactory f;
  f.Weight = p.Weight;
  UNICORV_RETURN_IF_ERROR(ValidatePriority(p));
  if (p.Argument) {
    UNICORV_RETURN_IF_ERROR(ValidateAlgorithmName(p.Name));
    if (const auto& saa = p.Argument->ServiceAntiAffinity) {
      f.Function = [label = saa->Label](const PluginFactoryArgs& args) {
        return priorities::NewServiceAntiAffinityPriority(args.PodLister, args.ServiceLister, label);
      };
    } else {
      const auto& lp = *p.Argument->LabelPreference;
      f.MapReduceFunction = [label = lp.Label, presence = lp.Presence](const PluginFactoryArgs&) {
        return priorities::NewNodeLabelPriority(label, presence);
      };
    }
  } else {
    // The same policy's earlier entry first, as for predicates.
    const PriorityConfigFactory* known = nullptr;
    if (auto own = plugins->priorities.find(p.Name); own != plugins->priorities.end()) known = &own->second;
    // Held to the end of this branch, because known may point into priorities_ while its factories
    // are copied below.
    base::MutexLock l(mu_);
    if (known == nullptr) {
      if (auto it = priorities_.find(p.Name); it != priorities_.end()) known = &it->second;
    }
    if (known == nullptr) {
      return base::InvalidArgument(fmt::format("Invalid configuration: Priority type not found for {}", p.Name));
    }
    UNICORV_V(2)("Priority type {} already registered, reusing.", p.Name);
    // The factories are copied, not moved, since known may be the registry's own entry. It may
    // also be the policy entry that the assignment below overwrites, so the copy has to come
    // first. An entry added with weight 2 and named again with weight 3 ends up as one entry with
    // the old factories and weight 3.
    f.Function = known->Function;
    f.MapReduceFunction = known->MapReduceFunction;
  }
  // The policy's weight belongs to this configuration only.
  plugins->priorities[p.Name] = std::move(f);
  return p.Name;
}

base::Result<AlgorithmProviderConfig> PluginRegistry::GetAlgorithmProvider(const std::string& name) const {
  base::MutexLock l(mu_);
  auto it = providers_.find(name);
  if (it == providers_.end()) {
    return base::NotFound(fmt::format("plugin {} has not been registered", base::strings::Quote(name)));
  }
  return it->second;
}

base::Result<std::map<std::string, algorithm::FitPredicate>> PluginRegistry::GetFitPredicateFunctions(
    const std::set<std::string>& names, const PluginFactoryArgs& args, const PolicyPlugins* plugins) const {
  // f may point into fit_predicates_, so the lock has to outlast the call through it.
  base::MutexLock l(mu_);
  std::map<std::string, algorithm::FitPredicate> out;
  // The set iterates in ascending order, which decides the error reported when several names are
  // missing. Factories of earlier names have already run by then, and their predicates are dropped
  // with out.
  for (const auto& name : names) {
    const FitPredicateFactory* f = nullptr;
    if (plugins) {
      auto it = plugins->predicates.find(name);
      if (it != plugins->predicates.end()) f = &it->second;
    }
    if (!f) {
      auto it = fit_predicates_.find(name);
      if (it == fit_predicates_.end()) {
        return base::NotFound(fmt::format("Invalid predicate name {} specified - no corresponding function found",
                                          base::strings::Quote(name)));
      }
      f = &it->second;
    }
    out[name] = (*f)(args);
  }
  return out;
}

base::Result<std::vector<algorithm::PriorityConfig>> PluginRegistry::GetPriorityFunctionConfigs(
    const std::set<std::string>& names, const PluginFactoryArgs& args, const PolicyPlugins* plugins) const {
  std::vector<algorithm::PriorityConfig> out;
  {
    // The block ends the lock before the weights are validated, which needs only the local vector.
    base::MutexLock l(mu_);
    for (const auto& name : names) {
      const PriorityConfigFactory* f = nullptr;
      if (plugins) {
        auto it = plugins->priorities.find(name);
        if (it != plugins->priorities.end()) f = &it->second;
      }
      if (!f) {
        auto it = priorities_.find(name);
        if (it == priorities_.end()) {
          return base::NotFound(fmt::format("Invalid priority name {} specified - no corresponding function found", name));
        }
        f = &it->second;
      }
      // The name is not stored in c, so a caller can match results to names only by position, in
      // the set's ascending order.
      algorithm::PriorityConfig c;
      c.Weight = f->Weight;
      // Function wins if it is set. Otherwise MapReduceFunction must be, because calling an empty
      // std::function throws.
      if (f->Function) {
        c.Function = f->Function(args);
      } else {
        std::tie(c.Map, c.Reduce) = f->MapReduceFunction(args);
      }
      out.push_back(std::move(c));
    }
  }
  // The total depends on the whole selection, so it can be checked only once every weight has been
  // collected.
  UNICORV_RETURN_IF_ERROR(ValidateSelectedConfigs(out));
  return out;
}

algorithm::MetadataProducer PluginRegistry::GetPredicateMetadataProducer(const PluginFactoryArgs& args) const {
  base::MutexLock l(mu_);
  // An unset std::function tests false. Returning the empty producer lets callers invoke the
  // result without checking whether one was registered.
  if (!predicate_meta_) return algorithm::EmptyMetadataProducer;
  return predicate_meta_(args);
}

algorithm::MetadataProducer PluginRegistry::GetPriorityMetadataProducer(const PluginFactoryArgs& args) const {
  base::MutexLock l(mu_);
  if (!priority_meta_) return algorithm::EmptyMetadataProducer;
  return priority_meta_(args);
}

std::string PluginRegistry::ListAlgorithmProviders() const {
  base::MutexLock l(mu_);
  std::vector<std::string> names;
  // The map's key order gives the ascending list; with no providers the result is an empty string.
  for (const auto& [name, c] : providers_) names.push_back(name);
  return fmt::format("{}", fmt::join(names, " | "));
}

PluginRegistry& Plugins() {
  // Created on first use and never deleted, so references to it stay valid until the process ends.
  static PluginRegistry* r = new PluginRegistry();
  return *r;
}

base::Status ValidateSelectedConfigs(const std::vector<algorithm::PriorityConfig>& configs) {
  int64_t total = 0;
  for (const auto& c : configs) {
    int64_t w = 0;
    // The product is checked as it is computed, and w is compared with the room left below
    // INT64_MAX because adding first could itself overflow. With a factor of 10, weights 1 and 5
    // bring the total to 10 and then 60.
    if (__builtin_mul_overflow(c.Weight, api::kMaxPriority, &w) || w > INT64_MAX - total) {
      return base::InvalidArgument("Total priority of priority functions has overflown");
    }
    total += w;
  }
  return base::OkStatus();
}

}  // namespace unicorv::plugin::pkg::scheduler::factory
