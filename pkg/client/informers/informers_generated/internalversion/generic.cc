/*
 * Finds the factory's shared informer for a group and resource of the internal version.
 * ForResource checks the version, scans a fixed table of rows for an exact match, and calls the
 * matching row's function on the caller's factory. Only a match touches the factory, so a refused
 * lookup creates no informer. A successful one does ask the factory for it, and therefore belongs
 * before the factory's Start if that informer is to run. The table holds no factory state, so one
 * copy serves every factory.
 */
#include "pkg/client/informers/informers_generated/internalversion/generic.h"

#include <fmt/format.h>

namespace unicorv::pkg::client::informers::informers_generated::internalversion {

namespace {

// One supported key and the way to its informer. The strings point at literals, which live as long
// as the program. The function is a plain pointer, so the lambdas in the table cannot capture
// anything and get the factory as their argument.
struct Row {
  const char* group;
  const char* resource;
  std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> (*informer)(SharedInformerFactory&);
};

// Built on the first call, which the language makes safe across threads, and never freed, so it
// stays usable while other statics are being destroyed. Group and resource together form the key:
// "networkpolicies" stands under both extensions and networking.cvz.internal, with a different
// accessor for each. The group text is not the accessor's name, as "" leads to Core(). Pairs must
// stay unique, because the scan stops at the first match and a repeated pair would never be
// reached. A new row also needs its key, and the new count, in the factory test.
const std::vector<Row>& Rows() {
  static const auto* rows = new std::vector<Row>{
      {"admissionregistration.cvz.internal", "externaladmissionhookconfigurations", [](SharedInformerFactory& f) { return f.Admissionregistration().InternalVersion().ExternalAdmissionHookConfigurations().Informer(); }},
      {"admissionregistration.cvz.internal", "initializerconfigurations", [](SharedInformerFactory& f) { return f.Admissionregistration().InternalVersion().InitializerConfigurations().Informer(); }},
      {"", "componentstatuses", [](SharedInformerFactory& f) { return f.Core().InternalVersion().ComponentStatuses().Informer(); }},
      {"", "configmaps", [](SharedInformerFactory& f) { return f.Core().InternalVersion().ConfigMaps().Informer(); }},
      {"", "endpoints", [](SharedInformerFactory& f) { return f.Core().InternalVersion().Endpoints().Informer(); }},
      {"", "events", [](SharedInformerFactory& f) { return f.Core().InternalVersion().Events().Informer(); }},
      {"", "limitranges", [](SharedInformerFactory& f) { return f.Core().InternalVersion().LimitRanges().Informer(); }},
      {"", "namespaces", [](SharedInformerFactory& f) { return f.Core().InternalVersion().Namespaces().Informer(); }},
      {"", "nodes", [](SharedInformerFactory& f) { return f.Core().InternalVersion().Nodes().Informer(); }},
      {"", "persistentvolumeclaims", [](SharedInformerFactory& f) { return f.Core().InternalVersion().PersistentVolumeClaims().Informer(); }},
      {"", "persistentvolumes", [](SharedInformerFactory& f) { return f.Core().InternalVersion().PersistentVolumes().Informer(); }},
      {"", "podtemplates", [](SharedInformerFactory& f) { return f.Core().InternalVersion().PodTemplates().Informer(); }},
      {"", "pods", [](SharedInformerFactory& f) { return f.Core().InternalVersion().Pods().Informer(); }},
      {"", "replicationcontrollers", [](SharedInformerFactory& f) { return f.Core().InternalVersion().ReplicationControllers().Informer(); }},
      {"", "resourcequotas", [](SharedInformerFactory& f) { return f.Core().InternalVersion().ResourceQuotas().Informer(); }},
      {"", "secrets", [](SharedInformerFactory& f) { return f.Core().InternalVersion().Secrets().Informer(); }},
      {"", "serviceaccounts", [](SharedInformerFactory& f) { return f.Core().InternalVersion().ServiceAccounts().Informer(); }},
      {"", "services", [](SharedInformerFactory& f) { return f.Core().InternalVersion().Services().Informer(); }},
      {"apps", "controllerrevisions", [](SharedInformerFactory& f) { return f.Apps().InternalVersion().ControllerRevisions().Informer(); }},
      {"apps", "statefulsets", [](SharedInformerFactory& f) { return f.Apps().InternalVersion().StatefulSets().Informer(); }},
      {"autoscaling", "horizontalpodautoscalers", [](SharedInformerFactory& f) { return f.Autoscaling().InternalVersion().HorizontalPodAutoscalers().Informer(); }},
      {"batch", "cronjobs", [](SharedInformerFactory& f) { return f.Batch().InternalVersion().CronJobs().Informer(); }},
      {"batch", "jobs", [](SharedInformerFactory& f) { return f.Batch().InternalVersion().Jobs().Informer(); }},
      {"certificates.cvz.internal", "certificatesigningrequests", [](SharedInformerFactory& f) { return f.Certificates().InternalVersion().CertificateSigningRequests().Informer(); }},
      {"extensions", "daemonsets", [](SharedInformerFactory& f) { return f.Extensions().InternalVersion().DaemonSets().Informer(); }},
      {"extensions", "deployments", [](SharedInformerFactory& f) { return f.Extensions().InternalVersion().Deployments().Informer(); }},
      {"extensions", "ingresses", [](SharedInformerFactory& f) { return f.Extensions().InternalVersion().Ingresses().Informer(); }},
      {"extensions", "networkpolicies", [](SharedInformerFactory& f) { return f.Extensions().InternalVersion().NetworkPolicies().Informer(); }},
      {"extensions", "podsecuritypolicies", [](SharedInformerFactory& f) { return f.Extensions().InternalVersion().PodSecurityPolicies().Informer(); }},
      {"extensions", "replicasets", [](SharedInformerFactory& f) { return f.Extensions().InternalVersion().ReplicaSets().Informer(); }},
      {"extensions", "thirdpartyresources", [](SharedInformerFactory& f) { return f.Extensions().InternalVersion().ThirdPartyResources().Informer(); }},
      {"networking.cvz.internal", "networkpolicies", [](SharedInformerFactory& f) { return f.Networking().InternalVersion().NetworkPolicies().Informer(); }},
      {"policy", "poddisruptionbudgets", [](SharedInformerFactory& f) { return f.Policy().InternalVersion().PodDisruptionBudgets().Informer(); }},
      {"rbac.authorization.cvz.internal", "clusterrolebindings", [](SharedInformerFactory& f) { return f.Rbac().InternalVersion().ClusterRoleBindings().Informer(); }},
      {"rbac.authorization.cvz.internal", "clusterroles", [](SharedInformerFactory& f) { return f.Rbac().InternalVersion().ClusterRoles().Informer(); }},
      {"rbac.authorization.cvz.internal", "rolebindings", [](SharedInformerFactory& f) { return f.Rbac().InternalVersion().RoleBindings().Informer(); }},
      {"rbac.authorization.cvz.internal", "roles", [](SharedInformerFactory& f) { return f.Rbac().InternalVersion().Roles().Informer(); }},
      {"settings.cvz.internal", "podpresets", [](SharedInformerFactory& f) { return f.Settings().InternalVersion().PodPresets().Informer(); }},
      {"storage.cvz.internal", "storageclasses", [](SharedInformerFactory& f) { return f.Storage().InternalVersion().StorageClasses().Informer(); }},
  };
  return *rows;
}

}  // namespace

// Takes {"", "__internal", "pods"} past the version check, down the rows to the pods row, and
// returns that informer along with the group and resource asked for. The scan is linear, which is
// cheap for a table of this size.
base::Result<::unicorv::client::informers::GenericInformer> ForResource(
    SharedInformerFactory& f, const machinery::runtime::schema::GroupVersionResource& r) {
  // The rows carry no version, so this check alone keeps versioned requests out. Without it {"",
  // "v1", "pods"} would match the pods row and yield internal objects.
  if (r.Version == machinery::runtime::kAPIVersionInternal) {
    for (const Row& row : Rows()) {
      // Both comparisons are exact and mind the case, so "Pods" and "pods/status" match no row.
      if (r.Group == row.group && r.Resource == row.resource) {
        // The row's function runs here and not while scanning, so the factory is asked for this
        // one informer and no other.
        return ::unicorv::client::informers::GenericInformer{row.informer(f), {r.Group, r.Resource}};
      }
    }
  }
  // A wrong version and an unknown resource end in the same error. The doubled braces are fmt's
  // escape for literal ones: group "", version "v1" and resource "pods" print as "no informer
  // found for { v1 pods}".
  return base::NotFound(fmt::format("no informer found for {{{} {} {}}}", r.Group, r.Version, r.Resource));
}

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion
