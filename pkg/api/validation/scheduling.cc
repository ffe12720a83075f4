/*
 * Checks scheduling constraints from the outside in and returns the faults as a list, each tied to
 * the field path where it was found. A caller hands down a Path; each level extends it by a child
 * name or an index and appends the errors of the level below to its own, so errors follow the
 * order in which fields are visited. validateAffinity leads to the node, pod and anti-affinity
 * checks, and validateOnlyAddedTolerations ends in ValidateTolerations. No state is kept between
 * calls, but the verdict on an empty topology key depends on a feature gate read during the call.
 */
#include "pkg/api/validation/scheduling.h"

#include "machinery/apis/meta/v1/validation/validation.h"
#include "pkg/api/validation/features.h"
#include "base/strings/text.h"

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Append;
using field::Forbidden;
using field::Invalid;
using field::NotSupported;
using field::Quote;
using field::Required;

namespace {

using machinery::apis::meta::v1::validation::ValidateLabelName;

using base::strings::Join;

// Two separate rules judge an empty topology key. With the gate off and allow_empty_topology_key
// false it earns two errors on the same path; if just one of these conditions holds it earns one;
// with the gate on and the flag true it passes.
ErrorList validatePodAffinityTerm(const PodAffinityTerm& term, bool allow_empty_topology_key, const Path& path) {
  ErrorList errs;
  if (!FeatureEnabled(kFeatureAffinityInAnnotations) && term.TopologyKey.empty()) {
    errs.push_back(Required(path.Child("topologyKey"), "can not be empty"));
  }
  // The selector is optional, and a missing one is handed over as a null pointer.
  Append(errs, machinery::apis::meta::v1::validation::ValidateLabelSelector(
                   term.LabelSelector ? &*term.LabelSelector : nullptr, path.Child("matchExpressions")));
  for (const std::string& ns : term.Namespaces) {
    // The path carries no index, so several bad namespaces share it and are told apart by the bad
    // value alone.
    for (const std::string& m : ValidateNamespaceName(ns, false)) errs.push_back(Invalid(path.Child("namespace"), ns, m));
  }
  if (!allow_empty_topology_key && term.TopologyKey.empty()) {
    errs.push_back(Required(path.Child("topologyKey"), "can only be empty for PreferredDuringScheduling pod anti affinity"));
  }
  // An empty key has been dealt with above and must not reach the name rule, which could refuse it
  // where it is allowed.
  if (!term.TopologyKey.empty()) Append(errs, ValidateLabelName(term.TopologyKey, path.Child("topologyKey")));
  return errs;
}

ErrorList validatePodAffinityTerms(const std::vector<PodAffinityTerm>& terms, bool allow, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < terms.size(); ++i) {
    Append(errs, validatePodAffinityTerm(terms[i], allow, path.Index(static_cast<int64_t>(i))));
  }
  return errs;
}

// The flag in allow is passed on unchanged to each term. A bad weight does not stop the term
// itself from being checked, so one entry can yield errors of both kinds.
ErrorList validateWeightedPodAffinityTerms(const std::vector<WeightedPodAffinityTerm>& terms, bool allow,
                                           const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < terms.size(); ++i) {
    Path ip = path.Index(static_cast<int64_t>(i));
    // Both ends are included: 1 and 100 pass, 0 and 101 fail.
    if (terms[i].Weight < 1 || terms[i].Weight > 100) {
      errs.push_back(Invalid(ip.Child("weight"), terms[i].Weight, "must be in the range 1-100"));
    }
    Append(errs, validatePodAffinityTerm(terms[i].PodAffinityTerm, allow, ip.Child("podAffinityTerm")));
  }
  return errs;
}

// Passes false for both lists, so even a preferred term needs its topology key here, unlike in
// validatePodAntiAffinity.
ErrorList validatePodAffinity(const PodAffinity& a, const Path& path) {
  ErrorList errs;
  Append(errs, validatePodAffinityTerms(a.RequiredDuringSchedulingIgnoredDuringExecution, false,
                                        path.Child("requiredDuringSchedulingIgnoredDuringExecution")));
  Append(errs, validateWeightedPodAffinityTerms(a.PreferredDuringSchedulingIgnoredDuringExecution, false,
                                                path.Child("preferredDuringSchedulingIgnoredDuringExecution")));
  return errs;
}

// Only a preferred anti-affinity term may leave its topology key empty (and
// only while affinity in annotations is on: validatePodAffinityTerm).
ErrorList validatePodAntiAffinity(const PodAntiAffinity& a, const Path& path) {
  ErrorList errs;
  Append(errs, validatePodAffinityTerms(a.RequiredDuringSchedulingIgnoredDuringExecution, false,
                                        path.Child("requiredDuringSchedulingIgnoredDuringExecution")));
  Append(errs, validateWeightedPodAffinityTerms(a.PreferredDuringSchedulingIgnoredDuringExecution, true,
                                                path.Child("preferredDuringSchedulingIgnoredDuringExecution")));
  return errs;
}

}  // namespace

// Renders all fields as one text, for errors that concern several fields together. Unset seconds
// print as nil, which keeps them distinct from a set 0.
std::string TolerationLiteral(const Toleration& t) {
  return "api.Toleration{Key:" + Quote(t.Key) + ", Operator:" + Quote(t.Operator) + ", Value:" + Quote(t.Value) +
         ", Effect:" + Quote(t.Effect) +
         ", TolerationSeconds:" + (t.TolerationSeconds ? std::to_string(*t.TolerationSeconds) : std::string("nil")) +
         "}";
}

std::string TaintLiteral(const Taint& t) {
  return "api.Taint{Key:" + Quote(t.Key) + ", Value:" + Quote(t.Value) + ", Effect:" + Quote(t.Effect) +
         ", TimeAdded:" + t.TimeAdded.String() + "}";
}

// Runs the rules on each entry independently, so one toleration can produce several errors. An
// empty key with operator "Foo", for instance, is reported once for the missing key and once for
// the unsupported operator.
ErrorList ValidateTolerations(const std::vector<Toleration>& tolerations, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < tolerations.size(); ++i) {
    const Toleration& t = tolerations[i];
    Path q = path.Index(static_cast<int64_t>(i));
    if (!t.Key.empty()) Append(errs, ValidateLabelName(t.Key, q.Child("key")));
    // An empty operator is refused here too, although it counts as Equal further down.
    if (t.Key.empty() && t.Operator != "Exists") {
      errs.push_back(Invalid(q.Child("operator"), t.Operator,
                             "operator must be Exists when `key` is empty, which means \"match all values and all "
                             "keys\""));
    }
    // What matters is whether seconds are set, not their value: zero and negative numbers pass
    // with NoExecute.
    if (t.TolerationSeconds && t.Effect != "NoExecute") {
      errs.push_back(Invalid(q.Child("effect"), t.Effect, "effect must be 'NoExecute' when `tolerationSeconds` is set"));
    }
    if (t.Operator == "Equal" || t.Operator.empty()) {
      Messages msgs = uv::IsValidLabelValue(t.Value);
      // All complaints about the value are joined into one error. It is filed under operator, with
      // the value as the bad value.
      if (!msgs.empty()) errs.push_back(Invalid(q.Child("operator"), t.Value, Join(msgs, ";")));
    } else if (t.Operator == "Exists") {
      if (!t.Value.empty()) {
        // The fault lies in the combination of operator and value, so the whole toleration is
        // shown, as an unquoted literal.
        errs.push_back(Invalid(q.Child("operator"), BadValue::Literal(TolerationLiteral(t)),
                               "value must be empty when `operator` is 'Exists'"));
      }
    } else {
      errs.push_back(NotSupported(q.Child("operator"), t.Operator, {"Equal", "Exists"}));
    }
    // An empty effect must be held back here, since validateTaintEffect would answer it with an
    // unsupported value error even when passed true.
    if (!t.Effect.empty()) Append(errs, validateTaintEffect(t.Effect, true, q.Child("effect")));
  }
  return errs;
}

// Looks up each old toleration among the new ones by its four text fields, leaving
// TolerationSeconds out. The order of entries does not matter, and one new entry can match several
// equal old ones. The first old entry without a match ends the call with that single error, before
// the new list is validated.
ErrorList validateOnlyAddedTolerations(const std::vector<Toleration>& now, const std::vector<Toleration>& before,
                                       const Path& path) {
  for (const Toleration& old : before) {
    bool found = false;
    for (const Toleration& t : now) {
      if (t.Key == old.Key && t.Operator == old.Operator && t.Value == old.Value && t.Effect == old.Effect) {
        found = true;
        break;
      }
    }
    if (!found) return {Forbidden(path, "existing toleration can not be modified except its tolerationSeconds")};
  }
  // The entire new list is checked, kept entries included, so an old toleration that breaks a rule
  // is refused on update as well.
  return ValidateTolerations(now, path);
}

// The comparison is exact, including case. A disallowed empty effect is reported as required, not
// as unsupported.
ErrorList validateTaintEffect(const std::string& effect, bool allow_empty, const Path& path) {
  if (!allow_empty && effect.empty()) return {Required(path, "")};
  if (effect == "NoSchedule" || effect == "PreferNoSchedule" || effect == "NoExecute") return {};
  return {NotSupported(path, effect, {"NoSchedule", "PreferNoSchedule", "NoExecute"})};
}

// The operator decides how many values are needed: at least one for In and NotIn, none for Exists
// and DoesNotExist, exactly one for Gt and Lt.
ErrorList ValidateNodeSelectorRequirement(const NodeSelectorRequirement& req, const Path& path) {
  ErrorList errs;
  const std::string& op = req.Operator;
  if (op == "In" || op == "NotIn") {
    if (req.Values.empty()) {
      errs.push_back(Required(path.Child("values"), "must be specified when `operator` is 'In' or 'NotIn'"));
    }
  } else if (op == "Exists" || op == "DoesNotExist") {
    if (!req.Values.empty()) {
      errs.push_back(Forbidden(path.Child("values"), "may not be specified when `operator` is 'Exists' or 'DoesNotExist'"));
    }
  } else if (op == "Gt" || op == "Lt") {
    // Only the count is tested, not whether the text is a number: {"1", "2"} fails and {"abc"}
    // passes.
    if (req.Values.size() != 1) {
      errs.push_back(Required(path.Child("values"), "must be specified single value when `operator` is 'Lt' or 'Gt'"));
    }
  } else {
    errs.push_back(Invalid(path.Child("operator"), op, "not a valid selector operator"));
  }
  // The key is checked whatever the operator was, even an unknown one, and its errors come last.
  Append(errs, ValidateLabelName(req.Key, path.Child("key")));
  return errs;
}

ErrorList ValidateNodeSelectorTerm(const NodeSelectorTerm& term, const Path& path) {
  // A term without expressions is an error in itself, not a term that matches everything.
  if (term.MatchExpressions.empty()) {
    return {Required(path.Child("matchExpressions"), "must have at least one node selector requirement")};
  }
  ErrorList errs;
  for (size_t j = 0; j < term.MatchExpressions.size(); ++j) {
    Append(errs, ValidateNodeSelectorRequirement(term.MatchExpressions[j],
                                                 path.Child("matchExpressions").Index(static_cast<int64_t>(j))));
  }
  return errs;
}

ErrorList ValidateNodeSelector(const NodeSelector& selector, const Path& path) {
  Path r = path.Child("nodeSelectorTerms");
  if (selector.NodeSelectorTerms.empty()) return {Required(r, "must have at least one node selector term")};
  ErrorList errs;
  for (size_t i = 0; i < selector.NodeSelectorTerms.size(); ++i) {
    Append(errs, ValidateNodeSelectorTerm(selector.NodeSelectorTerms[i], r.Index(static_cast<int64_t>(i))));
  }
  return errs;
}

// Uses the same weight range as the pod terms. Each preference is a full node selector term, so it
// too needs at least one expression.
ErrorList ValidatePreferredSchedulingTerms(const std::vector<PreferredSchedulingTerm>& terms, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < terms.size(); ++i) {
    Path ip = path.Index(static_cast<int64_t>(i));
    if (terms[i].Weight < 1 || terms[i].Weight > 100) {
      errs.push_back(Invalid(ip.Child("weight"), terms[i].Weight, "must be in the range 1-100"));
    }
    Append(errs, ValidateNodeSelectorTerm(terms[i].Preference, ip.Child("preference")));
  }
  return errs;
}

ErrorList validateAffinity(const Box<Affinity>& affinity, const Path& path) {
  ErrorList errs;
  // Having no affinity at all is valid.
  if (!affinity) return errs;
  if (affinity->NodeAffinity) {
    const NodeAffinity& na = *affinity->NodeAffinity;
    Path np = path.Child("nodeAffinity");
    if (na.RequiredDuringSchedulingIgnoredDuringExecution) {
      Append(errs, ValidateNodeSelector(*na.RequiredDuringSchedulingIgnoredDuringExecution,
                                        np.Child("requiredDuringSchedulingIgnoredDuringExecution")));
    }
    // An empty preferred list is fine, in contrast to a required selector that is present but has
    // no terms, which ValidateNodeSelector refuses.
    if (!na.PreferredDuringSchedulingIgnoredDuringExecution.empty()) {
      Append(errs, ValidatePreferredSchedulingTerms(na.PreferredDuringSchedulingIgnoredDuringExecution,
                                                    np.Child("preferredDuringSchedulingIgnoredDuringExecution")));
    }
  }
  if (affinity->PodAffinity) Append(errs, validatePodAffinity(*affinity->PodAffinity, path.Child("podAffinity")));
  if (affinity->PodAntiAffinity) {
    Append(errs, validatePodAntiAffinity(*affinity->PodAntiAffinity, path.Child("podAntiAffinity")));
  }
  return errs;
}

}  // namespace unicorv::pkg::api::validation
