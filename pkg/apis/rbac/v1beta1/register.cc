/*
 * Registers the internal records under the v1beta1 group version, together with defaults for
 * bindings. AddToScheme passes the scheme to a shared builder holding two steps, types and
 * defaults. There is no conversion step, because v1beta1 and the internal form use the same C++
 * types.
 */
#include "pkg/apis/rbac/v1beta1/register.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::pkg::apis::rbac::v1beta1 {

namespace runtime = machinery::runtime;

namespace {

// Takes the two parts by reference and edits them in place, so one plain function serves both
// binding types. Values already set stay, which makes repeated runs harmless.
void DefaultBinding(std::vector<Subject>& subjects, rbac::RoleRef& ref) {
  if (ref.APIGroup.empty()) ref.APIGroup = kGroupName;
  for (Subject& s : subjects) {
    if (!s.APIGroup.empty()) continue;
    // Service accounts and unknown kinds fall through with an empty group.
    if (s.Kind == kUserKind || s.Kind == kGroupKind) s.APIGroup = kGroupName;
  }
}

}  // namespace

void SetObjectDefaults_RoleBinding(RoleBinding* obj) { DefaultBinding(obj->Subjects, obj->RoleRef); }
void SetObjectDefaults_ClusterRoleBinding(ClusterRoleBinding* obj) { DefaultBinding(obj->Subjects, obj->RoleRef); }
void SetObjectDefaults_RoleBindingList(RoleBindingList* obj) {
  for (auto& item : obj->Items) SetObjectDefaults_RoleBinding(&item);
}
void SetObjectDefaults_ClusterRoleBindingList(ClusterRoleBindingList* obj) {
  for (auto& item : obj->Items) SetObjectDefaults_ClusterRoleBinding(&item);
}

base::Status RegisterDefaults(runtime::Scheme* scheme) {
  // ClusterRoleBinding is an alias of the internal record here, so these functions are attached to
  // the internal type itself, not to a v1beta1 copy.
  scheme->AddTypeDefaultingFunc<ClusterRoleBinding>(SetObjectDefaults_ClusterRoleBinding);
  scheme->AddTypeDefaultingFunc<ClusterRoleBindingList>(SetObjectDefaults_ClusterRoleBindingList);
  scheme->AddTypeDefaultingFunc<RoleBinding>(SetObjectDefaults_RoleBinding);
  scheme->AddTypeDefaultingFunc<RoleBindingList>(SetObjectDefaults_RoleBindingList);
  return base::OkStatus();
}

base::Status addDefaultingFuncs(runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  // The same call serves other group versions; the argument alone makes these the v1beta1 kinds.
  AddKindsTo(scheme, SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::rbac::v1beta1
