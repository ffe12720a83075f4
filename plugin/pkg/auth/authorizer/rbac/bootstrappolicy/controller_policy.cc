// The roles of the controller manager's controllers, each bound to the
// service account of the controller's name in corv-system.
#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/apis/rbac/rules.h"
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/registration_impl.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy {

using base::strings::Quote;

// Appends a role and, in the same step, the binding that gives it to its service account, so the
// two lists stay parallel: the role at an index belongs to the binding at that index. A name
// without the prefix or one already registered is a fatal error, which makes a mistake in the
// table below show as soon as the table is built.
void ControllerRoleRegistry::Add(api::ClusterRole role) {
  // Copied rather than referenced, because the role is moved into the list below while the name is
  // still needed for the account and the binding.
  const std::string name = role.ObjectMeta.Name;
  if (!name.starts_with(kControllerRolePrefix)) {
    base::LogFatal("role {} must start with {}", Quote(name), Quote(kControllerRolePrefix));
  }
  for (const auto& r : roles) {
    if (r.ObjectMeta.Name == name) base::LogFatal("role {} was already registered", Quote(name));
  }
  roles.push_back(std::move(role));
  // Applied to the stored element, since the parameter has been moved from. The pointer is used
  // only for this call; a later push_back may move the elements.
  AddDefaultMetadata(&roles.back().ObjectMeta);
  // The account is what follows the prefix: "system:controller:job-controller" gives
  // "job-controller". The view's size leaves out the closing NUL, so nothing needs subtracting.
  const std::string account = name.substr(std::string_view(kControllerRolePrefix).size());
  // Cluster-wide binding: the account lives in corv-system, but the role's rules hold in every
  // namespace.
  bindings.push_back(api::NewClusterBinding(name).SAs("corv-system", {account}).BindingOrDie());
  AddDefaultMetadata(&bindings.back().ObjectMeta);
}

namespace {

using api::NewRule;

// The role of one controller: "system:controller:" and its name.
api::ClusterRole ControllerRole(const std::string& controller, std::vector<api::PolicyRule> rules) {
  // No metadata beyond the name is set here; Add fills in the defaults.
  api::ClusterRole role;
  role.ObjectMeta.Name = kControllerRolePrefix + controller;
  role.Rules = std::move(rules);
  return role;
}

// The table of controller roles, built on the first call. Rules only ever add permissions, so a
// role may do the union of its rules and nothing else. A rule on a resource does not cover its
// subresources, which is why status, scale and the like have rules of their own. A rule with
// several groups and resources covers every pairing of them. To add a controller, add one call
// here; its binding follows from the name.
const ControllerRoleRegistry& Policy() {
  // A function-local static is initialized once even when several threads call at the same time.
  // The registry is never deleted, so references into it stay valid until the process ends.
  static const ControllerRoleRegistry* p = [] {
    auto* c = new ControllerRoleRegistry();
    // The shared list of read verbs, used wherever a role needs just the usual reading.
    const auto& r = ReadVerbs();
    // Of a node it may write only the status; the node object itself is read-only to it.
    c->Add(ControllerRole("attachdetach-controller",
           {NewRule({"list", "watch"}).Groups({""}).Resources({"persistentvolumes", "persistentvolumeclaims"}).RuleOrDie(),
            NewRule({"get", "list", "watch"}).Groups({""}).Resources({"nodes"}).RuleOrDie(),
            NewRule({"patch", "update"}).Groups({""}).Resources({"nodes/status"}).RuleOrDie(),
            NewRule({"list", "watch"}).Groups({""}).Resources({"pods"}).RuleOrDie(), EventsRule()}));
    // Jobs may be created and deleted, while a cron job may only be read and updated. Pods can be
    // listed and deleted but not watched.
    c->Add(ControllerRole("cronjob-controller",
           {NewRule({"get", "list", "watch", "update"}).Groups({"batch"}).Resources({"cronjobs"}).RuleOrDie(),
            NewRule({"get", "list", "watch", "create", "update", "delete", "patch"}).Groups({"batch"}).Resources({"jobs"}).RuleOrDie(),
            NewRule({"update"}).Groups({"batch"}).Resources({"cronjobs/status"}).RuleOrDie(),
            NewRule({"list", "delete"}).Groups({""}).Resources({"pods"}).RuleOrDie(), EventsRule()}));
    // Creating pods/binding is what assigns a pod to a node, so this controller can place its pods
    // itself. The daemon set is read-only apart from its status.
    c->Add(ControllerRole("daemon-set-controller",
           {NewRule({"get", "list", "watch"}).Groups({"extensions"}).Resources({"daemonsets"}).RuleOrDie(),
            NewRule({"update"}).Groups({"extensions"}).Resources({"daemonsets/status"}).RuleOrDie(),
            NewRule({"list", "watch"}).Groups({""}).Resources({"nodes"}).RuleOrDie(),
            NewRule({"list", "watch", "create", "delete", "patch"}).Groups({""}).Resources({"pods"}).RuleOrDie(),
            NewRule({"create"}).Groups({""}).Resources({"pods/binding"}).RuleOrDie(),
            NewRule({"list", "watch", "create", "delete", "update", "patch"})
                .Groups({"apps"})
                .Resources({"controllerrevisions"})
                .RuleOrDie(),
            EventsRule()}));
    // Deployments are served in two groups and both are listed; a client using the other group
    // would be refused otherwise. Pods may be updated but not created or deleted, as that goes
    // through the replica sets.
    c->Add(ControllerRole("deployment-controller",
           {NewRule({"get", "list", "watch", "update"}).Groups({"extensions", "apps"}).Resources({"deployments"}).RuleOrDie(),
            NewRule({"update"}).Groups({"extensions", "apps"}).Resources({"deployments/status"}).RuleOrDie(),
            NewRule({"get", "list", "watch", "create", "update", "patch", "delete"}).Groups({"extensions"}).Resources({"replicasets"}).RuleOrDie(),
            NewRule({"get", "list", "watch", "update"}).Groups({""}).Resources({"pods"}).RuleOrDie(), EventsRule()}));
    // Reads the workload kinds and the budgets. Apart from events, the budget's status is the only
    // thing it may write.
    c->Add(ControllerRole("disruption-controller",
           {NewRule(r).Groups({"extensions", "apps"}).Resources({"deployments"}).RuleOrDie(),
            NewRule(r).Groups({"extensions"}).Resources({"replicasets"}).RuleOrDie(),
            NewRule(r).Groups({""}).Resources({"replicationcontrollers"}).RuleOrDie(),
            NewRule(r).Groups({"policy"}).Resources({"poddisruptionbudgets"}).RuleOrDie(),
            NewRule(r).Groups({"apps"}).Resources({"statefulsets"}).RuleOrDie(),
            NewRule({"update"}).Groups({"policy"}).Resources({"poddisruptionbudgets/status"}).RuleOrDie(), EventsRule()}));
    // endpoints/restricted is a separate permission that the rule on endpoints does not include,
    // so dropping it would not be made up for by the rule before it.
    c->Add(ControllerRole("endpoint-controller",
           {NewRule(r).Groups({""}).Resources({"services", "pods"}).RuleOrDie(),
            NewRule({"get", "list", "create", "update", "delete"}).Groups({""}).Resources({"endpoints"}).RuleOrDie(),
            NewRule({"create"}).Groups({""}).Resources({"endpoints/restricted"}).RuleOrDie(), EventsRule()}));
    // The wildcards cover every group and resource, including kinds added to the cluster later,
    // which a fixed list would miss. There is no create verb.
    c->Add(ControllerRole("generic-garbage-collector",
           {NewRule({"get", "list", "watch", "patch", "update", "delete"}).Groups({"*"}).Resources({"*"}).RuleOrDie(),
            EventsRule()}));
    // Workloads are resized only through their scale subresource; the role cannot change the
    // workload objects. Replication controllers have a scale in both the core and the extensions
    // group, hence two rules. Proxy access is held to two names of the form scheme:service:port
    // with the port left empty, and is given both as the proxy verb on services and as get on
    // services/proxy.
    c->Add(ControllerRole("horizontal-pod-autoscaler",
           {NewRule(r).Groups({"autoscaling"}).Resources({"horizontalpodautoscalers"}).RuleOrDie(),
            NewRule({"update"}).Groups({"autoscaling"}).Resources({"horizontalpodautoscalers/status"}).RuleOrDie(),
            NewRule({"get", "update"}).Groups({""}).Resources({"replicationcontrollers/scale"}).RuleOrDie(),
            NewRule({"get", "update"}).Groups({"extensions"}).Resources({"replicationcontrollers/scale"}).RuleOrDie(),
            NewRule({"get", "update"}).Groups({"extensions", "apps"}).Resources({"deployments/scale", "replicasets/scale"}).RuleOrDie(),
            NewRule({"list"}).Groups({""}).Resources({"pods"}).RuleOrDie(),
            NewRule({"proxy"}).Groups({""}).Resources({"services"}).Names({"https:gaugery:", "http:gaugery:"}).RuleOrDie(),
            NewRule({"get"}).Groups({""}).Resources({"services/proxy"}).Names({"https:gaugery:", "http:gaugery:"}).RuleOrDie(),
            EventsRule()}));
    // The job can be read and updated but not created or deleted; its pods can be both.
    c->Add(ControllerRole("job-controller",
           {NewRule({"get", "list", "watch", "update"}).Groups({"batch"}).Resources({"jobs"}).RuleOrDie(),
            NewRule({"update"}).Groups({"batch"}).Resources({"jobs/status"}).RuleOrDie(),
            NewRule({"list", "watch", "create", "delete", "patch"}).Groups({""}).Resources({"pods"}).RuleOrDie(), EventsRule()}));
    // A namespace may hold objects of any kind, so emptying it takes list and delete on
    // everything. Finalize is a subresource and has to be named apart from namespaces. This role
    // has no events rule.
    c->Add(ControllerRole("namespace-controller",
           {NewRule({"get", "list", "watch", "delete"}).Groups({""}).Resources({"namespaces"}).RuleOrDie(),
            NewRule({"update"}).Groups({""}).Resources({"namespaces/finalize", "namespaces/status"}).RuleOrDie(),
            NewRule({"get", "list", "delete", "deletecollection"}).Groups({"*"}).Resources({"*"}).RuleOrDie()}));
    // Pods are changed only through their status or by deleting them; the node object itself can
    // be updated, patched and deleted.
    c->Add(ControllerRole("node-controller",
           {NewRule({"get", "list", "update", "delete", "patch"}).Groups({""}).Resources({"nodes"}).RuleOrDie(),
            NewRule({"patch", "update"}).Groups({""}).Resources({"nodes/status"}).RuleOrDie(),
            NewRule({"update"}).Groups({""}).Resources({"pods/status"}).RuleOrDie(),
            NewRule({"list", "delete"}).Groups({""}).Resources({"pods"}).RuleOrDie(), EventsRule()}));
    // Volumes may be created and deleted, but claims only read and updated. Secrets have get
    // without list, so the controller must already know the name of the one it wants. The watch on
    // events stands beside the shared events rule and adds to it.
    c->Add(ControllerRole("persistent-volume-binder",
           {NewRule({"get", "list", "watch", "update", "create", "delete"}).Groups({""}).Resources({"persistentvolumes"}).RuleOrDie(),
            NewRule({"update"}).Groups({""}).Resources({"persistentvolumes/status"}).RuleOrDie(),
            NewRule({"get", "list", "watch", "update"}).Groups({""}).Resources({"persistentvolumeclaims"}).RuleOrDie(),
            NewRule({"update"}).Groups({""}).Resources({"persistentvolumeclaims/status"}).RuleOrDie(),
            NewRule({"list", "watch", "get", "create", "delete"}).Groups({""}).Resources({"pods"}).RuleOrDie(),
            NewRule(r).Groups({"storage.cvz.internal"}).Resources({"storageclasses"}).RuleOrDie(),
            NewRule({"get", "create", "delete"}).Groups({""}).Resources({"services", "endpoints"}).RuleOrDie(),
            NewRule({"get"}).Groups({""}).Resources({"secrets"}).RuleOrDie(),
            NewRule({"get", "list"}).Groups({""}).Resources({"nodes"}).RuleOrDie(),
            NewRule({"watch"}).Groups({""}).Resources({"events"}).RuleOrDie(), EventsRule()}));
    // Like the namespace controller, it has no events rule. Nodes are only listed, and a pod can
    // be deleted but not changed.
    c->Add(ControllerRole("pod-garbage-collector",
           {NewRule({"list", "watch", "delete"}).Groups({""}).Resources({"pods"}).RuleOrDie(),
            NewRule({"list"}).Groups({""}).Resources({"nodes"}).RuleOrDie()}));
    // The same shape as the replication controller's role below, with the owner in the extensions
    // group instead of core. Keep the pod verbs in step when changing one of them.
    c->Add(ControllerRole("replicaset-controller",
           {NewRule({"get", "list", "watch", "update"}).Groups({"extensions"}).Resources({"replicasets"}).RuleOrDie(),
            NewRule({"update"}).Groups({"extensions"}).Resources({"replicasets/status"}).RuleOrDie(),
            NewRule({"list", "watch", "patch", "create", "delete"}).Groups({""}).Resources({"pods"}).RuleOrDie(), EventsRule()}));
    c->Add(ControllerRole("replication-controller",
           {NewRule({"get", "list", "watch", "update"}).Groups({""}).Resources({"replicationcontrollers"}).RuleOrDie(),
            NewRule({"update"}).Groups({""}).Resources({"replicationcontrollers/status"}).RuleOrDie(),
            NewRule({"list", "watch", "patch", "create", "delete"}).Groups({""}).Resources({"pods"}).RuleOrDie(), EventsRule()}));
    // Reads every kind, since a quota can count any of them, but writes only the quota status.
    // Wildcard list and watch do not include get.
    c->Add(ControllerRole("resourcequota-controller",
           {NewRule({"list", "watch"}).Groups({"*"}).Resources({"*"}).RuleOrDie(),
            NewRule({"update"}).Groups({""}).Resources({"resourcequotas/status"}).RuleOrDie(), EventsRule()}));
    // Nodes are read through list and watch, and only their status can be patched.
    c->Add(ControllerRole("route-controller",
           {NewRule({"list", "watch"}).Groups({""}).Resources({"nodes"}).RuleOrDie(),
            NewRule({"patch"}).Groups({""}).Resources({"nodes/status"}).RuleOrDie(), EventsRule()}));
    // Create is the only verb on service accounts; this role gives no way to read, change or
    // delete them.
    c->Add(ControllerRole("service-account-controller",
           {NewRule({"create"}).Groups({""}).Resources({"serviceaccounts"}).RuleOrDie(), EventsRule()}));
    // A service is read-only here except for its status.
    c->Add(ControllerRole("service-controller",
           {NewRule(r).Groups({""}).Resources({"services"}).RuleOrDie(),
            NewRule({"update"}).Groups({""}).Resources({"services/status"}).RuleOrDie(),
            NewRule({"list", "watch"}).Groups({""}).Resources({"nodes"}).RuleOrDie(), EventsRule()}));
    // Pods appear in two rules, which add up to list, watch, get, create, delete, update and
    // patch. Claims can be read and created but not deleted, so the controller cannot remove the
    // storage of a pod it takes away.
    c->Add(ControllerRole("statefulset-controller",
           {NewRule({"list", "watch"}).Groups({""}).Resources({"pods"}).RuleOrDie(),
            NewRule(r).Groups({"apps"}).Resources({"statefulsets"}).RuleOrDie(),
            NewRule({"update"}).Groups({"apps"}).Resources({"statefulsets/status"}).RuleOrDie(),
            NewRule({"get", "create", "delete", "update", "patch"}).Groups({""}).Resources({"pods"}).RuleOrDie(),
            NewRule({"get", "create", "delete", "update", "patch", "list", "watch"}).Groups({"apps"}).Resources({"controllerrevisions"}).RuleOrDie(),
            NewRule({"get", "create"}).Groups({""}).Resources({"persistentvolumeclaims"}).RuleOrDie(), EventsRule()}));
    // Here the node object itself is written, not its status, so the nodes resource is the right
    // one to name.
    c->Add(ControllerRole("ttl-controller",
           {NewRule({"update", "patch", "list", "watch"}).Groups({""}).Resources({"nodes"}).RuleOrDie(), EventsRule()}));
    // Signing requests are read-only as objects; approving one and writing its status go through
    // two subresources. Creating a subject access review is how a client asks the API server
    // whether some user may do something, so it changes nothing in the cluster.
    c->Add(ControllerRole("certificate-controller",
           {NewRule(r).Groups({"certificates.cvz.internal"}).Resources({"certificatesigningrequests"}).RuleOrDie(),
            NewRule({"update"})
                .Groups({"certificates.cvz.internal"})
                .Resources({"certificatesigningrequests/status", "certificatesigningrequests/approval"})
                .RuleOrDie(),
            NewRule({"create"}).Groups({"authorization.cvz.internal"}).Resources({"subjectaccessreviews"}).RuleOrDie(),
            EventsRule()}));
    return c;
  }();
  return *p;
}

}  // namespace

// In the order of registration above. The reference stays valid for the life of the process.
const std::vector<api::ClusterRole>& BootstrapControllerRoles() { return Policy().roles; }
// One binding for each role, in the same order as the roles. Either function may be called first,
// as both build the table when needed.
const std::vector<api::ClusterRoleBinding>& BootstrapControllerRoleBindings() { return Policy().bindings; }

}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy
