#include "client/informers/generic.h"

#include <fmt/format.h>

namespace unicorv::client::informers {

namespace {

struct Row {
  const char* group;
  const char* version;
  const char* resource;
  std::shared_ptr<tools::cache::SharedIndexInformer> (*informer)(SharedInformerFactory&);
};

const std::vector<Row>& Rows() {
  static const auto* rows = new std::vector<Row>{
      {"", "v1", "componentstatuses", [](SharedInformerFactory& f) { return f.Core().V1().ComponentStatuses().Informer(); }},
      {"", "v1", "configmaps", [](SharedInformerFactory& f) { return f.Core().V1().ConfigMaps().Informer(); }},
      {"", "v1", "endpoints", [](SharedInformerFactory& f) { return f.Core().V1().Endpoints().Informer(); }},
      {"", "v1", "events", [](SharedInformerFactory& f) { return f.Core().V1().Events().Informer(); }},
      {"", "v1", "limitranges", [](SharedInformerFactory& f) { return f.Core().V1().LimitRanges().Informer(); }},
      {"", "v1", "namespaces", [](SharedInformerFactory& f) { return f.Core().V1().Namespaces().Informer(); }},
      {"", "v1", "nodes", [](SharedInformerFactory& f) { return f.Core().V1().Nodes().Informer(); }},
      {"", "v1", "persistentvolumeclaims", [](SharedInformerFactory& f) { return f.Core().V1().PersistentVolumeClaims().Informer(); }},
      {"", "v1", "persistentvolumes", [](SharedInformerFactory& f) { return f.Core().V1().PersistentVolumes().Informer(); }},
      {"", "v1", "podtemplates", [](SharedInformerFactory& f) { return f.Core().V1().PodTemplates().Informer(); }},
      {"", "v1", "pods", [](SharedInformerFactory& f) { return f.Core().V1().Pods().Informer(); }},
      {"", "v1", "replicationcontrollers", [](SharedInformerFactory& f) { return f.Core().V1().ReplicationControllers().Informer(); }},
      {"", "v1", "resourcequotas", [](SharedInformerFactory& f) { return f.Core().V1().ResourceQuotas().Informer(); }},
      {"", "v1", "secrets", [](SharedInformerFactory& f) { return f.Core().V1().Secrets().Informer(); }},
      {"", "v1", "serviceaccounts", [](SharedInformerFactory& f) { return f.Core().V1().ServiceAccounts().Informer(); }},
      {"", "v1", "services", [](SharedInformerFactory& f) { return f.Core().V1().Services().Informer(); }},
      {"admissionregistration.cvz.internal", "v1alpha1", "externaladmissionhookconfigurations", [](SharedInformerFactory& f) { return f.Admissionregistration().V1alpha1().ExternalAdmissionHookConfigurations().Informer(); }},
      {"admissionregistration.cvz.internal", "v1alpha1", "initializerconfigurations", [](SharedInformerFactory& f) { return f.Admissionregistration().V1alpha1().InitializerConfigurations().Informer(); }},
      {"apps", "v1beta1", "controllerrevisions", [](SharedInformerFactory& f) { return f.Apps().V1beta1().ControllerRevisions().Informer(); }},
      {"apps", "v1beta1", "deployments", [](SharedInformerFactory& f) { return f.Apps().V1beta1().Deployments().Informer(); }},
      {"apps", "v1beta1", "statefulsets", [](SharedInformerFactory& f) { return f.Apps().V1beta1().StatefulSets().Informer(); }},
      {"autoscaling", "v1", "horizontalpodautoscalers", [](SharedInformerFactory& f) { return f.Autoscaling().V1().HorizontalPodAutoscalers().Informer(); }},
      {"autoscaling", "v2alpha1", "horizontalpodautoscalers", [](SharedInformerFactory& f) { return f.Autoscaling().V2alpha1().HorizontalPodAutoscalers().Informer(); }},
      {"batch", "v1", "jobs", [](SharedInformerFactory& f) { return f.Batch().V1().Jobs().Informer(); }},
      {"batch", "v2alpha1", "cronjobs", [](SharedInformerFactory& f) { return f.Batch().V2alpha1().CronJobs().Informer(); }},
      {"certificates.cvz.internal", "v1beta1", "certificatesigningrequests", [](SharedInformerFactory& f) { return f.Certificates().V1beta1().CertificateSigningRequests().Informer(); }},
      {"extensions", "v1beta1", "daemonsets", [](SharedInformerFactory& f) { return f.Extensions().V1beta1().DaemonSets().Informer(); }},
      {"extensions", "v1beta1", "deployments", [](SharedInformerFactory& f) { return f.Extensions().V1beta1().Deployments().Informer(); }},
      {"extensions", "v1beta1", "ingresses", [](SharedInformerFactory& f) { return f.Extensions().V1beta1().Ingresses().Informer(); }},
      {"extensions", "v1beta1", "podsecuritypolicies", [](SharedInformerFactory& f) { return f.Extensions().V1beta1().PodSecurityPolicies().Informer(); }},
      {"extensions", "v1beta1", "replicasets", [](SharedInformerFactory& f) { return f.Extensions().V1beta1().ReplicaSets().Informer(); }},
      {"extensions", "v1beta1", "thirdpartyresources", [](SharedInformerFactory& f) { return f.Extensions().V1beta1().ThirdPartyResources().Informer(); }},
      {"networking.cvz.internal", "v1", "networkpolicies", [](SharedInformerFactory& f) { return f.Networking().V1().NetworkPolicies().Informer(); }},
      {"policy", "v1beta1", "poddisruptionbudgets", [](SharedInformerFactory& f) { return f.Policy().V1beta1().PodDisruptionBudgets().Informer(); }},
      {"rbac.authorization.cvz.internal", "v1alpha1", "clusterrolebindings", [](SharedInformerFactory& f) { return f.Rbac().V1alpha1().ClusterRoleBindings().Informer(); }},
      {"rbac.authorization.cvz.internal", "v1alpha1", "clusterroles", [](SharedInformerFactory& f) { return f.Rbac().V1alpha1().ClusterRoles().Informer(); }},
      {"rbac.authorization.cvz.internal", "v1alpha1", "rolebindings", [](SharedInformerFactory& f) { return f.Rbac().V1alpha1().RoleBindings().Informer(); }},
      {"rbac.authorization.cvz.internal", "v1alpha1", "roles", [](SharedInformerFactory& f) { return f.Rbac().V1alpha1().Roles().Informer(); }},
      {"rbac.authorization.cvz.internal", "v1beta1", "clusterrolebindings", [](SharedInformerFactory& f) { return f.Rbac().V1beta1().ClusterRoleBindings().Informer(); }},
      {"rbac.authorization.cvz.internal", "v1beta1", "clusterroles", [](SharedInformerFactory& f) { return f.Rbac().V1beta1().ClusterRoles().Informer(); }},
      {"rbac.authorization.cvz.internal", "v1beta1", "rolebindings", [](SharedInformerFactory& f) { return f.Rbac().V1beta1().RoleBindings().Informer(); }},
      {"rbac.authorization.cvz.internal", "v1beta1", "roles", [](SharedInformerFactory& f) { return f.Rbac().V1beta1().Roles().Informer(); }},
      {"settings.cvz.internal", "v1alpha1", "podpresets", [](SharedInformerFactory& f) { return f.Settings().V1alpha1().PodPresets().Informer(); }},
      {"storage.cvz.internal", "v1", "storageclasses", [](SharedInformerFactory& f) { return f.Storage().V1().StorageClasses().Informer(); }},
      {"storage.cvz.internal", "v1beta1", "storageclasses", [](SharedInformerFactory& f) { return f.Storage().V1beta1().StorageClasses().Informer(); }},
  };
  return *rows;
}

}  // namespace

base::Result<GenericInformer> ForResource(SharedInformerFactory& f, const machinery::runtime::schema::GroupVersionResource& r) {
  for (const Row& row : Rows()) {
    if (r.Group == row.group && r.Version == row.version && r.Resource == row.resource) {
      return GenericInformer{row.informer(f), {r.Group, r.Resource}};
    }
  }
  return base::NotFound(fmt::format("no informer found for {{{} {} {}}}", r.Group, r.Version, r.Resource));
}

}  // namespace unicorv::client::informers
