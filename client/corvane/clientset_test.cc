#include "client/corvane/clientset.h"

#include <gtest/gtest.h>

#include "base/http/test_util.h"
#include "base/mutex.h"

namespace unicorv::client::corvane {
namespace {

namespace bh = base::http::bh;
using base::http::testing::TestServer;

// Records "METHOD target" of every request; answers {} as JSON.
class Recorder {
 public:
  Recorder()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          {
            base::MutexLock l(mu_);
            seen_.push_back(std::string(r.msg.method_string()) + " " + std::string(r.msg.target()));
          }
          base::http::Response res{bh::status::ok, 11};
          res.set(bh::field::content_type, "application/json");
          res.body() = "{}";
          (void)w.Send(std::move(res));
        }) {}
  rest::Config Config() const {
    rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    return c;
  }
  std::vector<std::string> Take() {
    base::MutexLock l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  TestServer server_;
};

TEST(ClientsetTest, GroupClientsAddressTheirGroupVersions) {
  Recorder r;
  auto cs = *Clientset::NewForConfig(r.Config());
  EXPECT_EQ(cs->Rbac(), cs->RbacV1beta1());
  EXPECT_EQ(cs->Storage(), cs->StorageV1());
  EXPECT_NE(cs->Discovery(), nullptr);

  (void)cs->AppsV1beta1()->Deployments("ns").List({});
  (void)cs->BatchV2alpha1()->CronJobs("ns").Get("c", {});
  (void)cs->RbacV1alpha1()->ClusterRoles().Get("admin", {});
  (void)cs->StorageV1beta1()->StorageClasses().List({});
  (void)cs->AuthenticationV1()->TokenReviews().Create({});
  (void)cs->AuthorizationV1beta1()->LocalSubjectAccessReviews("ns1").Create({});
  pkg::apis::extensions::v1beta1::DeploymentRollback rb;
  rb.Name = "web";
  EXPECT_FALSE(cs->ExtensionsV1beta1()->Deployments("default").Rollback(rb));
  (void)cs->ExtensionsV1beta1()->Scales("default").Get("ReplicationController", "db");
  typed::extensions::v1beta1::ScaleInterface::Scale scale;
  scale.ObjectMeta.Name = "web";
  scale.ObjectMeta.Namespace = "other";
  (void)cs->ExtensionsV1beta1()->Scales("").Update("Deployment", scale);
  (void)cs->ExtensionsV1beta1()->Scales("default").Update("Deployment", scale);  // still to "other"
  EXPECT_EQ(cs->ExtensionsV1beta1()->Scales("default").Get("", "x").second.Text(),
            "a kind is required to address a scale");
  EXPECT_EQ(cs->ExtensionsV1beta1()->Scales("default").Get("Pod", "x").second.Text(),
            "no scale is served for kind \"Pod\"");
  pkg::apis::policy::Eviction ev;
  ev.ObjectMeta.Name = "p";
  ev.ObjectMeta.Namespace = "ns2";
  EXPECT_FALSE(cs->PolicyV1beta1()->Evictions("").Evict(ev));
  EXPECT_FALSE(cs->PolicyV1beta1()->Evictions("ns1").Evict(ev));  // still the eviction's own namespace
  pkg::apis::certificates::v1beta1::CertificateSigningRequest csr;
  csr.ObjectMeta.Name = "csr-1";
  (void)cs->CertificatesV1beta1()->CertificateSigningRequests().UpdateApproval(csr);

  EXPECT_EQ(r.Take(), (std::vector<std::string>{
                          "GET /apis/apps/v1beta1/namespaces/ns/deployments",
                          "GET /apis/batch/v2alpha1/namespaces/ns/cronjobs/c",
                          "GET /apis/rbac.authorization.cvz.internal/v1alpha1/clusterroles/admin",
                          "GET /apis/storage.cvz.internal/v1beta1/storageclasses",
                          "POST /apis/authentication.cvz.internal/v1/tokenreviews",
                          "POST /apis/authorization.cvz.internal/v1beta1/namespaces/ns1/localsubjectaccessreviews",
                          "POST /apis/extensions/v1beta1/namespaces/default/deployments/web/rollback",
                          "GET /apis/extensions/v1beta1/namespaces/default/replicationcontrollers/db/scale",
                          "PUT /apis/extensions/v1beta1/namespaces/other/deployments/web/scale",
                          "PUT /apis/extensions/v1beta1/namespaces/other/deployments/web/scale",
                          "POST /api/v1/namespaces/ns2/pods/p/eviction",
                          "POST /api/v1/namespaces/ns2/pods/p/eviction",
                          "PUT /apis/certificates.cvz.internal/v1beta1/certificatesigningrequests/csr-1/approval",
                      }));

  // An empty namespace in a scale's own metadata refuses before sending.
  scale.ObjectMeta.Namespace.clear();
  auto [none, err] = cs->ExtensionsV1beta1()->Scales("").Update("Deployment", scale);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "an empty namespace may not be set when a resource name is provided");
  EXPECT_TRUE(r.Take().empty());
}

TEST(ClientsetTest, OneLimiterForTheWholeSetAndTheCallersConfigUntouched) {
  Recorder r;
  rest::Config c = r.Config();
  c.QPS = 5;
  c.Burst = 10;
  auto cs = *Clientset::NewForConfig(c);
  EXPECT_EQ(c.RateLimiter, nullptr);
  auto limiter = cs->CoreV1()->RESTClient()->GetRateLimiter();
  ASSERT_NE(limiter, nullptr);
  EXPECT_EQ(cs->AppsV1beta1()->RESTClient()->GetRateLimiter(), limiter);
  EXPECT_EQ(cs->StorageV1()->RESTClient()->GetRateLimiter(), limiter);
}

}  // namespace
}  // namespace unicorv::client::corvane
