/*
 * Fills in the storage class of a new PersistentVolumeClaim that expresses no choice of its own.
 * SetSources or SetLister has to supply the class lister before Admit runs, and Validate reports
 * when that has not happened. Admit passes over unrelated requests and claims with a choice, waits
 * for readiness, lists the classes and writes the single default's name into the claim.
 */
#include "plugin/pkg/admission/storageclass/setdefault/admission.h"

#include <fmt/format.h>

#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/validation/storage.h"
#include "pkg/apis/storage/helpers.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::storageclass::setdefault {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
namespace storage = ::unicorv::pkg::apis::storage;
using sadmission::Error;

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<DefaultStorageClass>());
  });
}

void DefaultStorageClass::SetSources(std::shared_ptr<listers::Sources> sources) {
  SetLister(sources->storage_classes, sources->synced);
}

void DefaultStorageClass::SetLister(std::shared_ptr<const listers::StorageClassLister> lister,
                                    std::function<bool()> synced) {
  lister_ = std::move(lister);
  if (synced) handler_.SetReadyFunc(std::move(synced));
}

Error DefaultStorageClass::Validate() const {
  if (!lister_) return Error(base::FailedPrecondition("missing storageClass lister"));
  return {};
}

Error DefaultStorageClass::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  if (!a.GetSubresource().empty() || !a.GetKind().Group.empty() || a.GetKind().Kind != "PersistentVolumeClaim") {
    return {};
  }
  if (!a.GetObject() || !*a.GetObject()) return {};
  auto* claim = a.GetObject()->As<api::PersistentVolumeClaim>();
  if (!claim) {
    return apierrors::ToError(
        apierrors::NewBadRequest("Resource was marked with kind PersistentVolumeClaim but was unable to be converted"));
  }
  // Presence is tested, not content: a claim whose class is "" has a value and returns here
  // unchanged.
  if (claim->Spec.StorageClassName.has_value()) return {};
  if (claim->ObjectMeta.Annotations.contains(std::string(::unicorv::pkg::api::validation::kBetaStorageClassAnnotation))) {
    return {};
  }

  // The wait comes after the checks above, so a claim that needs no default is not held up by an
  // unsynced lister.
  if (!handler_.WaitForReady(ctx)) {
    return sadmission::NewForbidden(a, Error(base::Unavailable("not yet ready to handle request")));
  }
  auto classes = lister_->List();
  if (classes.err) return apierrors::ToError(apierrors::NewInternalError(classes.err));
  // Points into classes.value, so that list must stay alive and unchanged until the name is copied
  // into the claim.
  const storage::StorageClass* chosen = nullptr;
  int defaults = 0;
  // The loop goes on after a first match to get the full count: two marked classes give defaults =
  // 2 and a refusal that states the number.
  for (const auto& c : classes.value) {
    if (!storage::IsDefaultAnnotation(c.ObjectMeta)) continue;
    ++defaults;
    chosen = &c;
  }
  if (defaults > 1) {
    return sadmission::NewForbidden(
        a, Error(base::FailedPrecondition(fmt::format("{} default StorageClasses were found", defaults))));
  }
  if (!chosen) return {};
  UNICORV_V(4)("defaulting storage class for claim {} to {}", claim->ObjectMeta.Name, chosen->ObjectMeta.Name);
  claim->Spec.StorageClassName = chosen->ObjectMeta.Name;
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::storageclass::setdefault
