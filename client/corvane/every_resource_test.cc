// Every resource of every group client: one request each, to its path.
#include <gtest/gtest.h>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "client/corvane/clientset.h"

namespace unicorv::client::corvane {
namespace {

namespace bh = base::http::bh;

// Runs a table of client calls against one local server that notes the method and path of what
// arrives. After each call the newest note must equal the row's expected text, and at the end the
// number of notes must equal the number of rows. Only the requests are judged; what the calls
// return is dropped.
TEST(EveryResourceTest, OneRequestToItsPath) {
  // Guards seen, which the server's handler appends to while the test body reads it between calls.
  base::Mutex mu;
  // Declared before the server, like the mutex: locals are destroyed in reverse order, so the
  // handler's references to both stay valid until the server is gone.
  std::vector<std::string> seen;
  base::http::testing::TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      // The inner scope releases the lock before the response is sent, so it is not held during
      // network output.
      base::MutexLock l(mu);
      // Noted before the reply goes out, so the entry is already there when the client call
      // returns. The form is method, one space, path, as in "GET /api/v1/nodes", and has to match
      // the expected text character for character.
      seen.push_back(std::string(r.msg.method_string()) + " " + r.path);
    }
    base::http::Response res{bh::status::ok, 11};
    res.set(bh::field::content_type, "application/json");
    // One empty object answers lists and creates alike, since no row looks at the decoded result.
    res.body() = "{}";
    (void)w.Send(std::move(res));
  });
  rest::Config c;
  c.Host = server.Url("");
  c.QPS = -1;
  // One clientset serves the whole table, so every group client talks to the same server and their
  // requests land in the same list.
  auto cs = *Clientset::NewForConfig(c);
  struct Row {
    // Method and path without the host, whose address is known only once the server runs.
    std::string want;
    // A plain function pointer, so the lambdas in the table can't capture anything. The clientset
    // comes in as the argument, and the namespace is written out both in the call and in the
    // expected path.
    void (*call)(const Clientset&);
  };
  // Core resources sit under /api/v1, the other groups under /apis, then group and version. A
  // namespaced resource has its namespace in between: ConfigMaps("ns1") gives
  // /api/v1/namespaces/ns1/configmaps, while Nodes() takes no namespace and gives /api/v1/nodes.
  // The token and access reviews are exercised with Create, hence POST; the other rows use List,
  // hence GET. A resource served in two versions has a row for each, so a mixed-up version shows.
  // Nothing here enumerates the clientset, so a newly added resource is covered only once it gets
  // a row.
  const std::vector<Row> rows = {
      {"GET /api/v1/componentstatuses", [](const Clientset& cs) { (void)cs.CoreV1()->ComponentStatuses().List({}); }},
      {"GET /api/v1/namespaces/ns1/configmaps", [](const Clientset& cs) { (void)cs.CoreV1()->ConfigMaps("ns1").List({}); }},
      {"GET /api/v1/namespaces/ns1/endpoints", [](const Clientset& cs) { (void)cs.CoreV1()->Endpoints("ns1").List({}); }},
      {"GET /api/v1/namespaces/ns1/events", [](const Clientset& cs) { (void)cs.CoreV1()->Events("ns1").List({}); }},
      {"GET /api/v1/namespaces/ns1/limitranges", [](const Clientset& cs) { (void)cs.CoreV1()->LimitRanges("ns1").List({}); }},
      {"GET /api/v1/namespaces", [](const Clientset& cs) { (void)cs.CoreV1()->Namespaces().List({}); }},
      {"GET /api/v1/nodes", [](const Clientset& cs) { (void)cs.CoreV1()->Nodes().List({}); }},
      {"GET /api/v1/namespaces/ns1/persistentvolumeclaims", [](const Clientset& cs) { (void)cs.CoreV1()->PersistentVolumeClaims("ns1").List({}); }},
      {"GET /api/v1/persistentvolumes", [](const Clientset& cs) { (void)cs.CoreV1()->PersistentVolumes().List({}); }},
      {"GET /api/v1/namespaces/ns1/podtemplates", [](const Clientset& cs) { (void)cs.CoreV1()->PodTemplates("ns1").List({}); }},
      {"GET /api/v1/namespaces/ns1/pods", [](const Clientset& cs) { (void)cs.CoreV1()->Pods("ns1").List({}); }},
      {"GET /api/v1/namespaces/ns1/replicationcontrollers", [](const Clientset& cs) { (void)cs.CoreV1()->ReplicationControllers("ns1").List({}); }},
      {"GET /api/v1/namespaces/ns1/resourcequotas", [](const Clientset& cs) { (void)cs.CoreV1()->ResourceQuotas("ns1").List({}); }},
      {"GET /api/v1/namespaces/ns1/secrets", [](const Clientset& cs) { (void)cs.CoreV1()->Secrets("ns1").List({}); }},
      {"GET /api/v1/namespaces/ns1/serviceaccounts", [](const Clientset& cs) { (void)cs.CoreV1()->ServiceAccounts("ns1").List({}); }},
      {"GET /api/v1/namespaces/ns1/services", [](const Clientset& cs) { (void)cs.CoreV1()->Services("ns1").List({}); }},
      {"GET /apis/admissionregistration.cvz.internal/v1alpha1/externaladmissionhookconfigurations", [](const Clientset& cs) { (void)cs.AdmissionregistrationV1alpha1()->ExternalAdmissionHookConfigurations().List({}); }},
      {"GET /apis/admissionregistration.cvz.internal/v1alpha1/initializerconfigurations", [](const Clientset& cs) { (void)cs.AdmissionregistrationV1alpha1()->InitializerConfigurations().List({}); }},
      {"GET /apis/apps/v1beta1/namespaces/ns1/controllerrevisions", [](const Clientset& cs) { (void)cs.AppsV1beta1()->ControllerRevisions("ns1").List({}); }},
      {"GET /apis/apps/v1beta1/namespaces/ns1/deployments", [](const Clientset& cs) { (void)cs.AppsV1beta1()->Deployments("ns1").List({}); }},
      {"GET /apis/apps/v1beta1/namespaces/ns1/statefulsets", [](const Clientset& cs) { (void)cs.AppsV1beta1()->StatefulSets("ns1").List({}); }},
      {"POST /apis/authentication.cvz.internal/v1/tokenreviews", [](const Clientset& cs) { (void)cs.AuthenticationV1()->TokenReviews().Create({}); }},
      {"POST /apis/authentication.cvz.internal/v1beta1/tokenreviews", [](const Clientset& cs) { (void)cs.AuthenticationV1beta1()->TokenReviews().Create({}); }},
      {"POST /apis/authorization.cvz.internal/v1/namespaces/ns1/localsubjectaccessreviews", [](const Clientset& cs) { (void)cs.AuthorizationV1()->LocalSubjectAccessReviews("ns1").Create({}); }},
      {"POST /apis/authorization.cvz.internal/v1/selfsubjectaccessreviews", [](const Clientset& cs) { (void)cs.AuthorizationV1()->SelfSubjectAccessReviews().Create({}); }},
      {"POST /apis/authorization.cvz.internal/v1/subjectaccessreviews", [](const Clientset& cs) { (void)cs.AuthorizationV1()->SubjectAccessReviews().Create({}); }},
      {"POST /apis/authorization.cvz.internal/v1beta1/namespaces/ns1/localsubjectaccessreviews", [](const Clientset& cs) { (void)cs.AuthorizationV1beta1()->LocalSubjectAccessReviews("ns1").Create({}); }},
      {"POST /apis/authorization.cvz.internal/v1beta1/selfsubjectaccessreviews", [](const Clientset& cs) { (void)cs.AuthorizationV1beta1()->SelfSubjectAccessReviews().Create({}); }},
      {"POST /apis/authorization.cvz.internal/v1beta1/subjectaccessreviews", [](const Clientset& cs) { (void)cs.AuthorizationV1beta1()->SubjectAccessReviews().Create({}); }},
      {"GET /apis/autoscaling/v1/namespaces/ns1/horizontalpodautoscalers", [](const Clientset& cs) { (void)cs.AutoscalingV1()->HorizontalPodAutoscalers("ns1").List({}); }},
      {"GET /apis/autoscaling/v2alpha1/namespaces/ns1/horizontalpodautoscalers", [](const Clientset& cs) { (void)cs.AutoscalingV2alpha1()->HorizontalPodAutoscalers("ns1").List({}); }},
      {"GET /apis/batch/v1/namespaces/ns1/jobs", [](const Clientset& cs) { (void)cs.BatchV1()->Jobs("ns1").List({}); }},
      {"GET /apis/batch/v2alpha1/namespaces/ns1/cronjobs", [](const Clientset& cs) { (void)cs.BatchV2alpha1()->CronJobs("ns1").List({}); }},
      {"GET /apis/certificates.cvz.internal/v1beta1/certificatesigningrequests", [](const Clientset& cs) { (void)cs.CertificatesV1beta1()->CertificateSigningRequests().List({}); }},
      {"GET /apis/extensions/v1beta1/namespaces/ns1/daemonsets", [](const Clientset& cs) { (void)cs.ExtensionsV1beta1()->DaemonSets("ns1").List({}); }},
      {"GET /apis/extensions/v1beta1/namespaces/ns1/deployments", [](const Clientset& cs) { (void)cs.ExtensionsV1beta1()->Deployments("ns1").List({}); }},
      {"GET /apis/extensions/v1beta1/namespaces/ns1/ingresses", [](const Clientset& cs) { (void)cs.ExtensionsV1beta1()->Ingresses("ns1").List({}); }},
      {"GET /apis/extensions/v1beta1/podsecuritypolicies", [](const Clientset& cs) { (void)cs.ExtensionsV1beta1()->PodSecurityPolicies().List({}); }},
      {"GET /apis/extensions/v1beta1/namespaces/ns1/replicasets", [](const Clientset& cs) { (void)cs.ExtensionsV1beta1()->ReplicaSets("ns1").List({}); }},
      {"GET /apis/extensions/v1beta1/thirdpartyresources", [](const Clientset& cs) { (void)cs.ExtensionsV1beta1()->ThirdPartyResources().List({}); }},
      {"GET /apis/networking.cvz.internal/v1/namespaces/ns1/networkpolicies", [](const Clientset& cs) { (void)cs.NetworkingV1()->NetworkPolicies("ns1").List({}); }},
      {"GET /apis/policy/v1beta1/namespaces/ns1/poddisruptionbudgets", [](const Clientset& cs) { (void)cs.PolicyV1beta1()->PodDisruptionBudgets("ns1").List({}); }},
      {"GET /apis/rbac.authorization.cvz.internal/v1alpha1/clusterrolebindings", [](const Clientset& cs) { (void)cs.RbacV1alpha1()->ClusterRoleBindings().List({}); }},
      {"GET /apis/rbac.authorization.cvz.internal/v1alpha1/clusterroles", [](const Clientset& cs) { (void)cs.RbacV1alpha1()->ClusterRoles().List({}); }},
      {"GET /apis/rbac.authorization.cvz.internal/v1alpha1/namespaces/ns1/rolebindings", [](const Clientset& cs) { (void)cs.RbacV1alpha1()->RoleBindings("ns1").List({}); }},
      {"GET /apis/rbac.authorization.cvz.internal/v1alpha1/namespaces/ns1/roles", [](const Clientset& cs) { (void)cs.RbacV1alpha1()->Roles("ns1").List({}); }},
      {"GET /apis/rbac.authorization.cvz.internal/v1beta1/clusterrolebindings", [](const Clientset& cs) { (void)cs.RbacV1beta1()->ClusterRoleBindings().List({}); }},
      {"GET /apis/rbac.authorization.cvz.internal/v1beta1/clusterroles", [](const Clientset& cs) { (void)cs.RbacV1beta1()->ClusterRoles().List({}); }},
      {"GET /apis/rbac.authorization.cvz.internal/v1beta1/namespaces/ns1/rolebindings", [](const Clientset& cs) { (void)cs.RbacV1beta1()->RoleBindings("ns1").List({}); }},
      {"GET /apis/rbac.authorization.cvz.internal/v1beta1/namespaces/ns1/roles", [](const Clientset& cs) { (void)cs.RbacV1beta1()->Roles("ns1").List({}); }},
      {"GET /apis/settings.cvz.internal/v1alpha1/namespaces/ns1/podpresets", [](const Clientset& cs) { (void)cs.SettingsV1alpha1()->PodPresets("ns1").List({}); }},
      {"GET /apis/storage.cvz.internal/v1/storageclasses", [](const Clientset& cs) { (void)cs.StorageV1()->StorageClasses().List({}); }},
      {"GET /apis/storage.cvz.internal/v1beta1/storageclasses", [](const Clientset& cs) { (void)cs.StorageV1beta1()->StorageClasses().List({}); }},
  };
  // Rows run one after another, which is what lets the newest entry be taken as the current row's.
  for (const Row& row : rows) {
    row.call(*cs);
    // Taken only after the call has returned. Held across the call, it would block the handler,
    // which needs it before it can reply, and the call would wait for that reply. It is released
    // at the end of each pass, before the next call.
    base::MutexLock l(mu);
    // Stops the test if nothing has arrived, because back() on an empty vector is undefined. It
    // can only trip on the first row. If a later call sends nothing, the newest entry is still the
    // previous row's, and since no two rows expect the same text, the comparison below fails.
    ASSERT_FALSE(seen.empty()) << row.want;
    // A mismatch does not end the loop, so one run reports each wrong path.
    EXPECT_EQ(seen.back(), row.want);
  }
  base::MutexLock l(mu);
  // Catches extra requests that the check of the newest entry lets through: a call that sent two
  // requests, the second one right, would pass its row but leave one entry more than there are
  // rows.
  EXPECT_EQ(seen.size(), rows.size());
}

}  // namespace
}  // namespace unicorv::client::corvane
