/*
 * Registers the v1alpha1 admission review and converts its spec to and from the internal one. The
 * two specs differ in how they carry objects: raw extensions here, runtime objects internally.
 * FromRaw bridges the gap on the way in, and on the way out the object goes straight into the
 * extension's object slot.
 */
#include "machinery/apis/meta/v1/register.h"
#include "pkg/apis/admission/v1alpha1/types.h"

namespace unicorv::pkg::apis::admission::v1alpha1 {

namespace runtime = machinery::runtime;

// Only the two types declared by this version get a record here; UserInfo and
// AdmissionReviewStatus are aliases of the internal types and use the records made there.
UNICORV_RECORD(AdmissionReviewSpec,
    UNICORV_FIELD(Kind, "kind,omitempty"),
    UNICORV_FIELD(Object, "object,omitempty"),
    UNICORV_FIELD(OldObject, "oldObject,omitempty"),
    UNICORV_FIELD(Operation, "operation,omitempty"),
    UNICORV_FIELD(Name, "name,omitempty"),
    UNICORV_FIELD(Namespace, "namespace,omitempty"),
    UNICORV_FIELD(Resource, "resource,omitempty"),
    UNICORV_FIELD(SubResource, "subResource,omitempty"),
    UNICORV_FIELD(UserInfo, "userInfo,omitempty"))
UNICORV_RECORD(AdmissionReview,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Spec, "spec,omitempty"),
    UNICORV_FIELD(Status, "status,omitempty"))

namespace {

runtime::Object FromRaw(const runtime::RawExtension& raw) {
  // A decoded object wins over raw bytes when the extension holds both.
  if (!raw.Object.empty()) return raw.Object;
  // Only null and empty bytes count as no object. Bytes that are empty but not null still become
  // an Unknown.
  if (raw.Raw.is_null && raw.Raw.data.empty()) return runtime::Object();
  runtime::Unknown u;
  u.Raw = raw.Raw;
  // The bytes are labelled as JSON without being looked at.
  u.ContentType = "application/json";
  return runtime::Object::From(std::move(u));
}

}  // namespace

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<AdmissionReview>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

base::Status AddConversionFuncs(runtime::Scheme* scheme) {
  // Registered for the spec rather than the whole review, since the type metadata and status need
  // no special handling.
  scheme->AddConversionFunc<AdmissionReviewSpec, admission::AdmissionReviewSpec>(
      [](const AdmissionReviewSpec& in, admission::AdmissionReviewSpec& out, machinery::conversion::Scope&) {
        // Follows the member order of the internal spec, where Name and Namespace come before the
        // objects, not the order used in this package.
        out = {in.Kind, in.Name, in.Namespace, FromRaw(in.Object), FromRaw(in.OldObject), in.Operation, in.Resource,
               in.SubResource, in.UserInfo};
        return base::OkStatus();
      });
  scheme->AddConversionFunc<admission::AdmissionReviewSpec, AdmissionReviewSpec>(
      [](const admission::AdmissionReviewSpec& in, AdmissionReviewSpec& out, machinery::conversion::Scope&) {
        // Clears out first, so raw bytes left from an earlier use cannot remain beside the new
        // object.
        out = {};
        out.Kind = in.Kind;
        // Raw stays unset even for an Unknown that FromRaw made: it returns in the object slot,
        // not as raw bytes.
        out.Object.Object = in.Object;
        out.OldObject.Object = in.OldObject;
        out.Operation = in.Operation;
        out.Name = in.Name;
        out.Namespace = in.Namespace;
        out.Resource = in.Resource;
        out.SubResource = in.SubResource;
        out.UserInfo = in.UserInfo;
        return base::OkStatus();
      });
  return base::OkStatus();
}

base::Status RegisterDefaults(runtime::Scheme*) { return base::OkStatus(); }

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, RegisterDefaults, AddConversionFuncs});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::admission::v1alpha1
