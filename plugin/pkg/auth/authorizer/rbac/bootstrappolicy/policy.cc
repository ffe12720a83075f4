/*
 * Builds the built-in cluster roles and bindings from literal tables and stamps each with the
 * default label and annotation. Roles are returned as built, while bindings first pass through a
 * process-wide list of filters that can change or drop them. That list is the only mutable shared
 * state, guarded by one mutex; the verb lists and metadata maps are constant once made. Filters
 * act when bindings are requested, so one must be appended before the call it is meant to affect.
 */
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/policy.h"

#include <algorithm>

#include "base/mutex.h"
#include "pkg/apis/rbac/rules.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy {

namespace {

using api::NewRule;

// Created on first use, so a filter can be appended even while other files' static objects are
// being initialized.
base::Mutex& FiltersMu() {
  static base::Mutex mu;
  return mu;
}
// Hold FiltersMu while using the returned reference, since an append may reallocate the vector.
// The vector is never deleted, so it outlasts static destruction.
std::vector<ClusterRoleBindingFilter>& Filters() {
  static auto* f = new std::vector<ClusterRoleBindingFilter>();
  return *f;
}

// Leaves labels and annotations empty; ClusterRoles stamps them on the finished list in one pass.
api::ClusterRole Role(std::string name, std::vector<api::PolicyRule> rules) {
  api::ClusterRole r;
  r.ObjectMeta.Name = std::move(name);
  r.Rules = std::move(rules);
  return r;
}

}  // namespace

const std::vector<std::string>& ReadVerbs() {
  static const std::vector<std::string> v = {"get", "list", "watch"};
  return v;
}
// Contains the read verbs too, so a rule built from this list needs no separate read rule beside
// it. It does not include special verbs such as impersonate, which has a rule of its own in the
// admin role.
const std::vector<std::string>& ReadWriteVerbs() {
  static const std::vector<std::string> v = {"get", "list", "watch", "create", "update", "patch", "delete",
                                             "deletecollection"};
  return v;
}
const std::map<std::string, std::string>& DefaultLabels() {
  static const std::map<std::string, std::string> m = {{kBootstrappingLabel, "rbac-defaults"}};
  return m;
}
const std::map<std::string, std::string>& DefaultAnnotations() {
  static const std::map<std::string, std::string> m = {{kAutoUpdateAnnotation, "true"}};
  return m;
}

// Assignment through operator[] overwrites the default keys and leaves others alone. An object
// whose auto-update annotation is "false" comes out with "true", while a label such as team=a
// survives. Applying it twice gives the same result as once.
void AddDefaultMetadata(metav1::ObjectMeta* meta) {
  for (const auto& [k, v] : DefaultLabels()) meta->Labels[k] = v;
  for (const auto& [k, v] : DefaultAnnotations()) meta->Annotations[k] = v;
}

namespace {
// The default metadata on every built-in cluster role, and binding, of a list.
void AddClusterRoleLabel(std::vector<api::ClusterRole>& roles) {
  for (auto& role : roles) AddDefaultMetadata(&role.ObjectMeta);
}
void AddClusterRoleBindingLabel(std::vector<api::ClusterRoleBinding>& bindings) {
  for (auto& b : bindings) AddDefaultMetadata(&b.ObjectMeta);
}
}  // namespace

// Writing only: there is no get, list or watch. A role that must also follow events needs a
// further rule, as system:persistent-volume-provisioner has with its watch. The empty group string
// means the core API group.
api::PolicyRule EventsRule() {
  return NewRule({"create", "update", "patch"}).Groups({""}).Resources({"events"}).RuleOrDie();
}

// No rule here names single objects, so the grants on nodes, pods and secrets span the cluster
// rather than one node's own objects. Secrets and configmaps get only "get": a node must know the
// name and cannot list them through this role. The result becomes the rules of system:node.
std::vector<api::PolicyRule> NodeRules() {
  return {
      NewRule({"create"}).Groups({"authentication.cvz.internal"}).Resources({"tokenreviews"}).RuleOrDie(),
      NewRule({"create"})
          .Groups({"authorization.cvz.internal"})
          .Resources({"subjectaccessreviews", "localsubjectaccessreviews"})
          .RuleOrDie(),
      NewRule(ReadVerbs()).Groups({""}).Resources({"services"}).RuleOrDie(),
      NewRule({"create", "get", "list", "watch"}).Groups({""}).Resources({"nodes"}).RuleOrDie(),
      NewRule({"update", "patch"}).Groups({""}).Resources({"nodes/status"}).RuleOrDie(),
      NewRule({"update", "patch", "delete"}).Groups({""}).Resources({"nodes"}).RuleOrDie(),
      EventsRule(),
      NewRule(ReadVerbs()).Groups({""}).Resources({"pods"}).RuleOrDie(),
      NewRule({"create", "delete"}).Groups({""}).Resources({"pods"}).RuleOrDie(),
      NewRule({"update"}).Groups({""}).Resources({"pods/status"}).RuleOrDie(),
      NewRule({"create"}).Groups({""}).Resources({"pods/eviction"}).RuleOrDie(),
      NewRule({"get"}).Groups({""}).Resources({"secrets", "configmaps"}).RuleOrDie(),
      NewRule({"get"}).Groups({""}).Resources({"persistentvolumeclaims", "persistentvolumes"}).RuleOrDie(),
      NewRule({"get"}).Groups({""}).Resources({"endpoints"}).RuleOrDie(),
      NewRule({"create", "get", "list", "watch"})
          .Groups({"certificates.cvz.internal"})
          .Resources({"certificatesigningrequests"})
          .RuleOrDie(),
  };
}

// Every call builds fresh objects, so a caller may change its copy without affecting later calls.
// The order of the list is fixed and the tests index into it, for instance 3 for admin and 7 for
// system:node.
std::vector<api::ClusterRole> ClusterRoles() {
  const auto& rw = ReadWriteVerbs();
  const auto& r = ReadVerbs();
  // The order of these rules matters, because edit is cut from the front of this list. Rules that
  // edit should share belong among the first nine; those reserved for admin go after them.
  std::vector<api::PolicyRule> admin = {
      NewRule(rw).Groups({""}).Resources({"pods", "pods/attach", "pods/proxy", "pods/exec", "pods/portforward"}).RuleOrDie(),
      NewRule(rw)
          .Groups({""})
          .Resources({"replicationcontrollers", "replicationcontrollers/scale", "serviceaccounts", "services",
                      "services/proxy", "endpoints", "persistentvolumeclaims", "configmaps", "secrets"})
          .RuleOrDie(),
      NewRule(r)
          .Groups({""})
          .Resources({"limitranges", "resourcequotas", "bindings", "events", "pods/status", "resourcequotas/status",
                      "namespaces/status", "replicationcontrollers/status", "pods/log"})
          .RuleOrDie(),
      NewRule(r).Groups({""}).Resources({"namespaces"}).RuleOrDie(),
      NewRule({"impersonate"}).Groups({""}).Resources({"serviceaccounts"}).RuleOrDie(),
      NewRule(rw).Groups({"apps"}).Resources({"statefulsets", "deployments", "deployments/scale", "deployments/rollback"}).RuleOrDie(),
      NewRule(rw).Groups({"autoscaling"}).Resources({"horizontalpodautoscalers"}).RuleOrDie(),
      NewRule(rw).Groups({"batch"}).Resources({"jobs", "cronjobs", "scheduledjobs"}).RuleOrDie(),
      NewRule(rw)
          .Groups({"extensions"})
          .Resources({"daemonsets", "deployments", "deployments/scale", "deployments/rollback", "ingresses",
                      "replicasets", "replicasets/scale", "replicationcontrollers/scale"})
          .RuleOrDie(),
      NewRule({"create"}).Groups({"authorization.cvz.internal"}).Resources({"localsubjectaccessreviews"}).RuleOrDie(),
      NewRule(rw).Groups({api::kGroupName}).Resources({"roles", "rolebindings"}).RuleOrDie(),
  };
  // Takes rules 0 to 8 of the eleven, from pods through the extensions group. Left out are the
  // last two: creating localsubjectaccessreviews, and writing roles and rolebindings. Inserting a
  // rule near the front without raising the 9 would push the extensions rule out of edit.
  std::vector<api::PolicyRule> edit(admin.begin(), admin.begin() + 9);

  // cluster-admin needs two rules because resource requests and plain URL paths are matched
  // separately; a wildcard on resources does not cover URLs. The view role is written out by hand
  // instead of cut from admin: it uses read verbs throughout and omits secrets, the pod exec,
  // attach, proxy and portforward subresources, and roles and rolebindings. A resource added to
  // admin therefore does not reach view by itself.
  std::vector<api::ClusterRole> roles = {
      Role("cluster-admin", {NewRule({"*"}).Groups({"*"}).Resources({"*"}).RuleOrDie(),
                             NewRule({"*"}).URLs({"*"}).RuleOrDie()}),
      Role("system:discovery",
           {NewRule({"get"})
                .URLs({"/healthz", "/version", "/swaggerapi", "/swaggerapi/*", "/api", "/api/*", "/apis", "/apis/*"})
                .RuleOrDie()}),
      Role("system:basic-user", {NewRule({"create"})
                                     .Groups({"authorization.cvz.internal"})
                                     .Resources({"selfsubjectaccessreviews"})
                                     .RuleOrDie()}),
      Role("admin", admin),
      Role("edit", edit),
      Role("view",
           {
               NewRule(r)
                   .Groups({""})
                   .Resources({"pods", "replicationcontrollers", "replicationcontrollers/scale", "serviceaccounts",
                               "services", "endpoints", "persistentvolumeclaims", "configmaps"})
                   .RuleOrDie(),
               NewRule(r)
                   .Groups({""})
                   .Resources({"limitranges", "resourcequotas", "bindings", "events", "pods/status",
                               "resourcequotas/status", "namespaces/status", "replicationcontrollers/status",
                               "pods/log"})
                   .RuleOrDie(),
               NewRule(r).Groups({""}).Resources({"namespaces"}).RuleOrDie(),
               NewRule(r).Groups({"apps"}).Resources({"statefulsets", "deployments", "deployments/scale"}).RuleOrDie(),
               NewRule(r).Groups({"autoscaling"}).Resources({"horizontalpodautoscalers"}).RuleOrDie(),
               NewRule(r).Groups({"batch"}).Resources({"jobs", "cronjobs", "scheduledjobs"}).RuleOrDie(),
               NewRule(r)
                   .Groups({"extensions"})
                   .Resources({"daemonsets", "deployments", "deployments/scale", "ingresses", "replicasets",
                               "replicasets/scale", "replicationcontrollers/scale"})
                   .RuleOrDie(),
           }),
      Role("system:gaugery", {NewRule(r).Groups({""}).Resources({"events", "pods", "nodes", "namespaces"}).RuleOrDie()}),
      Role("system:node", NodeRules()),
      Role("system:node-problem-detector",
           {NewRule({"get"}).Groups({""}).Resources({"nodes"}).RuleOrDie(),
            NewRule({"patch"}).Groups({""}).Resources({"nodes/status"}).RuleOrDie(), EventsRule()}),
      Role("system:node-proxier",
           {NewRule({"list", "watch"}).Groups({""}).Resources({"services", "endpoints"}).RuleOrDie(),
            NewRule({"get"}).Groups({""}).Resources({"nodes"}).RuleOrDie(), EventsRule()}),
      Role("system:node-bootstrapper", {NewRule({"create", "get", "list", "watch"})
                                            .Groups({"certificates.cvz.internal"})
                                            .Resources({"certificatesigningrequests"})
                                            .RuleOrDie()}),
      Role("system:auth-delegator",
           {NewRule({"create"}).Groups({"authentication.cvz.internal"}).Resources({"tokenreviews"}).RuleOrDie(),
            NewRule({"create"}).Groups({"authorization.cvz.internal"}).Resources({"subjectaccessreviews"}).RuleOrDie()}),
      Role("system:corv-aggregator", {NewRule(r).Groups({""}).Resources({"services", "endpoints"}).RuleOrDie()}),
      Role("system:corv-controller-manager",
           {
               EventsRule(),
               NewRule({"create"}).Groups({""}).Resources({"endpoints", "secrets", "serviceaccounts"}).RuleOrDie(),
               NewRule({"delete"}).Groups({""}).Resources({"secrets"}).RuleOrDie(),
               NewRule({"get"}).Groups({""}).Resources({"endpoints", "namespaces", "secrets", "serviceaccounts"}).RuleOrDie(),
               NewRule({"update"}).Groups({""}).Resources({"endpoints", "secrets", "serviceaccounts"}).RuleOrDie(),
               NewRule({"create"}).Groups({"authentication.cvz.internal"}).Resources({"tokenreviews"}).RuleOrDie(),
               NewRule({"list", "watch"}).Groups({"*"}).Resources({"*"}).RuleOrDie(),
           }),
      Role("system:corv-scheduler",
           {
               EventsRule(),
               NewRule({"create"}).Groups({""}).Resources({"endpoints"}).RuleOrDie(),
               NewRule({"get", "update", "patch", "delete"}).Groups({""}).Resources({"endpoints"}).Names({"corv-scheduler"}).RuleOrDie(),
               NewRule(r).Groups({""}).Resources({"nodes", "pods"}).RuleOrDie(),
               NewRule({"create"}).Groups({""}).Resources({"pods/binding", "bindings"}).RuleOrDie(),
               NewRule({"update"}).Groups({""}).Resources({"pods/status"}).RuleOrDie(),
               NewRule(r).Groups({""}).Resources({"replicationcontrollers", "services"}).RuleOrDie(),
               NewRule(r).Groups({"extensions"}).Resources({"replicasets"}).RuleOrDie(),
               NewRule(r).Groups({"apps"}).Resources({"statefulsets"}).RuleOrDie(),
               NewRule(r).Groups({""}).Resources({"persistentvolumeclaims", "persistentvolumes"}).RuleOrDie(),
           }),
      Role("system:corv-dns", {NewRule({"list", "watch"}).Groups({""}).Resources({"endpoints", "services"}).RuleOrDie()}),
      Role("system:persistent-volume-provisioner",
           {
               NewRule({"get", "list", "watch", "create", "delete"}).Groups({""}).Resources({"persistentvolumes"}).RuleOrDie(),
               NewRule({"get", "list", "watch", "update"}).Groups({""}).Resources({"persistentvolumeclaims"}).RuleOrDie(),
               NewRule(r).Groups({"storage.cvz.internal"}).Resources({"storageclasses"}).RuleOrDie(),
               NewRule({"watch"}).Groups({""}).Resources({"events"}).RuleOrDie(),
               EventsRule(),
           }),
  };
  // Done last, over the whole list, so a role added above gets its metadata without further work.
  AddClusterRoleLabel(roles);
  return roles;
}

namespace {

// Each binding takes its own name as the name of the role it grants. Eight of the seventeen
// cluster roles are bound here; the other nine, among them admin, edit and view, are only defined.
// Filters have not run yet, which lets FilteredOutSubjects compare the state before and after
// them.
std::vector<api::ClusterRoleBinding> BuiltInClusterRoleBindings() {
  // Discovery and the self-review are for authenticated callers only: an
  // anonymous caller learns nothing about the cluster.
  std::vector<api::ClusterRoleBinding> all = {
      api::NewClusterBinding("cluster-admin").Groups({"system:masters"}).BindingOrDie(),
      api::NewClusterBinding("system:discovery").Groups({"system:authenticated"}).BindingOrDie(),
      api::NewClusterBinding("system:basic-user").Groups({"system:authenticated"}).BindingOrDie(),
      api::NewClusterBinding("system:node-proxier").Users({"system:corv-proxy"}).BindingOrDie(),
      api::NewClusterBinding("system:corv-controller-manager").Users({"system:corv-controller-manager"}).BindingOrDie(),
      api::NewClusterBinding("system:corv-dns").SAs("corv-system", {"corv-dns"}).BindingOrDie(),
      api::NewClusterBinding("system:corv-scheduler").Users({"system:corv-scheduler"}).BindingOrDie(),
      api::NewClusterBinding("system:node").Groups({"system:nodes"}).BindingOrDie(),
  };
  AddClusterRoleBindingLabel(all);
  return all;
}

// Passes one binding through the filters in the order they were appended, each receiving what the
// one before returned. Nullopt means that some filter dropped the binding. With no filters the
// binding comes back unchanged.
std::optional<api::ClusterRoleBinding> Filter(api::ClusterRoleBinding b) {
  std::vector<ClusterRoleBindingFilter> filters;
  {
    // The list is copied under the lock and the filters run after its release. A filter that
    // itself calls AppendBindingFilter thus does not wait on a lock its own thread holds, and its
    // addition takes effect from the next binding.
    base::MutexLock l(FiltersMu());
    filters = Filters();
  }
  std::optional<api::ClusterRoleBinding> kept = std::move(b);
  for (const auto& f : filters) {
    kept = f(std::move(*kept));
    // Stopping here is required: the next round would dereference an empty optional.
    if (!kept) break;
  }
  return kept;
}

}  // namespace

// The built-in order is kept, but a dropped binding shifts those behind it: without cluster-admin,
// system:discovery moves to index 0. A binding whose subjects were all removed still counts and is
// returned with an empty list.
std::vector<api::ClusterRoleBinding> ClusterRoleBindings() {
  std::vector<api::ClusterRoleBinding> out;
  for (auto& b : BuiltInClusterRoleBindings()) {
    if (auto kept = Filter(std::move(b))) out.push_back(std::move(*kept));
  }
  return out;
}

// Reports which subjects of the named built-in binding the current filters take away. With
// NodesGroupBindingFilter appended, "system:node" gives the group system:nodes, and
// "cluster-admin" gives nothing. If a filter drops the binding altogether, all its subjects are
// returned. A name that matches no built-in binding gives an empty list, the same answer as a
// binding left untouched.
std::vector<api::Subject> FilteredOutSubjects(const std::string& name) {
  for (auto& b : BuiltInClusterRoleBindings()) {
    if (b.ObjectMeta.Name != name) continue;
    // Copied before the binding is moved into Filter, which leaves b unusable for the comparison.
    const std::vector<api::Subject> before = b.Subjects;
    auto kept = Filter(std::move(b));
    std::vector<api::Subject> out;
    for (const auto& s : before) {
      // Subjects are compared whole, so one that a filter altered counts as removed in its earlier
      // form. The test on kept comes first because a dropped binding has no subject list to
      // search.
      if (!kept || std::find(kept->Subjects.begin(), kept->Subjects.end(), s) == kept->Subjects.end()) out.push_back(s);
    }
    return out;
  }
  return {};
}

// There is no removal and no check for duplicates, so a filter appended twice runs twice and
// should give the same result both times. Bindings already returned by ClusterRoleBindings are not
// revisited.
void AppendBindingFilter(ClusterRoleBindingFilter f) {
  base::MutexLock l(FiltersMu());
  Filters().push_back(std::move(f));
}

std::optional<api::ClusterRoleBinding> NodesGroupBindingFilter(api::ClusterRoleBinding b) {
  // Decided by the role being granted and not by the binding's own name, so a differently named
  // binding to system:node is filtered as well.
  if (b.RoleRef.Name != "system:node") return b;
  std::vector<api::Subject> kept;
  for (auto& s : b.Subjects) {
    // Kind and name must both match. A service account called system:nodes, or a group called
    // system:nodes-extra, stays.
    if (s.Kind == api::kGroupKind && s.Name == "system:nodes") continue;
    kept.push_back(std::move(s));
  }
  // The binding is kept even when no subject is left, as happens with the built-in one, whose only
  // subject is this group. Returning nullopt would instead remove the object from the policy.
  b.Subjects = std::move(kept);
  return b;
}

}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy
