/*
 * Supplies each manager's poller with a read function that lists the configuration objects, merges
 * them into one and returns it without its type. The pollers decide when to read and what to
 * answer; the public getters fetch that answer and put the type back. A failed list skips the
 * merge and passes its error through Disabled, so callers can tell a feature that is off from an
 * outage.
 */
#include "server/admission/configuration/managers.h"

#include <algorithm>

#include "base/log.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::server::admission::configuration {

namespace apierrors = machinery::api::errors;

namespace {

// Not served, or the server's own client lacks the right: the feature is
// off, which counts as a failed read.
Error Disabled(const Error& err, std::string_view what) {
  // Callers see only kErrDisabled for these two cases, so the original text survives just in the
  // log. Other errors pass through unchanged.
  if (apierrors::IsNotFound(err) || apierrors::IsForbidden(err)) {
    UNICORV_V(5)("{} are disabled due to an error: {}", what, err.Text());
    return Error(base::Status(kErrDisabled));
  }
  return err;
}

// The cast is not checked at run time. It holds because each manager asks for the very type its
// own read function stores, so the two must change together. A null configuration stays null and
// the error travels with it.
template <typename T>
Configured<T> Typed(Configured<void> c) {
  return {std::static_pointer_cast<const T>(std::move(c.config)), std::move(c.err)};
}

}  // namespace

admissionregistration::ExternalAdmissionHookConfiguration MergeExternalAdmissionHookConfigurations(
    const admissionregistration::ExternalAdmissionHookConfigurationList& list) {
  admissionregistration::ExternalAdmissionHookConfiguration out;
  for (const auto& c : list.Items) {
    out.ExternalAdmissionHooks.insert(out.ExternalAdmissionHooks.end(), c.ExternalAdmissionHooks.begin(),
                                      c.ExternalAdmissionHooks.end());
  }
  return out;
}

bool InitializerConfigurationByName(const admissionregistration::InitializerConfiguration& a,
                                    const admissionregistration::InitializerConfiguration& b) {
  // Equal names compare false both ways, which leaves their order to the stable sort.
  return a.ObjectMeta.Name < b.ObjectMeta.Name;  // std::string compares bytes as unsigned
}

admissionregistration::InitializerConfiguration MergeInitializerConfigurations(
    const admissionregistration::InitializerConfigurationList& list) {
  // Sorts pointers into the list, so the caller's list keeps its order and no configuration is
  // copied just to be moved about. The pointers are not used beyond this function.
  std::vector<const admissionregistration::InitializerConfiguration*> sorted;
  for (const auto& c : list.Items) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return InitializerConfigurationByName(*a, *b); });
  admissionregistration::InitializerConfiguration out;
  for (const auto* c : sorted) out.Initializers.insert(out.Initializers.end(), c->Initializers.begin(), c->Initializers.end());
  return out;
}

ExternalAdmissionHookConfigurationManager::ExternalAdmissionHookConfigurationManager(
    std::shared_ptr<ExternalAdmissionHookConfigurationLister> lister, PollerOptions opts)
    : poller_(
          [lister]() -> Configured<void> {
            // The captured shared_ptr keeps the lister alive as long as the poller holds this
            // function.
            auto got = lister->List({});
            // Must come before the merge, which dereferences a configuration that a failed read
            // may leave null.
            if (got.err) return {nullptr, Disabled(got.err, "ExternalAdmissionHookConfiguration")};
            // Each successful read builds a new const object, so a caller still holding an earlier
            // result does not see it change.
            return {std::make_shared<const admissionregistration::ExternalAdmissionHookConfiguration>(
                        MergeExternalAdmissionHookConfigurations(*got.config)),
                    {}};
          },
          opts) {}

Configured<admissionregistration::ExternalAdmissionHookConfiguration>
ExternalAdmissionHookConfigurationManager::ExternalAdmissionHooks() {
  return Typed<admissionregistration::ExternalAdmissionHookConfiguration>(poller_.Configuration());
}

InitializerConfigurationManager::InitializerConfigurationManager(std::shared_ptr<InitializerConfigurationLister> lister,
                                                                 PollerOptions opts)
    : poller_(
          [lister]() -> Configured<void> {
            auto got = lister->List({});
            if (got.err) return {nullptr, Disabled(got.err, "Initializers")};
            // Sorting and merging happen once per read, not on each call of Initializers().
            return {std::make_shared<const admissionregistration::InitializerConfiguration>(
                        MergeInitializerConfigurations(*got.config)),
                    {}};
          },
          opts) {}

Configured<admissionregistration::InitializerConfiguration> InitializerConfigurationManager::Initializers() {
  // May return an error with a null configuration, so callers check err before they use config.
  return Typed<admissionregistration::InitializerConfiguration>(poller_.Configuration());
}

}  // namespace unicorv::server::admission::configuration
