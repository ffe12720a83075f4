/*
 * Builds references to API objects and converts between a reference's apiVersion text and its
 * group, version and kind. GetReference settles the kind first, then reads the metadata, and turns
 * to the self link only if the object states no version. GetPartialReference adds a field path to
 * that result. An error at any step is returned at once, so callers do not receive a half-filled
 * reference.
 */
#include "pkg/api/v1/ref.h"

#include "fmt/format.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/util/net/url.h"

namespace unicorv::pkg::api::v1 {

namespace runtime = machinery::runtime;
namespace schema = machinery::runtime::schema;

namespace {

// Group "batch" with version "v1" gives "batch/v1"; an empty group gives plain "v1", without a
// slash.
std::string APIVersionText(const schema::GroupVersionKind& gvk) {
  if (gvk.Group.empty()) return gvk.Version;
  return gvk.Group + "/" + gvk.Version;
}

}  // namespace

schema::GroupVersionKind GroupVersionKindOf(const ObjectReference& ref) {
  return schema::FromAPIVersionAndKind(ref.APIVersion, ref.Kind);
}

void SetGroupVersionKind(ObjectReference* ref, const schema::GroupVersionKind& gvk) {
  ref->APIVersion = APIVersionText(gvk);
  ref->Kind = gvk.Kind;
}

base::Result<ObjectReference> GetReference(const runtime::Scheme& scheme, const runtime::Object& in) {
  if (in.empty()) return ErrNilObject();
  // Comes before any lookup, so a reference needs neither a registered type nor a self link.
  if (const auto* ref = in.As<ObjectReference>()) return *ref;
  // The accessors hand out pointers into the object; they are only read.
  auto& obj = const_cast<runtime::Object&>(in);
  schema::GroupVersionKind gvk = obj.Kind();
  std::string kind = gvk.Kind;
  if (kind.empty()) {
    UNICORV_ASSIGN_OR_RETURN(runtime::ObjectKindsResult kinds, scheme.ObjectKinds(obj));
    if (kinds.kinds.empty()) return runtime::NewNotRegisteredErrForType(obj.type());
    // Only the kind is taken from the scheme; the version stays empty and is still looked for in
    // the self link.
    kind = kinds.kinds.front().Kind;
  }
  auto meta = machinery::api::meta::Accessor(obj);
  std::string self_link, resource_version;
  if (meta.ok()) {
    self_link = (*meta)->SelfLink;
    resource_version = (*meta)->ResourceVersion;
  } else {
    // Reached when the object has no object metadata; if it is no list either, the error is
    // returned here.
    UNICORV_ASSIGN_OR_RETURN(machinery::api::meta::ListView list, machinery::api::meta::ListAccessor(obj));
    self_link = list.SelfLink();
    resource_version = list.ResourceVersion();
  }
  std::string version = APIVersionText(gvk);
  if (version.empty()) {
    if (self_link.empty()) return ErrNoSelfLink();
    UNICORV_ASSIGN_OR_RETURN(machinery::util::net::Url url, machinery::util::net::ParseUrl(self_link));
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t i = url.path.find('/', start);
      // The leading slash yields an empty first part: "/api/v1/pods" splits into "", "api", "v1"
      // and "pods", so index 2 is "v1".
      parts.push_back(url.path.substr(start, i == std::string::npos ? i : i - start));
      if (i == std::string::npos) break;
      start = i + 1;
    }
    if (parts.size() < 3) {
      return base::InvalidArgument(
          fmt::format("unexpected self link format: '{}'; got version '{}'", self_link, version));
    }
    version = parts[2];
  }
  ObjectReference ref;
  ref.Kind = kind;
  ref.APIVersion = version;
  ref.ResourceVersion = resource_version;
  // For a list, name, namespace and UID stay empty.
  if (meta.ok()) {
    ref.Name = (*meta)->Name;
    ref.Namespace = (*meta)->Namespace;
    ref.UID = (*meta)->UID;
  }
  return ref;
}

base::Result<ObjectReference> GetPartialReference(const runtime::Scheme& scheme, const runtime::Object& obj,
                                                  const std::string& field_path) {
  UNICORV_ASSIGN_OR_RETURN(ObjectReference ref, GetReference(scheme, obj));
  ref.FieldPath = field_path;
  return ref;
}

}  // namespace unicorv::pkg::api::v1
