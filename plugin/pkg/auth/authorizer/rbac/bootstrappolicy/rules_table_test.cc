// The built-in roles rule by rule, against tables kept in the rules' stored
// form (every list sorted, no duplicates): a rule lost, widened or narrowed
// in the policy code shows up here by role and position.
#include <gtest/gtest.h>

#include "pkg/apis/rbac/helpers.h"
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/policy.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy {
namespace {

// clang-format off
const std::vector<std::pair<std::string, std::vector<api::PolicyRule>>> kControllerRoles = {
    {"attachdetach-controller", {
        {{"list", "watch"}, {""}, {"persistentvolumeclaims", "persistentvolumes"}, {}, {}},
        {{"get", "list", "watch"}, {""}, {"nodes"}, {}, {}},
        {{"patch", "update"}, {""}, {"nodes/status"}, {}, {}},
        {{"list", "watch"}, {""}, {"pods"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"cronjob-controller", {
        {{"get", "list", "update", "watch"}, {"batch"}, {"cronjobs"}, {}, {}},
        {{"create", "delete", "get", "list", "patch", "update", "watch"}, {"batch"}, {"jobs"}, {}, {}},
        {{"update"}, {"batch"}, {"cronjobs/status"}, {}, {}},
        {{"delete", "list"}, {""}, {"pods"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"daemon-set-controller", {
        {{"get", "list", "watch"}, {"extensions"}, {"daemonsets"}, {}, {}},
        {{"update"}, {"extensions"}, {"daemonsets/status"}, {}, {}},
        {{"list", "watch"}, {""}, {"nodes"}, {}, {}},
        {{"create", "delete", "list", "patch", "watch"}, {""}, {"pods"}, {}, {}},
        {{"create"}, {""}, {"pods/binding"}, {}, {}},
        {{"create", "delete", "list", "patch", "update", "watch"}, {"apps"}, {"controllerrevisions"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"deployment-controller", {
        {{"get", "list", "update", "watch"}, {"apps", "extensions"}, {"deployments"}, {}, {}},
        {{"update"}, {"apps", "extensions"}, {"deployments/status"}, {}, {}},
        {{"create", "delete", "get", "list", "patch", "update", "watch"}, {"extensions"}, {"replicasets"}, {}, {}},
        {{"get", "list", "update", "watch"}, {""}, {"pods"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"disruption-controller", {
        {{"get", "list", "watch"}, {"apps", "extensions"}, {"deployments"}, {}, {}},
        {{"get", "list", "watch"}, {"extensions"}, {"replicasets"}, {}, {}},
        {{"get", "list", "watch"}, {""}, {"replicationcontrollers"}, {}, {}},
        {{"get", "list", "watch"}, {"policy"}, {"poddisruptionbudgets"}, {}, {}},
        {{"get", "list", "watch"}, {"apps"}, {"statefulsets"}, {}, {}},
        {{"update"}, {"policy"}, {"poddisruptionbudgets/status"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"endpoint-controller", {
        {{"get", "list", "watch"}, {""}, {"pods", "services"}, {}, {}},
        {{"create", "delete", "get", "list", "update"}, {""}, {"endpoints"}, {}, {}},
        {{"create"}, {""}, {"endpoints/restricted"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"generic-garbage-collector", {
        {{"delete", "get", "list", "patch", "update", "watch"}, {"*"}, {"*"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"horizontal-pod-autoscaler", {
        {{"get", "list", "watch"}, {"autoscaling"}, {"horizontalpodautoscalers"}, {}, {}},
        {{"update"}, {"autoscaling"}, {"horizontalpodautoscalers/status"}, {}, {}},
        {{"get", "update"}, {""}, {"replicationcontrollers/scale"}, {}, {}},
        {{"get", "update"}, {"extensions"}, {"replicationcontrollers/scale"}, {}, {}},
        {{"get", "update"}, {"apps", "extensions"}, {"deployments/scale", "replicasets/scale"}, {}, {}},
        {{"list"}, {""}, {"pods"}, {}, {}},
        {{"proxy"}, {""}, {"services"}, {"http:gaugery:", "https:gaugery:"}, {}},
        {{"get"}, {""}, {"services/proxy"}, {"http:gaugery:", "https:gaugery:"}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"job-controller", {
        {{"get", "list", "update", "watch"}, {"batch"}, {"jobs"}, {}, {}},
        {{"update"}, {"batch"}, {"jobs/status"}, {}, {}},
        {{"create", "delete", "list", "patch", "watch"}, {""}, {"pods"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"namespace-controller", {
        {{"delete", "get", "list", "watch"}, {""}, {"namespaces"}, {}, {}},
        {{"update"}, {""}, {"namespaces/finalize", "namespaces/status"}, {}, {}},
        {{"delete", "deletecollection", "get", "list"}, {"*"}, {"*"}, {}, {}},
    }},
    {"node-controller", {
        {{"delete", "get", "list", "patch", "update"}, {""}, {"nodes"}, {}, {}},
        {{"patch", "update"}, {""}, {"nodes/status"}, {}, {}},
        {{"update"}, {""}, {"pods/status"}, {}, {}},
        {{"delete", "list"}, {""}, {"pods"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"persistent-volume-binder", {
        {{"create", "delete", "get", "list", "update", "watch"}, {""}, {"persistentvolumes"}, {}, {}},
        {{"update"}, {""}, {"persistentvolumes/status"}, {}, {}},
        {{"get", "list", "update", "watch"}, {""}, {"persistentvolumeclaims"}, {}, {}},
        {{"update"}, {""}, {"persistentvolumeclaims/status"}, {}, {}},
        {{"create", "delete", "get", "list", "watch"}, {""}, {"pods"}, {}, {}},
        {{"get", "list", "watch"}, {"storage.cvz.internal"}, {"storageclasses"}, {}, {}},
        {{"create", "delete", "get"}, {""}, {"endpoints", "services"}, {}, {}},
        {{"get"}, {""}, {"secrets"}, {}, {}},
        {{"get", "list"}, {""}, {"nodes"}, {}, {}},
        {{"watch"}, {""}, {"events"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"pod-garbage-collector", {
        {{"delete", "list", "watch"}, {""}, {"pods"}, {}, {}},
        {{"list"}, {""}, {"nodes"}, {}, {}},
    }},
    {"replicaset-controller", {
        {{"get", "list", "update", "watch"}, {"extensions"}, {"replicasets"}, {}, {}},
        {{"update"}, {"extensions"}, {"replicasets/status"}, {}, {}},
        {{"create", "delete", "list", "patch", "watch"}, {""}, {"pods"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"replication-controller", {
        {{"get", "list", "update", "watch"}, {""}, {"replicationcontrollers"}, {}, {}},
        {{"update"}, {""}, {"replicationcontrollers/status"}, {}, {}},
        {{"create", "delete", "list", "patch", "watch"}, {""}, {"pods"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"resourcequota-controller", {
        {{"list", "watch"}, {"*"}, {"*"}, {}, {}},
        {{"update"}, {""}, {"resourcequotas/status"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"route-controller", {
        {{"list", "watch"}, {""}, {"nodes"}, {}, {}},
        {{"patch"}, {""}, {"nodes/status"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"service-account-controller", {
        {{"create"}, {""}, {"serviceaccounts"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"service-controller", {
        {{"get", "list", "watch"}, {""}, {"services"}, {}, {}},
        {{"update"}, {""}, {"services/status"}, {}, {}},
        {{"list", "watch"}, {""}, {"nodes"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"statefulset-controller", {
        {{"list", "watch"}, {""}, {"pods"}, {}, {}},
        {{"get", "list", "watch"}, {"apps"}, {"statefulsets"}, {}, {}},
        {{"update"}, {"apps"}, {"statefulsets/status"}, {}, {}},
        {{"create", "delete", "get", "patch", "update"}, {""}, {"pods"}, {}, {}},
        {{"create", "delete", "get", "list", "patch", "update", "watch"}, {"apps"}, {"controllerrevisions"}, {}, {}},
        {{"create", "get"}, {""}, {"persistentvolumeclaims"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"ttl-controller", {
        {{"list", "patch", "update", "watch"}, {""}, {"nodes"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"certificate-controller", {
        {{"get", "list", "watch"}, {"certificates.cvz.internal"}, {"certificatesigningrequests"}, {}, {}},
        {{"update"}, {"certificates.cvz.internal"}, {"certificatesigningrequests/approval", "certificatesigningrequests/status"}, {}, {}},
        {{"create"}, {"authorization.cvz.internal"}, {"subjectaccessreviews"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
};
// Expected rules of ClusterRoles(), in the order it returns them, since the test compares by
// index. A rule reads verbs, API groups, resources, resource names, non-resource URLs; the
// scheduler's "corv-scheduler" in fourth place thus limits that rule to the object of that name.
// The rows of edit and system:node are empty: the test takes their rules from admin's row and from
// kNodeRules, so rules typed into those two rows would not be compared. The admin row must stay
// ahead of edit, and its first nine rules must be those that edit shares.
const std::vector<std::pair<std::string, std::vector<api::PolicyRule>>> kClusterRoles = {
    {"cluster-admin", {
        {{"*"}, {"*"}, {"*"}, {}, {}},
        {{"*"}, {}, {}, {}, {"*"}},
    }},
    {"system:discovery", {
        {{"get"}, {}, {}, {}, {"/api", "/api/*", "/apis", "/apis/*", "/healthz", "/swaggerapi", "/swaggerapi/*", "/version"}},
    }},
    {"system:basic-user", {
        {{"create"}, {"authorization.cvz.internal"}, {"selfsubjectaccessreviews"}, {}, {}},
    }},
    {"admin", {
        {{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}, {""}, {"pods", "pods/attach", "pods/exec", "pods/portforward", "pods/proxy"}, {}, {}},
        {{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}, {""}, {"configmaps", "endpoints", "persistentvolumeclaims", "replicationcontrollers", "replicationcontrollers/scale", "secrets", "serviceaccounts", "services", "services/proxy"}, {}, {}},
        {{"get", "list", "watch"}, {""}, {"bindings", "events", "limitranges", "namespaces/status", "pods/log", "pods/status", "replicationcontrollers/status", "resourcequotas", "resourcequotas/status"}, {}, {}},
        {{"get", "list", "watch"}, {""}, {"namespaces"}, {}, {}},
        {{"impersonate"}, {""}, {"serviceaccounts"}, {}, {}},
        {{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}, {"apps"}, {"deployments", "deployments/rollback", "deployments/scale", "statefulsets"}, {}, {}},
        {{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}, {"autoscaling"}, {"horizontalpodautoscalers"}, {}, {}},
        {{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}, {"batch"}, {"cronjobs", "jobs", "scheduledjobs"}, {}, {}},
        {{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}, {"extensions"}, {"daemonsets", "deployments", "deployments/rollback", "deployments/scale", "ingresses", "replicasets", "replicasets/scale", "replicationcontrollers/scale"}, {}, {}},
        {{"create"}, {"authorization.cvz.internal"}, {"localsubjectaccessreviews"}, {}, {}},
        {{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}, {"rbac.authorization.cvz.internal"}, {"rolebindings", "roles"}, {}, {}},
    }},
    {"edit", {
    }},
    {"view", {
        {{"get", "list", "watch"}, {""}, {"configmaps", "endpoints", "persistentvolumeclaims", "pods", "replicationcontrollers", "replicationcontrollers/scale", "serviceaccounts", "services"}, {}, {}},
        {{"get", "list", "watch"}, {""}, {"bindings", "events", "limitranges", "namespaces/status", "pods/log", "pods/status", "replicationcontrollers/status", "resourcequotas", "resourcequotas/status"}, {}, {}},
        {{"get", "list", "watch"}, {""}, {"namespaces"}, {}, {}},
        {{"get", "list", "watch"}, {"apps"}, {"deployments", "deployments/scale", "statefulsets"}, {}, {}},
        {{"get", "list", "watch"}, {"autoscaling"}, {"horizontalpodautoscalers"}, {}, {}},
        {{"get", "list", "watch"}, {"batch"}, {"cronjobs", "jobs", "scheduledjobs"}, {}, {}},
        {{"get", "list", "watch"}, {"extensions"}, {"daemonsets", "deployments", "deployments/scale", "ingresses", "replicasets", "replicasets/scale", "replicationcontrollers/scale"}, {}, {}},
    }},
    {"system:gaugery", {
        {{"get", "list", "watch"}, {""}, {"events", "namespaces", "nodes", "pods"}, {}, {}},
    }},
    {"system:node", {
    }},
    {"system:node-problem-detector", {
        {{"get"}, {""}, {"nodes"}, {}, {}},
        {{"patch"}, {""}, {"nodes/status"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"system:node-proxier", {
        {{"list", "watch"}, {""}, {"endpoints", "services"}, {}, {}},
        {{"get"}, {""}, {"nodes"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
    {"system:node-bootstrapper", {
        {{"create", "get", "list", "watch"}, {"certificates.cvz.internal"}, {"certificatesigningrequests"}, {}, {}},
    }},
    {"system:auth-delegator", {
        {{"create"}, {"authentication.cvz.internal"}, {"tokenreviews"}, {}, {}},
        {{"create"}, {"authorization.cvz.internal"}, {"subjectaccessreviews"}, {}, {}},
    }},
    {"system:corv-aggregator", {
        {{"get", "list", "watch"}, {""}, {"endpoints", "services"}, {}, {}},
    }},
    {"system:corv-controller-manager", {
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
        {{"create"}, {""}, {"endpoints", "secrets", "serviceaccounts"}, {}, {}},
        {{"delete"}, {""}, {"secrets"}, {}, {}},
        {{"get"}, {""}, {"endpoints", "namespaces", "secrets", "serviceaccounts"}, {}, {}},
        {{"update"}, {""}, {"endpoints", "secrets", "serviceaccounts"}, {}, {}},
        {{"create"}, {"authentication.cvz.internal"}, {"tokenreviews"}, {}, {}},
        {{"list", "watch"}, {"*"}, {"*"}, {}, {}},
    }},
    {"system:corv-scheduler", {
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
        {{"create"}, {""}, {"endpoints"}, {}, {}},
        {{"delete", "get", "patch", "update"}, {""}, {"endpoints"}, {"corv-scheduler"}, {}},
        {{"get", "list", "watch"}, {""}, {"nodes", "pods"}, {}, {}},
        {{"create"}, {""}, {"bindings", "pods/binding"}, {}, {}},
        {{"update"}, {""}, {"pods/status"}, {}, {}},
        {{"get", "list", "watch"}, {""}, {"replicationcontrollers", "services"}, {}, {}},
        {{"get", "list", "watch"}, {"extensions"}, {"replicasets"}, {}, {}},
        {{"get", "list", "watch"}, {"apps"}, {"statefulsets"}, {}, {}},
        {{"get", "list", "watch"}, {""}, {"persistentvolumeclaims", "persistentvolumes"}, {}, {}},
    }},
    {"system:corv-dns", {
        {{"list", "watch"}, {""}, {"endpoints", "services"}, {}, {}},
    }},
    {"system:persistent-volume-provisioner", {
        {{"create", "delete", "get", "list", "watch"}, {""}, {"persistentvolumes"}, {}, {}},
        {{"get", "list", "update", "watch"}, {""}, {"persistentvolumeclaims"}, {}, {}},
        {{"get", "list", "watch"}, {"storage.cvz.internal"}, {"storageclasses"}, {}, {}},
        {{"watch"}, {""}, {"events"}, {}, {}},
        {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    }},
};
// The fifteen rules expected both from NodeRules() and from the system:node cluster role, so a
// change to the node's rights is entered here once. Order and split count as much as content:
// nodes have one rule with create, get, list and watch and a later one with delete, patch and
// update. Policy code that merged the two would grant the same, yet fail here with fourteen rules
// against fifteen.
const std::vector<api::PolicyRule> kNodeRules = {
    {{"create"}, {"authentication.cvz.internal"}, {"tokenreviews"}, {}, {}},
    {{"create"}, {"authorization.cvz.internal"}, {"localsubjectaccessreviews", "subjectaccessreviews"}, {}, {}},
    {{"get", "list", "watch"}, {""}, {"services"}, {}, {}},
    {{"create", "get", "list", "watch"}, {""}, {"nodes"}, {}, {}},
    {{"patch", "update"}, {""}, {"nodes/status"}, {}, {}},
    {{"delete", "patch", "update"}, {""}, {"nodes"}, {}, {}},
    {{"create", "patch", "update"}, {""}, {"events"}, {}, {}},
    {{"get", "list", "watch"}, {""}, {"pods"}, {}, {}},
    {{"create", "delete"}, {""}, {"pods"}, {}, {}},
    {{"update"}, {""}, {"pods/status"}, {}, {}},
    {{"create"}, {""}, {"pods/eviction"}, {}, {}},
    {{"get"}, {""}, {"configmaps", "secrets"}, {}, {}},
    {{"get"}, {""}, {"persistentvolumeclaims", "persistentvolumes"}, {}, {}},
    {{"get"}, {""}, {"endpoints"}, {}, {}},
    {{"create", "get", "list", "watch"}, {"certificates.cvz.internal"}, {"certificatesigningrequests"}, {}, {}},
};
// clang-format on

void ExpectRules(const std::string& role, const std::vector<api::PolicyRule>& got,
                 const std::vector<api::PolicyRule>& want) {
  // A wrong count does not stop the helper, so the loop still shows which rules differ. Both
  // checks carry the role name, because the helper serves many roles and the place of the failure
  // alone would not tell them apart.
  EXPECT_EQ(got.size(), want.size()) << role;
  // Stops at the shorter list, as indexing further would read past its end. With four rules got
  // and five wanted, positions 0 to 3 are compared and the count above reports the fifth. A rule
  // lost from the middle shifts the ones behind it, so one missing rule can show as a run of
  // mismatches; the first one reported marks the place.
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    // Compares by position, so the same rules in another order fail too. The text is built only
    // when the check fails. Positions count from 0: "rule 3" of system:node is the fourth, the one
    // that creates and reads nodes.
    EXPECT_EQ(got[i], want[i]) << role << " rule " << i << ": got " << api::String(got[i]) << ", want "
                               << api::String(want[i]);
  }
}

// Checks the rule list by itself, against the table that also stands for system:node in the next
// test. If this passes and the system:node part there fails, the list is right and the role does
// not carry it unchanged; if both fail, start with the list.
TEST(BootstrapRuleTables, NodeRules) { ExpectRules("system:node", NodeRules(), kNodeRules); }

// Walks the returned roles and the table side by side, checking the name first and then the rules.
// The edit role is measured against the start of admin's row, system:node against kNodeRules, and
// the others against their own row. Only names and rules are read, so other metadata of a role can
// change without a failure here.
TEST(BootstrapRuleTables, ClusterRoles) {
  const auto roles = ClusterRoles();
  // Fatal, because the loop runs over the roles and uses the same index in the table: an
  // eighteenth role against the seventeen rows would read past the table's end. A new role
  // therefore needs its row at the same position.
  ASSERT_EQ(roles.size(), kClusterRoles.size());
  // Filled when the loop reaches the admin row and read at the edit row. It points into the table,
  // which outlives the test, so the pointer stays valid between the rounds of the loop.
  const std::vector<api::PolicyRule>* admin = nullptr;
  for (size_t i = 0; i < roles.size(); ++i) {
    // Bound by reference, so rules names the vector inside the table itself. With a copy here, the
    // address kept for admin would dangle as soon as that round of the loop ended.
    const auto& [name, rules] = kClusterRoles[i];
    // Fatal as well: after a role is added, dropped or moved, later rows would be held against the
    // wrong roles and bury the cause. The failure prints both names at the first position where
    // the two orders part.
    ASSERT_EQ(roles[i].ObjectMeta.Name, name);
    // Admin is row 3 and edit row 4, counted from 0, so the pointer is set one round before it is
    // needed.
    if (name == "admin") admin = &rules;
    // The edit row of the table is empty, so the plain comparison at the end would expect a role
    // with no rules.
    if (name == "edit") {
      // The first nine rules of admin, in the same order.
      ASSERT_NE(admin, nullptr);
      // The pair of iterators makes a temporary list that lives until the call returns. Admin has
      // eleven rules; the two left out are create on localsubjectaccessreviews and the eight verbs
      // on roles and rolebindings, so edit must not carry control over roles. The admin row must
      // keep at least nine rules, or the end iterator would lie beyond the vector. A rule inserted
      // among the first nine pushes the ninth out of this range, so the 9 has to grow if edit
      // gains the rule too.
      ExpectRules(name, roles[i].Rules, {admin->begin(), admin->begin() + 9});
    } else if (name == "system:node") {
      // The system:node row is empty too. Its rules come from the list that NodeRules() is checked
      // against, so the two cannot be given different expectations.
      ExpectRules(name, roles[i].Rules, kNodeRules);
    } else {
      // The other fifteen roles use their own row. An empty row here would mean that the role must
      // have no rules, not that the check is skipped.
      ExpectRules(name, roles[i].Rules, rules);
    }
  }
}

// The same walk for the controller roles, without special rows: each of the 22 entries holds its
// full rule list. The rule to create, patch and update events closes twenty of them;
// namespace-controller and pod-garbage-collector have none, so a policy change that gave it to
// them would fail here.
TEST(BootstrapRuleTables, ControllerRoles) {
  const auto& roles = BootstrapControllerRoles();
  // Guards the shared index as in the test above: fewer rows than roles would read past the table,
  // and fewer roles than rows would leave the last rows unchecked.
  ASSERT_EQ(roles.size(), kControllerRoles.size());
  for (size_t i = 0; i < roles.size(); ++i) {
    // Rows follow the order of the returned roles, not the alphabet: certificate-controller comes
    // last, after ttl-controller. A controller added in the middle needs its row in the same
    // place.
    const auto& [controller, rules] = kControllerRoles[i];
    // The table keeps the bare controller name and the prefix is added here, so ttl-controller is
    // expected as "system:controller:ttl-controller". A mismatch ends the test before the rules of
    // two different controllers are compared.
    ASSERT_EQ(roles[i].ObjectMeta.Name, "system:controller:" + controller);
    // The bare name is the label, so a failure reads like "route-controller rule 1", which is the
    // patch on nodes/status.
    ExpectRules(controller, roles[i].Rules, rules);
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy
