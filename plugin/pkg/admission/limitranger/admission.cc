/*
 * Applies the limit ranges of a namespace to new pods and to persistent volume claims. Admit
 * filters out other requests, waits until the lister is ready and lists the namespace's ranges.
 * For a pod it first fills in default requests and limits from all ranges, notes them in an
 * annotation, and only then checks the result; a claim is only checked. The checks collect
 * messages instead of stopping at the first, and Admit joins them into one Forbidden error. The
 * lister must be set before requests arrive, which Validate confirms.
 */
#include "plugin/pkg/admission/limitranger/admission.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/strings/text.h"
#include "machinery/api/errors/errors.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::limitranger {

namespace apierrors = machinery::api::errors;
using api::Quantity;
using api::ResourceList;
using sadmission::Error;
using sadmission::Operation;

namespace {

// Sets the missing entries of `into` from `defaults`; the names set come
// back.
std::set<std::string> Fill(ResourceList& into, const ResourceList& defaults) {
  std::set<std::string> set;
  for (const auto& [name, q] : defaults) {
    // try_emplace leaves an existing entry alone, so a value from the pod's author, even zero,
    // wins over the default.
    if (into.try_emplace(name, q).second) set.insert(name);
  }
  return set;
}

// Changes the containers in place and returns the text for the annotation, empty if nothing was
// missing. Names come from a sorted set, so cpu is listed before memory: "cpu, memory request for
// container web".
std::string Notes(std::vector<api::Container>& containers, const ResourceList& requests, const ResourceList& limits) {
  std::string out;
  for (auto& c : containers) {
    const auto req = Fill(c.Resources.Requests, requests);
    const auto lim = Fill(c.Resources.Limits, limits);
    using base::strings::Join;
    if (!req.empty()) out += fmt::format("{}{} request for container {}", out.empty() ? "" : "; ", Join(req, ", "), c.Name);
    if (!lim.empty()) out += fmt::format("{}{} limit for container {}", out.empty() ? "" : "; ", Join(lim, ", "), c.Name);
  }
  return out;
}

// Min, max and ratio checks of one item against a request and limit list.
void Check(const api::LimitRangeItem& item, const std::string& kind, const ResourceList& requests,
           const ResourceList& limits, std::vector<std::string>& errs) {
  // Returns null for a missing entry, which lets the checks below tell "not specified" from zero.
  auto find = [](const ResourceList& l, const std::string& n) -> const Quantity* {
    auto it = l.find(n);
    return it == l.end() ? nullptr : &it->second;
  };
  for (const auto& [name, min] : item.Min) {
    const Quantity* req = find(requests, name);
    const Quantity* lim = find(limits, name);
    // For a minimum the request is required, while a limit is checked only if present. The two
    // tests are independent: with a minimum of 100m, a request of 50m and a limit of 80m, two
    // messages are added.
    if (!req) {
      errs.push_back(fmt::format("minimum {} usage per {} is {}.  No request is specified.", name, kind, min.String()));
    } else if (req->Cmp(min) < 0) {
      errs.push_back(fmt::format("minimum {} usage per {} is {}, but request is {}.", name, kind, min.String(),
                                 req->String()));
    }
    if (lim && lim->Cmp(min) < 0) {
      errs.push_back(
          fmt::format("minimum {} usage per {} is {}, but limit is {}.", name, kind, min.String(), lim->String()));
    }
  }
  for (const auto& [name, max] : item.Max) {
    const Quantity* req = find(requests, name);
    const Quantity* lim = find(limits, name);
    // For a maximum it is the other way round: the limit is required, since without one usage has
    // no stated bound, and the request is checked only if present. A value equal to the maximum
    // passes.
    if (!lim) {
      errs.push_back(fmt::format("maximum {} usage per {} is {}.  No limit is specified.", name, kind, max.String()));
    } else if (lim->Cmp(max) > 0) {
      errs.push_back(
          fmt::format("maximum {} usage per {} is {}, but limit is {}.", name, kind, max.String(), lim->String()));
    }
    if (req && req->Cmp(max) > 0) {
      errs.push_back(
          fmt::format("maximum {} usage per {} is {}, but request is {}.", name, kind, max.String(), req->String()));
    }
  }
  for (const auto& [name, ratio] : item.MaxLimitRequestRatio) {
    const Quantity* req = find(requests, name);
    const Quantity* lim = find(limits, name);
    if (!lim) {
      errs.push_back(fmt::format("{} max limit to request ratio per {} is {}, but no limit is specified.", name, kind,
                                 ratio.String()));
      continue;
    }
    // Zero is refused here together with a missing request, because the request is the divisor
    // below.
    if (!req || req->IsZero()) {
      errs.push_back(fmt::format("{} max limit to request ratio per {} is {}, but no request is specified or request "
                                 "is 0.",
                                 name, kind, ratio.String()));
      continue;
    }
    // Both amounts are in thousandths, so the factor cancels out, while the allowed ratio has to
    // be divided by 1000. A limit of 500m over a request of 200m gives 500 / 200 = 2.5; a ratio of
    // 2 becomes 2000 / 1000 = 2.0, so the message reports 2.500000.
    const double observed = static_cast<double>(lim->MilliValue()) / static_cast<double>(req->MilliValue());
    const double allowed = static_cast<double>(ratio.MilliValue()) / 1000.0;
    if (observed > allowed) {
      errs.push_back(fmt::format("{} max limit to request ratio per {} is {}, but provided ratio is {:f}.", name, kind,
                                 ratio.String(), observed));
    }
  }
}

// The pod's effective requests or limits: containers summed, raised to the
// largest init container.
ResourceList PodTotal(const api::Pod& pod, bool limits) {
  ResourceList total;
  for (const auto& c : pod.Spec.Containers) {
    for (const auto& [name, q] : limits ? c.Resources.Limits : c.Resources.Requests) {
      auto [it, fresh] = total.try_emplace(name, q);
      // A container that does not state a resource adds nothing to the sum. The total therefore
      // lacks a resource only if no container of the pod names it.
      if (!fresh) it->second.Add(q);
    }
  }
  for (const auto& c : pod.Spec.InitContainers) {
    for (const auto& [name, q] : limits ? c.Resources.Limits : c.Resources.Requests) {
      auto [it, fresh] = total.try_emplace(name, q);
      // Init containers are compared one by one and not added. Containers of 100m and 200m give
      // 300m; an init container of 500m raises that to 500m, and one of 250m leaves it as it is.
      if (!fresh && q.Cmp(it->second) > 0) it->second = q;
    }
  }
  return total;
}

// Matches only kinds of the core group, whose name is empty, so a kind of the same name in another
// group is passed over.
bool IsKind(const sadmission::Attributes& a, const char* kind) {
  return a.GetKind().Group.empty() && a.GetKind().Kind == kind;
}

}  // namespace

std::string ApplyDefaults(const api::LimitRange& range, api::Pod& pod) {
  ResourceList requests, limits;
  for (const auto& item : range.Spec.Limits) {
    if (item.Type != api::kLimitTypeContainer) continue;
    // insert keeps entries already there, so when two container items give a default for the same
    // resource, the first one counts.
    limits.insert(item.Default.begin(), item.Default.end());
    requests.insert(item.DefaultRequest.begin(), item.DefaultRequest.end());
  }
  if (requests.empty() && limits.empty()) return "";
  std::string notes = Notes(pod.Spec.Containers, requests, limits);
  // Init containers get the same defaults as ordinary ones, but their notes come after.
  const std::string init = Notes(pod.Spec.InitContainers, requests, limits);
  if (!init.empty()) notes += (notes.empty() ? "" : "; ") + init;
  return notes;
}

// Container items are checked against each container on its own, pod items against the pod's
// totals. Items of other types are skipped. The pod should already have its defaults, or missing
// values are reported as not specified.
std::vector<std::string> ValidatePod(const api::LimitRange& range, const api::Pod& pod) {
  std::vector<std::string> errs;
  for (const auto& item : range.Spec.Limits) {
    if (item.Type == api::kLimitTypeContainer) {
      for (const auto* list : {&pod.Spec.Containers, &pod.Spec.InitContainers}) {
        for (const auto& c : *list) Check(item, "Container", c.Resources.Requests, c.Resources.Limits, errs);
      }
    } else if (item.Type == api::kLimitTypePod) {
      Check(item, "Pod", PodTotal(pod, false), PodTotal(pod, true), errs);
    }
  }
  return errs;
}

// Unlike Check, this measures the maximum against the request too, and a claim without a request
// for a limited resource fails both bounds, with one message for each.
std::vector<std::string> ValidateClaim(const api::LimitRange& range, const api::PersistentVolumeClaim& claim) {
  std::vector<std::string> errs;
  for (const auto& item : range.Spec.Limits) {
    if (item.Type != api::kLimitTypePersistentVolumeClaim) continue;
    // A claim states only what it requests.
    const auto& req = claim.Spec.Resources.Requests;
    for (const auto& [name, min] : item.Min) {
      auto it = req.find(name);
      if (it == req.end()) {
        errs.push_back(fmt::format("minimum {} usage per PersistentVolumeClaim is {}.  No request is specified.", name,
                                   min.String()));
      } else if (it->second.Cmp(min) < 0) {
        errs.push_back(fmt::format("minimum {} usage per PersistentVolumeClaim is {}, but request is {}.", name,
                                   min.String(), it->second.String()));
      }
    }
    for (const auto& [name, max] : item.Max) {
      auto it = req.find(name);
      if (it == req.end()) {
        errs.push_back(fmt::format("maximum {} usage per PersistentVolumeClaim is {}.  No request is specified.", name,
                                   max.String()));
      } else if (it->second.Cmp(max) > 0) {
        errs.push_back(fmt::format("maximum {} usage per PersistentVolumeClaim is {}, but request is {}.", name,
                                   max.String(), it->second.String()));
      }
    }
  }
  return errs;
}

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<LimitRanger>());
  });
}

void LimitRanger::SetSources(std::shared_ptr<listers::Sources> sources) {
  // sources must not be null, as it is read without a check.
  SetLister(sources->limit_ranges, sources->synced);
}

void LimitRanger::SetLister(std::shared_ptr<const listers::LimitRangeLister> lister, std::function<bool()> synced) {
  lister_ = std::move(lister);
  // An empty function is not passed on, so a caller without a sync check leaves the handler's
  // readiness as it was.
  if (synced) handler_.SetReadyFunc(std::move(synced));
}

Error LimitRanger::Validate() const {
  if (!lister_) return Error(base::FailedPrecondition("missing limitRange lister"));
  return {};
}

Error LimitRanger::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  // Limit ranges belong to a namespace, so objects without one have nothing to be checked against.
  if (!a.GetSubresource().empty() || a.GetNamespace().empty() || !a.GetObject() || !*a.GetObject()) return {};
  const bool pod = IsKind(a, "Pod");
  const bool claim = IsKind(a, "PersistentVolumeClaim");
  // A pod's containers cannot change after creation: nothing to redo on
  // update.
  if (!(pod && a.GetOperation() == Operation::kCreate) && !claim) return {};
  // Waiting comes after the filters, so unrelated requests are not held up. Going on with an
  // unsynced lister could miss ranges and admit a pod that breaks them.
  if (!handler_.WaitForReady(ctx)) {
    return sadmission::NewForbidden(a, Error(base::Unavailable("not yet ready to handle request")));
  }
  auto ranges = lister_->List(a.GetNamespace());
  if (ranges.err) return apierrors::ToError(apierrors::NewInternalError(ranges.err));
  if (ranges.value.empty()) return {};

  std::vector<std::string> errs;
  if (pod) {
    auto* p = a.GetObject()->As<api::Pod>();
    if (!p) return apierrors::ToError(apierrors::NewBadRequest("resource was marked with kind Pod but was unable to be converted"));
    std::string notes;
    // All ranges fill in defaults before the first check runs, so a range that sets only a maximum
    // sees a limit supplied by another. Where two ranges give the same default, the one listed
    // first wins, because the second finds the entry taken.
    for (const auto& r : ranges.value) {
      const std::string set = ApplyDefaults(r, *p);
      if (!set.empty()) notes += (notes.empty() ? "" : "; ") + set;
    }
    // Set before the checks and only when something was filled in; it replaces an earlier value
    // under the same key.
    if (!notes.empty()) p->ObjectMeta.Annotations[kLimitRangerAnnotation] = "LimitRanger plugin set: " + notes;
    for (const auto& r : ranges.value) {
      for (auto& e : ValidatePod(r, *p)) errs.push_back(std::move(e));
    }
  } else {
    const auto* c = a.GetObject()->As<api::PersistentVolumeClaim>();
    if (!c) {
      return apierrors::ToError(apierrors::NewBadRequest(
          "resource was marked with kind PersistentVolumeClaim but was unable to be converted"));
    }
    for (const auto& r : ranges.value) {
      for (auto& e : ValidateClaim(r, *c)) errs.push_back(std::move(e));
    }
  }
  if (errs.empty()) return {};
  // One message is passed on as it is; several are put in brackets, as in "[first, second]", so
  // that the caller sees all problems in one answer.
  std::string message = errs.front();
  if (errs.size() > 1) {
    message = "[";
    for (size_t i = 0; i < errs.size(); ++i) message += (i ? ", " : "") + errs[i];
    message += "]";
  }
  return sadmission::NewForbidden(a, Error(base::FailedPrecondition(message)));
}

}  // namespace unicorv::plugin::pkg::admission::limitranger
