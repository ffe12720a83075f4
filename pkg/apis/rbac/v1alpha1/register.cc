/*
 * Plugs the v1alpha1 group version into a runtime scheme: its types, its binding defaults and the
 * conversions between its subjects and the internal ones. AddToScheme is the entry point and hands
 * the scheme to one shared builder that holds the registration steps. Defaulting edits a record in
 * place, while conversion writes to a separate one. Conversion does not depend on defaulting for
 * User, Group and ServiceAccount subjects, because it settles their group from the kind and does
 * not read the version.
 */
#include "pkg/apis/rbac/v1alpha1/register.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::pkg::apis::rbac::v1alpha1 {

namespace runtime = machinery::runtime;

namespace {

// Serves both binding types through their like-named RoleRef and Subjects members; b must not be
// null. Just empty values are filled, so a second run changes nothing.
template <typename Binding>
void DefaultBinding(Binding* b) {
  if (b->RoleRef.APIGroup.empty()) b->RoleRef.APIGroup = kGroupName;
  for (Subject& s : b->Subjects) {
    if (!s.APIVersion.empty()) continue;
    // Subjects of some other kind, such as Robot, match neither branch and keep their empty
    // version.
    if (s.Kind == kUserKind || s.Kind == kGroupKind) {
      s.APIVersion = SchemeGroupVersion().String();
    } else if (s.Kind == kServiceAccountKind) {
      s.APIVersion = "v1";
    }
  }
}

}  // namespace

void SetObjectDefaults_RoleBinding(RoleBinding* obj) { DefaultBinding(obj); }
void SetObjectDefaults_ClusterRoleBinding(ClusterRoleBinding* obj) { DefaultBinding(obj); }
void SetObjectDefaults_RoleBindingList(RoleBindingList* obj) {
  // Items are edited in place through the reference; an empty list is left as it is.
  for (auto& item : obj->Items) SetObjectDefaults_RoleBinding(&item);
}
void SetObjectDefaults_ClusterRoleBindingList(ClusterRoleBindingList* obj) {
  for (auto& item : obj->Items) SetObjectDefaults_ClusterRoleBinding(&item);
}

base::Status RegisterDefaults(runtime::Scheme* scheme) {
  scheme->AddTypeDefaultingFunc<ClusterRoleBinding>(SetObjectDefaults_ClusterRoleBinding);
  scheme->AddTypeDefaultingFunc<ClusterRoleBindingList>(SetObjectDefaults_ClusterRoleBindingList);
  scheme->AddTypeDefaultingFunc<RoleBinding>(SetObjectDefaults_RoleBinding);
  scheme->AddTypeDefaultingFunc<RoleBindingList>(SetObjectDefaults_RoleBindingList);
  return base::OkStatus();
}

base::Status Convert_v1alpha1_Subject_To_rbac_Subject(const Subject& in, rbac::Subject* out,
                                                       machinery::conversion::Scope*) {
  out->Kind = in.Kind;
  out->Name = in.Name;
  out->Namespace = in.Namespace;
  if (in.Kind == kServiceAccountKind) {
    // The version is ignored here, so an account's group comes out empty whatever its APIVersion
    // says.
    out->APIGroup.clear();
  } else if (in.Kind == kUserKind || in.Kind == kGroupKind) {
    out->APIGroup = kGroupName;
  } else if (auto gv = runtime::schema::ParseGroupVersion(in.APIVersion); gv.ok()) {
    // "robots.io/v1" gives robots.io, and a bare "v1" gives no group. When the text does not
    // parse, as with "a/b/c", this line is skipped, the call still succeeds and APIGroup keeps
    // what out held before.
    out->APIGroup = gv->Group;
  }
  // The old form's way of naming every authenticated user.
  if (out->Kind == kUserKind && out->APIGroup == kGroupName && out->Name == "*") {
    // This runs once the group is settled and tests out, not in. It works one way: the reverse
    // conversion leaves system:authenticated a group, so "*" does not come back. A name such as
    // "*x" is not affected.
    out->Kind = kGroupKind;
    out->Name = "system:authenticated";
  }
  return base::OkStatus();
}

base::Status Convert_rbac_Subject_To_v1alpha1_Subject(const rbac::Subject& in, Subject* out,
                                                       machinery::conversion::Scope*) {
  out->Kind = in.Kind;
  out->Name = in.Name;
  out->Namespace = in.Namespace;
  // An account that does carry a group, such as sa.io, falls to the last branch and becomes
  // "sa.io/". Converting that back loses the group, since service accounts have theirs cleared.
  if (in.Kind == kServiceAccountKind && in.APIGroup.empty()) {
    out->APIVersion = "v1";
  } else if ((in.Kind == kUserKind || in.Kind == kGroupKind) && in.APIGroup == kGroupName) {
    out->APIVersion = SchemeGroupVersion().String();
  } else if (in.APIGroup.empty()) {
    out->APIVersion.clear();
  } else {
    // The slash keeps the group readable on the way back: "r.io/" parses to the group r.io,
    // whereas text without a slash, like "v1", is taken as a version with no group.
    out->APIVersion = runtime::GroupVersion(in.APIGroup, "").String();
  }
  return base::OkStatus();
}

base::Status RegisterConversions(runtime::Scheme* scheme) {
  // The lambdas adapt the scheme's reference parameters to the pointer parameters of the exported
  // functions.
  scheme->AddConversionFunc<Subject, rbac::Subject>(
      [](const Subject& in, rbac::Subject& out, machinery::conversion::Scope& s) {
        return Convert_v1alpha1_Subject_To_rbac_Subject(in, &out, &s);
      });
  scheme->AddConversionFunc<rbac::Subject, Subject>(
      [](const rbac::Subject& in, Subject& out, machinery::conversion::Scope& s) {
        return Convert_rbac_Subject_To_v1alpha1_Subject(in, &out, &s);
      });
  return base::OkStatus();
}

base::Status addDefaultingFuncs(runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Role, RoleBinding, RoleBindingList, RoleList, ClusterRole, ClusterRoleBinding,
                        ClusterRoleBindingList, ClusterRoleList>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Built on the first call and never deleted, so the returned reference stays valid through
  // static initialization and program exit.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs, RegisterConversions});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::rbac::v1alpha1
