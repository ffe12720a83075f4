/*
 * Controls who may change an object's owner references. Admit compares the references of the new
 * and old object and, if they differ, asks the authorizer whether the user may delete the object.
 * For each reference that newly blocks its owner's deletion it then maps the owner's kind to
 * resources and asks whether the user may update their finalizers. The authorizer and mapper must
 * both be set before Admit, which Validate checks.
 */
#include "plugin/pkg/admission/gc/admission.h"

#include <fmt/format.h>

#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::gc {

namespace apierrors = machinery::api::errors;
namespace meta = machinery::api::meta;
namespace metav1 = machinery::apis::meta::v1;
using sadmission::Error;

namespace {

// Points at the list in the object's metadata, so the result must not outlive the object. Null
// means there is no object or that it has no metadata to read.
const std::vector<metav1::OwnerReference>* Refs(const machinery::runtime::ObjectPtr& obj) {
  if (!obj || !*obj) return nullptr;
  auto m = meta::Accessor(*obj);
  return m.ok() ? &(*m)->OwnerReferences : nullptr;
}

// With no old list, as on a create, only a non-empty new list counts as a change. Otherwise the
// lists are compared in order, so swapping two different references is a change too.
bool Changing(const std::vector<metav1::OwnerReference>* now, const std::vector<metav1::OwnerReference>* old) {
  if (!now) return false;
  if (!old) return !now->empty();
  return *now != *old;
}

// The references that block their owner's deletion now and did not before
// (by UID).
std::vector<metav1::OwnerReference> NewlyBlocking(const std::vector<metav1::OwnerReference>& now,
                                                  const std::vector<metav1::OwnerReference>* old) {
  std::vector<metav1::OwnerReference> out;
  for (const auto& r : now) {
    if (!r.BlockOwnerDeletion.value_or(false)) continue;
    bool before = false;
    if (old) {
      // The old entry must have been blocking itself: if UID u1 was listed without the flag and
      // now has it, u1 is returned. If it was already blocking, it is left out.
      for (const auto& o : *old) before = before || (o.UID == r.UID && o.BlockOwnerDeletion.value_or(false));
    }
    if (!before) out.push_back(r);
  }
  return out;
}

std::string Why(const authorizer::Decision& d) {
  return fmt::format("{}, {}", d.reason, d.error.ok() ? std::string("<nil>") : d.error.message());
}

}  // namespace

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    return sadmission::InterfacePtr(std::make_shared<OwnerReferencesPermissions>());
  });
}

Error OwnerReferencesPermissions::Validate() const {
  if (!authorizer_) return Error(base::FailedPrecondition("missing authorizer"));
  if (!mapper_) return Error(base::FailedPrecondition("missing restMapper"));
  return {};
}

Error OwnerReferencesPermissions::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  const auto& r = a.GetResource();
  // The node agent's status writers do not touch owners.
  if (r.Group.empty() && r.Resource == "pods" && a.GetSubresource() == "status") return {};
  const auto* now = Refs(a.GetObject());
  const auto* old = Refs(a.GetOldObject());
  if (!Changing(now, old)) return {};
  auto forbid = [&](const std::string& why) { return sadmission::NewForbidden(a, Error(base::PermissionDenied(why))); };

  // Asked for any change of owners, including removing one, because ownership can lead to the
  // garbage collector deleting the object.
  authorizer::AttributesRecord del;
  del.User = a.GetUserInfo();
  del.Verb = "delete";
  del.Namespace = a.GetNamespace();
  del.APIGroup = r.Group;
  del.APIVersion = r.Version;
  del.Resource = r.Resource;
  del.Subresource = a.GetSubresource();
  del.Name = a.GetName();
  del.ResourceRequest = true;
  if (auto d = authorizer_->Authorize(ctx, del); !d.allowed) {
    return forbid("cannot set an ownerRef on a resource you can't delete: " + Why(d));
  }

  // Changing returned true, so now is not null here; old still may be, and then every blocking
  // reference counts as new.
  for (const auto& ref : NewlyBlocking(*now, old)) {
    auto gv = machinery::runtime::schema::ParseGroupVersion(ref.APIVersion);
    meta::MapResult<std::vector<meta::RESTMapping>> mappings;
    // A version string that does not parse is stored as a mapping error, so it ends in the same
    // refusal as an unknown kind.
    if (gv.ok()) {
      mappings = mapper_->RESTMappings({gv->Group, ref.Kind}, {gv->Version});
    } else {
      mappings.error = Error(gv.status());
    }
    if (!mappings.ok() || mappings.value.empty()) {
      return forbid(fmt::format("cannot set blockOwnerDeletion in this case because cannot find RESTMapping for "
                                "APIVersion {} Kind {}: {}",
                                ref.APIVersion, ref.Kind, mappings.error ? mappings.error.Text() : "no mapping"));
    }
    // One kind can map to several resources, and the user needs the right on each of them; the
    // first denial ends the request.
    for (const auto& m : mappings.value) {
      authorizer::AttributesRecord fin;
      fin.User = a.GetUserInfo();
      fin.Verb = "update";
      // Owners live in the object's namespace, or are cluster-scoped.
      if (m.Scope != meta::RootScope()) fin.Namespace = a.GetNamespace();
      fin.APIGroup = m.GroupVersionKind.Group;
      fin.APIVersion = m.GroupVersionKind.Version;
      fin.Resource = m.Resource;
      fin.Subresource = "finalizers";
      fin.Name = ref.Name;
      fin.ResourceRequest = true;
      if (auto d = authorizer_->Authorize(ctx, fin); !d.allowed) {
        return forbid("cannot set blockOwnerDeletion if an ownerReference refers to a resource you can't set "
                      "finalizers on: " + Why(d));
      }
    }
  }
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::gc
