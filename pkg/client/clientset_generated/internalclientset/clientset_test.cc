/*
 * Drives the internal clientset against a local HTTP server that records requests, so a typed call
 * can be judged by the method, path and body it sent. The server answers with a pod whatever was
 * asked, so calls for other kinds are made for their request and their results dropped. Other
 * tests send nothing: they look at registered group versions, at the defaults filled into a
 * configuration, at the sharing of rate limiters and at which clients offer a status update. The
 * process-wide registry is made once, so the test that needs a different one runs in a child
 * process.
 */
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "client/util/flowcontrol/throttle.h"
#include "machinery/api/errors/errors.h"
#include "pkg/apis/authentication/types.h"
#include "pkg/apis/authorization/types.h"
#include "pkg/apis/certificates/types.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/policy/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset {
namespace {

namespace bh = base::http::bh;
using base::http::testing::TestServer;

// Answers every request with a v1 pod and keeps what came in.
class PodServer {
 public:
  // The handler captures this, so a PodServer must stay where it was built. It records before it
  // answers, so once a call has returned its request is in the list, and the list follows the
  // order of the calls.
  PodServer()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          {
            base::MutexLock l(mu_);
            // Method, target and body are parted by single spaces. A request without a body
            // therefore ends in a space, and an exact match on that text also shows that no body
            // was sent.
            seen_.push_back(std::string(r.msg.method_string()) + " " + std::string(r.msg.target()) + " " +
                            r.msg.body());
          }
          base::http::Response res{bh::status::ok, 11};
          res.set(bh::field::content_type, "application/json");
          res.body() = R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"web","namespace":"ns"},"spec":{"nodeName":"n1","containers":[{"name":"c","image":"busybox"}]}})";
          (void)w.Send(std::move(res));
        }) {}
  ::unicorv::client::rest::Config Config() const {
    ::unicorv::client::rest::Config c;
    c.Host = server_.Url("");
    // A negative rate leaves the clients without a limiter, so the tests are not slowed; zero
    // would give each group client its default of 5 per second.
    c.QPS = -1;
    return c;
  }
  std::vector<std::string> Take() {
    // Hands over the list and leaves it empty, so a later Take shows only what arrived since the
    // one before.
    base::MutexLock l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  // Declared last so that it is built after the mutex and the list its handler uses, and destroyed
  // before them.
  TestServer server_;
};

TEST(InternalClientsetTest, InternalObjectsTravelInThePreferredExternalVersion) {
  PodServer s;
  auto cs = Clientset::NewForConfig(s.Config());
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  auto [pod, err] = (*cs)->Core()->Pods("ns").Get("web", {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(pod.ObjectMeta.Name, "web");
  // The name n1 occurs only in the server's JSON, so it shows that the answer was decoded into the
  // internal type.
  EXPECT_EQ(pod.Spec.NodeName, "n1");
  ASSERT_EQ(pod.Spec.Containers.size(), 1u);

  ::unicorv::pkg::api::Pod p;
  // The test sets no kind or apiVersion on this pod; the checks on seen[1] show that the body
  // carries both all the same.
  p.ObjectMeta.Name = "web";
  p.Spec.Containers.push_back({});
  p.Spec.Containers[0].Name = "c";
  (void)(*cs)->Core()->Pods("ns").Create(p);
  (void)(*cs)->Extensions()->Deployments("ns").List({});
  (void)(*cs)->Rbac()->ClusterRoles().Get("admin", {});
  ::unicorv::pkg::api::Binding b;
  b.ObjectMeta.Name = "web";
  (void)(*cs)->Core()->Pods("ns").Bind(b);
  ::unicorv::pkg::api::PodLogOptions lo;
  lo.Container = "c";
  (void)(*cs)->Core()->Pods("ns").GetLogs("web", lo).DoRaw();
  auto seen = s.Take();
  // The indexes follow the calls: pod get, pod create, deployment list, cluster role get, bind,
  // log read. The checks of the last two stand first.
  ASSERT_EQ(seen.size(), 6u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // brace shows that a JSON body follows right after the path.
  EXPECT_EQ(seen[4].rfind("POST /api/v1/namespaces/ns/pods/web/binding {", 0), 0u) << seen[4];
  // Of the log options the query carries only container, the one field that was set.
  EXPECT_EQ(seen[5], "GET /api/v1/namespaces/ns/pods/web/log?container=c ");
  EXPECT_EQ(seen[0], "GET /api/v1/namespaces/ns/pods/web ");
  EXPECT_EQ(seen[1].rfind("POST /api/v1/namespaces/ns/pods {", 0), 0u) << seen[1];
  EXPECT_NE(seen[1].find(R"("apiVersion":"v1")"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find(R"("kind":"Pod")"), std::string::npos) << seen[1];
  // Named groups have their paths under /apis with the group's name, the core group under /api
  // without one.
  EXPECT_EQ(seen[2], "GET /apis/extensions/v1beta1/namespaces/ns/deployments ");
  EXPECT_EQ(seen[3], "GET /apis/rbac.authorization.cvz.internal/v1beta1/clusterroles/admin ");
}


// The extensions, policy and certificates operations that are no plain
// verbs, each with the one request it must send.
TEST(InternalClientsetTest, HandWrittenOperationsSendTheirRequests) {
  PodServer s;
  auto cs = Clientset::NewForConfig(s.Config());
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  const auto& ext = (*cs)->Extensions();

  ::unicorv::pkg::apis::extensions::DeploymentRollback rb;
  // The rollback's own name picks the deployment, while the namespace comes from the client.
  rb.Name = "web";
  (void)ext->Deployments("ns").Rollback(rb);
  // The kind turns into a lower-case plural resource: Ingress gives ingresses, NetworkPolicy gives
  // networkpolicies, and Endpoints keeps its form. The path stays in the extensions group for all
  // six, even for StatefulSet, whose own client sits in apps.
  for (const char* kind : {"Deployment", "ReplicationController", "StatefulSet", "Ingress", "NetworkPolicy", "Endpoints"}) {
    (void)ext->Scales("ns").Get(kind, "web");
  }
  ::unicorv::pkg::apis::extensions::Scale scale;
  scale.ObjectMeta.Name = "web";
  scale.ObjectMeta.Namespace = "other";  // the scale's own namespace, not the client's
  scale.Spec.Replicas = 3;
  (void)ext->Scales("ns").Update("ReplicaSet", scale);

  ::unicorv::pkg::apis::policy::Eviction ev;
  // The eviction goes to the pod named by its own metadata, under the core group's path although
  // the policy client sends it. The namespace given to Evictions must not show up.
  ev.ObjectMeta.Name = "web";
  ev.ObjectMeta.Namespace = "ns";
  (void)(*cs)->Policy()->Evictions("ignored").Evict(ev);

  ::unicorv::pkg::apis::certificates::CertificateSigningRequest csr;
  csr.ObjectMeta.Name = "node-csr";
  (void)(*cs)->Certificates()->CertificateSigningRequests().UpdateApproval(csr);

  auto seen = s.Take();
  const std::vector<std::string> want = {
      "POST /apis/extensions/v1beta1/namespaces/ns/deployments/web/rollback",
      "GET /apis/extensions/v1beta1/namespaces/ns/deployments/web/scale",
      "GET /apis/extensions/v1beta1/namespaces/ns/replicationcontrollers/web/scale",
      "GET /apis/extensions/v1beta1/namespaces/ns/statefulsets/web/scale",
      "GET /apis/extensions/v1beta1/namespaces/ns/ingresses/web/scale",
      "GET /apis/extensions/v1beta1/namespaces/ns/networkpolicies/web/scale",
      "GET /apis/extensions/v1beta1/namespaces/ns/endpoints/web/scale",
      "PUT /apis/extensions/v1beta1/namespaces/other/replicasets/web/scale",
      "POST /api/v1/namespaces/ns/pods/web/eviction",
      "PUT /apis/certificates.cvz.internal/v1beta1/certificatesigningrequests/node-csr/approval",
  };
  // Has to stop the test on a mismatch, because the loop and the lookups below index seen up to 9.
  ASSERT_EQ(seen.size(), want.size());
  // The added space closes the target, so a longer path or a query string would not match.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seen[i].rfind(want[i] + " ", 0), 0u) << seen[i];
  EXPECT_NE(seen[0].find(R"("kind":"DeploymentRollback")"), std::string::npos) << seen[0];
  // Index 7 is the scale update: one rollback and six scale reads come before it.
  EXPECT_NE(seen[7].find(R"("replicas":3)"), std::string::npos) << seen[7];
  EXPECT_NE(seen[8].find(R"("kind":"Eviction")"), std::string::npos) << seen[8];
}


// The hand-written requests that name an object refuse, unsent, a namespace
// they would have to leave empty: the scale's or the eviction's own, even
// through a client of a namespace; a missing name; or a kind, without which
// the path loses its resource segment.
TEST(InternalClientsetTest, HandWrittenRequestsRefuseWhatTheirPathCannotHoldUnsent) {
  PodServer s;
  auto cs = Clientset::NewForConfig(s.Config());
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  const auto& ext = (*cs)->Extensions();
  ::unicorv::pkg::apis::extensions::Scale unplaced;
  // Has a name but no namespace. It also serves the update without a kind, where the error about
  // the kind is expected, so the kind must be checked before the namespace.
  unplaced.ObjectMeta.Name = "web";
  ::unicorv::pkg::apis::extensions::DeploymentRollback rb;
  rb.Name = "web";
  ::unicorv::pkg::apis::policy::Eviction unplaced_eviction;
  unplaced_eviction.ObjectMeta.Name = "web";
  ::unicorv::pkg::apis::policy::Eviction unnamed_eviction;
  unnamed_eviction.ObjectMeta.Namespace = "ns";
  struct Case {
    const char* name;
    // Returns just the error, so that calls with different result types fit one table; where a
    // call gives a pair, the row takes its second half.
    std::function<::unicorv::client::rest::Error()> call;
    std::string error;
  };
  const Case cases[] = {
      {"scale update of a record without namespace", [&] { return ext->Scales("ns").Update("Deployment", unplaced).second; },
       "an empty namespace may not be set when a resource name is provided"},
      {"scale read through a client of every namespace", [&] { return ext->Scales("").Get("Deployment", "web").second; },
       "an empty namespace may not be set when a resource name is provided"},
      {"rollback through a client of every namespace", [&] { return ext->Deployments("").Rollback(rb); },
       "an empty namespace may not be set during creation"},
      {"rollback without a name", [&] { return ext->Deployments("ns").Rollback({}); }, "resource name may not be empty"},
      {"scale read without a kind", [&] { return ext->Scales("ns").Get("", "web").second; },
       "a kind is required to address a scale"},
      {"scale update without a kind", [&] { return ext->Scales("ns").Update("", unplaced).second; },
       "a kind is required to address a scale"},
      {"eviction without namespace through a client of a namespace",
       [&] { return (*cs)->Policy()->Evictions("ns").Evict(unplaced_eviction); },
       "an empty namespace may not be set during creation"},
      {"eviction without a name", [&] { return (*cs)->Policy()->Evictions("ns").Evict(unnamed_eviction); },
       "resource name may not be empty"},
      {"approval without a name",
       [&] {
         // The object is checked here because the table compares only errors: a refused approval
         // must come back with an empty request beside it.
         auto [csr, err] = (*cs)->Certificates()->CertificateSigningRequests().UpdateApproval({});
         EXPECT_TRUE(csr.ObjectMeta.Name.empty() && csr.Status.Conditions.empty());
         return err;
       },
       "resource name may not be empty"},
  };
  for (const Case& c : cases) {
    auto err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
  }
  // One check covers every row, as none of the calls above may have reached the server.
  EXPECT_TRUE(s.Take().empty());
}

// With the process's versions limited to the core group's, the other groups
// are not registered and the set is not built: the first group it builds
// names itself. Run in a fresh process: the scheme is made once per process.
TEST(InternalClientsetDeathTest, AllowedVersionsLeaveGroupsOut) {
  // In the threadsafe style the child runs the test binary afresh instead of going on from a fork,
  // so the registry is not yet made when the variable is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation in the child would not count in the parent, so the child folds its checks
  // into one bool and reports it as the exit code, 0 for success. The error names
  // admissionregistration because that is the first row of the group list. The variable allows
  // v1alpha1 for the rbac group, which makes it the preferred version there in place of v1beta1,
  // while apps is not allowed and must be absent.
  EXPECT_EXIT(
      {
        ::setenv("CORV_API_VERSIONS", "v1,rbac.authorization.cvz.internal/v1alpha1", 1);
        ::unicorv::client::rest::Config config;
        config.Host = "https://127.0.0.1:1";
        auto set = Clientset::NewForConfig(config);
        auto core = typed::core::internalversion::CoreClient::NewForConfig(config);
        auto rbac = scheme::Registry().Group("rbac.authorization.cvz.internal");
        bool ok = !set.ok() && set.status().message() == "group admissionregistration.cvz.internal has not been registered" &&
                  core.ok() && rbac.ok() && rbac->GroupVersion.Version == "v1alpha1" &&
                  !scheme::Registry().Group("apps").ok();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A configuration naming a version of a group keeps it for that group's
// client; one naming another group does not reach the others.
TEST(InternalClientsetTest, EveryGroupIsRegisteredAtItsPreferredVersion) {
  // Fifteen groups: one for each of the fourteen group clients, the empty name being the core
  // group, and componentconfig, which is registered but has no client in the set. A group client
  // falls back to these versions, so a change here also changes paths expected in other tests.
  const std::vector<std::pair<std::string, std::string>> groups = {
      {"admissionregistration.cvz.internal", "v1alpha1"}, {"", "v1"}, {"apps", "v1beta1"},
      {"authentication.cvz.internal", "v1"}, {"authorization.cvz.internal", "v1"}, {"autoscaling", "v1"},
      {"batch", "v1"}, {"certificates.cvz.internal", "v1beta1"}, {"extensions", "v1beta1"},
      {"networking.cvz.internal", "v1"}, {"policy", "v1beta1"}, {"rbac.authorization.cvz.internal", "v1beta1"},
      {"settings.cvz.internal", "v1alpha1"}, {"storage.cvz.internal", "v1"}, {"componentconfig", "v1alpha1"}};
  for (const auto& [group, version] : groups) {
    auto meta = scheme::Registry().Group(group);
    // Ends the test before meta is read for a group that is missing.
    ASSERT_TRUE(meta.ok()) << "group " << group << ": " << meta.status().message();
    EXPECT_EQ(meta->GroupVersion.Version, version) << group;
  }
}

// One bucket for the whole set when the configuration brings one or asks for
// a positive rate; else each group client its own default one.
TEST(InternalClientsetTest, RateLimiterSharedByEveryClient) {
  namespace flowcontrol = ::unicorv::client::util::flowcontrol;
  PodServer s;
  // Collects the limiters in the order of the group list with discovery at the end, so got[0]
  // belongs to the admissionregistration client and got.back() to the discovery client.
  auto limiters = [](const Clientset& cs) {
    std::vector<std::shared_ptr<flowcontrol::RateLimiter>> out;
// Expanding the group list means that a client added there is covered here without a change.
#define UNICORV_LIMITER(Name, ns, Type) out.push_back(cs.Name()->RESTClient()->GetRateLimiter());
    UNICORV_INTERNAL_GROUPS(UNICORV_LIMITER)
#undef UNICORV_LIMITER
    out.push_back(cs.Discovery()->RESTClient()->GetRateLimiter());
    return out;
  };
  // Its rate of 7 differs from the 20 in its row, so the QPS check tells which of the two won.
  auto brought = flowcontrol::NewTokenBucketRateLimiter(7, 3);
  ASSERT_TRUE(brought.ok()) << brought.status().message();
  // kShared expects one limiter in all fifteen clients, kPerGroup separate ones for the group
  // clients and none for discovery, kNone no limiter anywhere.
  enum class Want { kShared, kPerGroup, kNone };
  struct Case {
    const char* name;
    float qps;
    int burst;
    std::shared_ptr<flowcontrol::RateLimiter> limiter;
    Want want;
    // Not read for kNone, where there is no limiter to ask.
    float want_qps;
  };
  // Without a brought limiter the sign of the rate decides. At 20 the set makes one bucket of 20;
  // at 0 it makes none, and the group clients fall back to buckets of 5 of their own; at -1 there
  // is no limiting at all.
  const Case cases[] = {
      {"a brought limiter, whatever the rate", 20, 30, *brought, Want::kShared, 7},
      {"a positive rate", 20, 30, nullptr, Want::kShared, 20},
      {"no rate", 0, 0, nullptr, Want::kPerGroup, 5},
      {"a negative rate", -1, 0, nullptr, Want::kNone, 0},
  };
  for (const Case& c : cases) {
    auto config = s.Config();
    config.QPS = c.qps;
    config.Burst = c.burst;
    config.RateLimiter = c.limiter;
    auto cs = Clientset::NewForConfig(config);
    ASSERT_TRUE(cs.ok()) << c.name << ": " << cs.status().message();
    // In the row with rate 20 the field must still be null, which shows that the new bucket was
    // stored in the set's copy.
    EXPECT_EQ(config.RateLimiter, c.limiter) << c.name << ": the caller's configuration is left alone";
    auto got = limiters(**cs);
    switch (c.want) {
      case Want::kShared:
        ASSERT_NE(got[0], nullptr) << c.name;
        // Only a brought limiter can be compared by identity; one made by the set can be told only
        // by its rate.
        if (c.limiter) {
          EXPECT_EQ(got[0], c.limiter) << c.name;
        }
        EXPECT_EQ(got[0]->QPS(), c.want_qps) << c.name;
        for (const auto& l : got) EXPECT_EQ(l, got[0]) << c.name << ": one bucket for every client";
        break;
      case Want::kPerGroup:
        EXPECT_EQ(got.back(), nullptr) << c.name << ": discovery is not throttled";
        ASSERT_NE(got[0], nullptr) << c.name;
        EXPECT_EQ(got[0]->QPS(), c.want_qps) << c.name;
        EXPECT_NE(got[0], got[1]) << c.name << ": each group its own bucket";
        break;
      case Want::kNone:
        for (const auto& l : got) EXPECT_EQ(l, nullptr) << c.name;
        break;
    }
  }
}

// Builds group clients directly from a configuration that already names a version. The rbac client
// keeps v1alpha1 of its own group. Given v1 of the core group, it goes back to its preferred
// v1beta1, while the core client built from the same configuration uses v1. The three recorded
// paths show this in the order of the calls.
TEST(InternalClientsetTest, AVersionOfTheSameGroupIsKept) {
  PodServer s;
  auto config = s.Config();
  config.GroupVersion = machinery::runtime::GroupVersion{"rbac.authorization.cvz.internal", "v1alpha1"};
  auto rbac = typed::rbac::internalversion::RbacClient::NewForConfig(config);
  ASSERT_TRUE(rbac.ok()) << rbac.status().message();
  (void)(*rbac)->ClusterRoles().Get("admin", {});
  config.GroupVersion = machinery::runtime::GroupVersion{"", "v1"};
  rbac = typed::rbac::internalversion::RbacClient::NewForConfig(config);
  ASSERT_TRUE(rbac.ok()) << rbac.status().message();
  (void)(*rbac)->ClusterRoles().Get("admin", {});
  auto core = typed::core::internalversion::CoreClient::NewForConfig(config);
  ASSERT_TRUE(core.ok()) << core.status().message();
  (void)(*core)->Pods("ns").List({});
  // Each group client defaults a copy: the caller's configuration is as it was.
  EXPECT_TRUE(config.APIPath.empty());
  EXPECT_TRUE(config.UserAgent.empty());
  EXPECT_EQ(config.NegotiatedSerializer, nullptr);
  EXPECT_EQ(config.QPS, -1);
  EXPECT_EQ(config.Burst, 0);
  ASSERT_TRUE(config.GroupVersion.has_value());
  EXPECT_EQ(config.GroupVersion->Group, "");
  EXPECT_EQ(config.GroupVersion->Version, "v1");
  EXPECT_EQ(s.Take(), (std::vector<std::string>{"GET /apis/rbac.authorization.cvz.internal/v1alpha1/clusterroles/admin ",
                                                 "GET /apis/rbac.authorization.cvz.internal/v1beta1/clusterroles/admin ",
                                                 "GET /api/v1/namespaces/ns/pods "}));
}

// A status update only where the kind has a status: the server serves no
// status subresource for the others, so the operation could only fail.
template <typename C>
constexpr bool kHasUpdateStatus = requires(const C& c, const typename C::ObjectType& o) { c.UpdateStatus(o); };

// The trait turns a missing UpdateStatus into false instead of a compile error. It is false as
// well for a client without an ObjectType alias, so the rows that expect true also show that the
// alias is still there.
TEST(InternalClientsetTest, StatusUpdatesOnlyForKindsWithAStatus) {
  namespace ext = typed::extensions::internalversion;
  namespace apps = typed::apps::internalversion;
  namespace net = typed::networking::internalversion;
  namespace batch = typed::batch::internalversion;
  namespace rbac = typed::rbac::internalversion;
  namespace admission = typed::admissionregistration::internalversion;
  struct Case {
    const char* client;
    // Fixed at compile time; comparing it at run time lets a mismatch name its client instead of
    // stopping the build.
    bool got;
    bool want;
  };
  // Network policies appear twice, because the extensions and the networking group each have a
  // client for them, and neither offers a status update.
  const Case cases[] = {
      {"extensions daemonsets", kHasUpdateStatus<ext::DaemonSetInterface>, true},
      {"extensions deployments", kHasUpdateStatus<ext::DeploymentInterface>, true},
      {"extensions ingresses", kHasUpdateStatus<ext::IngressInterface>, true},
      {"extensions networkpolicies", kHasUpdateStatus<ext::NetworkPolicyInterface>, false},
      {"extensions podsecuritypolicies", kHasUpdateStatus<ext::PodSecurityPolicyInterface>, false},
      {"extensions replicasets", kHasUpdateStatus<ext::ReplicaSetInterface>, true},
      {"extensions thirdpartyresources", kHasUpdateStatus<ext::ThirdPartyResourceInterface>, false},
      {"apps controllerrevisions", kHasUpdateStatus<apps::ControllerRevisionInterface>, false},
      {"apps statefulsets", kHasUpdateStatus<apps::StatefulSetInterface>, true},
      {"networking networkpolicies", kHasUpdateStatus<net::NetworkPolicyInterface>, false},
      {"batch jobs", kHasUpdateStatus<batch::JobInterface>, true},
      {"rbac clusterroles", kHasUpdateStatus<rbac::ClusterRoleInterface>, false},
      {"rbac clusterrolebindings", kHasUpdateStatus<rbac::ClusterRoleBindingInterface>, false},
      {"rbac roles", kHasUpdateStatus<rbac::RoleInterface>, false},
      {"rbac rolebindings", kHasUpdateStatus<rbac::RoleBindingInterface>, false},
      {"admission hook configurations", kHasUpdateStatus<admission::ExternalAdmissionHookConfigurationInterface>, false},
      {"initializer configurations", kHasUpdateStatus<admission::InitializerConfigurationInterface>, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.client;
}

// The review clients only post: each to its group's preferred version, the
// local review alone under its namespace, whatever the review's own
// metadata says.
TEST(InternalClientsetTest, ReviewsArePostedUnderTheirOwnPaths) {
  PodServer s;
  auto cs = Clientset::NewForConfig(s.Config());
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  ::unicorv::pkg::apis::authentication::TokenReview token;
  token.Spec.Token = "abc";
  ::unicorv::pkg::apis::authorization::SubjectAccessReview sar;
  // This namespace must not show up, since the path of a subject access review has no namespace
  // segment.
  sar.ObjectMeta.Namespace = "elsewhere";
  ::unicorv::pkg::apis::authorization::LocalSubjectAccessReview local;
  // Here the path does have a namespace, and the client's ns must win over this one.
  local.ObjectMeta.Namespace = "elsewhere";
  (void)(*cs)->Authentication()->TokenReviews().Create(token);
  (void)(*cs)->Authorization()->SubjectAccessReviews().Create(sar);
  (void)(*cs)->Authorization()->SelfSubjectAccessReviews().Create({});
  (void)(*cs)->Authorization()->LocalSubjectAccessReviews("ns").Create(local);
  const std::vector<std::string> want = {
      "POST /apis/authentication.cvz.internal/v1/tokenreviews {",
      "POST /apis/authorization.cvz.internal/v1/subjectaccessreviews {",
      "POST /apis/authorization.cvz.internal/v1/selfsubjectaccessreviews {",
      "POST /apis/authorization.cvz.internal/v1/namespaces/ns/localsubjectaccessreviews {",
  };
  auto seen = s.Take();
  ASSERT_EQ(seen.size(), want.size());
  // Each wanted text ends with the opening brace, so it fixes the whole path and shows that a JSON
  // body follows.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seen[i].rfind(want[i], 0), 0u) << seen[i];
  EXPECT_NE(seen[0].find(R"("token":"abc")"), std::string::npos) << seen[0];

  // A local review for every namespace cannot be placed: refused unsent,
  // beside a new, empty review.
  auto [none, err] = (*cs)->Authorization()->LocalSubjectAccessReviews("").Create(local);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "an empty namespace may not be set during creation");
  // The review passed in holds elsewhere, so an empty namespace shows that it was not copied into
  // the result.
  EXPECT_TRUE(none.ObjectMeta.Namespace.empty());
  // The earlier Take emptied the list, so a request seen here could come only from the refused
  // call.
  EXPECT_TRUE(s.Take().empty());
}

// The role and admission configuration clients: the cluster-scoped ones
// with no namespace segment, the namespaced ones under theirs, list options
// as the query.
TEST(InternalClientsetTest, RoleAndAdmissionClientsAddressTheirPaths) {
  PodServer s;
  auto cs = Clientset::NewForConfig(s.Config());
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  const auto& rbac = (*cs)->Rbac();
  const auto& admission = (*cs)->Admissionregistration();
  ::unicorv::machinery::apis::meta::v1::ListOptions web;
  // The equals sign inside the value must reach the server escaped, as app%3Dweb.
  web.LabelSelector = "app=web";
  (void)rbac->Roles("ns").List(web);
  (void)rbac->RoleBindings("ns").Get("read", {});
  (void)rbac->ClusterRoleBindings().List({});
  (void)rbac->ClusterRoles().Delete("admin", nullptr);
  (void)admission->ExternalAdmissionHookConfigurations().Get("hooks", {});
  (void)admission->InitializerConfigurations().List({});
  const std::vector<std::string> want = {
      "GET /apis/rbac.authorization.cvz.internal/v1beta1/namespaces/ns/roles?labelSelector=app%3Dweb ",
      "GET /apis/rbac.authorization.cvz.internal/v1beta1/namespaces/ns/rolebindings/read ",
      "GET /apis/rbac.authorization.cvz.internal/v1beta1/clusterrolebindings ",
      "DELETE /apis/rbac.authorization.cvz.internal/v1beta1/clusterroles/admin ",
      "GET /apis/admissionregistration.cvz.internal/v1alpha1/externaladmissionhookconfigurations/hooks ",
      "GET /apis/admissionregistration.cvz.internal/v1alpha1/initializerconfigurations ",
  };
  // The lists are compared in full, trailing spaces included, so the delete with null options must
  // have sent no body.
  EXPECT_EQ(s.Take(), want);
}

// A review the server refuses: its error status comes back beside a new,
// unfilled review, and the caller's review is left as it was.
TEST(InternalClientsetTest, ARefusedReviewGivesTheStatusAndAnEmptyReview) {
  // Gives the same 403 to every request, so the token review and the local review both meet it.
  TestServer server([](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    base::http::Response res{bh::status::forbidden, 11};
    res.set(bh::field::content_type, "application/json");
    // The reason and the message are carried by a Status object, and the error's text must be that
    // message alone.
    res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"no reviews for you",)"
                 R"("reason":"Forbidden","code":403})";
    (void)w.Send(std::move(res));
  });
  ::unicorv::client::rest::Config c;
  c.Host = server.Url("");
  c.QPS = -1;
  auto cs = Clientset::NewForConfig(c);
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  ::unicorv::pkg::apis::authentication::TokenReview asked;
  asked.Spec.Token = "abc";
  auto [token, terr] = (*cs)->Authentication()->TokenReviews().Create(asked);
  ASSERT_TRUE(terr);
  EXPECT_TRUE(::unicorv::machinery::api::errors::IsForbidden(terr)) << terr.Text();
  EXPECT_EQ(terr.Text(), "no reviews for you");
  // The request carried abc, so an empty token shows that the result is not a copy of what was
  // asked.
  EXPECT_TRUE(token.Spec.Token.empty() && !token.Status.Authenticated);
  EXPECT_EQ(asked.Spec.Token, "abc");
  auto [local, lerr] = (*cs)->Authorization()->LocalSubjectAccessReviews("ns").Create({});
  EXPECT_TRUE(::unicorv::machinery::api::errors::IsForbidden(lerr)) << lerr.Text();
  // A caller that reads the result in spite of the error finds access not allowed.
  EXPECT_FALSE(local.Status.Allowed);
}

// A group client's defaults: the group looked up first (an unknown one
// leaves the configuration untouched), then the path, user agent, group
// version (kept when it names this group), codecs and the zero-rate
// defaults.
TEST(InternalClientsetTest, GroupConfigDefaults) {
  namespace rest = ::unicorv::client::rest;
  using machinery::runtime::GroupVersion;
  struct Case {
    const char* name;
    std::string group;
    std::optional<GroupVersion> gv;
    std::string user_agent;
    float qps;
    int burst;
    // Empty where the call must succeed; it also selects which group of checks runs below.
    std::string want_error;
    std::string want_path;
    // Not read in the row that fails, where the configuration must still have no group version.
    GroupVersion want_gv;
    std::string want_user_agent;
    float want_qps;
    int want_burst;
  };
  const std::string agent = rest::DefaultCorvaneUserAgent();
  // Rate and burst are defaulted separately, and only zero counts as unset: 0 and 0 become 5 and
  // 10, 2 and 0 become 2 and 10, and -1 and 3 stay. The last row leaves the agent, rate and burst
  // unset, so a default written before the failed lookup would show.
  const Case cases[] = {
      {"another group's version is replaced", "apps", GroupVersion("", "v1"), "", 0, 0, "", "/apis",
       GroupVersion("apps", "v1beta1"), agent, 5, 10},
      {"this group's version, agent and rate are kept", "apps", GroupVersion("apps", "v1alpha1"), "mine", -1, 3, "",
       "/apis", GroupVersion("apps", "v1alpha1"), "mine", -1, 3},
      {"the core group under /api", "", std::nullopt, "", 2, 0, "", "/api", GroupVersion("", "v1"), agent, 2, 10},
      {"an unknown group changes nothing", "nope", std::nullopt, "", 0, 0, "group nope has not been registered",
       "/custom", GroupVersion(), "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest::Config config;
    // Matches neither /api nor /apis, so a successful call must be seen to replace it and a failed
    // lookup to leave it.
    config.APIPath = "/custom";
    if (c.gv) config.GroupVersion = *c.gv;
    config.UserAgent = c.user_agent;
    config.QPS = c.qps;
    config.Burst = c.burst;
    // Changes the configuration it is given, so the checks below read config itself; the group
    // clients hand it a copy to spare their caller's.
    base::Status s = scheme::SetConfigDefaults(&config, c.group);
    EXPECT_EQ(std::string(s.message()), c.want_error);
    EXPECT_EQ(config.APIPath, c.want_path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(config.GroupVersion.has_value());
      EXPECT_EQ(config.GroupVersion->Group, c.want_gv.Group);
      EXPECT_EQ(config.GroupVersion->Version, c.want_gv.Version);
      EXPECT_NE(config.NegotiatedSerializer, nullptr);
    } else {
      // The failed lookup must come before any write, so both fields are still unset.
      EXPECT_FALSE(config.GroupVersion.has_value());
      EXPECT_EQ(config.NegotiatedSerializer, nullptr);
    }
    EXPECT_EQ(config.UserAgent, c.want_user_agent);
    EXPECT_EQ(config.QPS, c.want_qps);
    EXPECT_EQ(config.Burst, c.want_burst);
  }
}

// The installers in their two steps: the extra one brings the component
// configuration group alone; the whole one every group of the set, extra
// included.
TEST(InternalClientsetTest, InstallAndExtraInstall) {
  // The fourteen groups that have a client in the set. componentconfig is kept out of the list
  // because both installers must bring it, while these must come from Install alone.
  const std::vector<std::string> groups = {"admissionregistration.cvz.internal", "", "apps",
                                           "authentication.cvz.internal", "authorization.cvz.internal", "autoscaling",
                                           "batch", "certificates.cvz.internal", "extensions",
                                           "networking.cvz.internal", "policy", "rbac.authorization.cvz.internal",
                                           "settings.cvz.internal", "storage.cvz.internal"};
  {
    // The installers write into the objects they are given, so a fresh registry, manager and
    // scheme show what this one call registers, apart from the process-wide registry the other
    // tests use. The inner scope ends them before the second set is made.
    machinery::machinery::announced::APIGroupFactoryRegistry registry;
    auto manager = machinery::machinery::registered::APIRegistrationManager::NewOrDie("");
    machinery::runtime::Scheme s;
    scheme::ExtraInstall(&registry, manager.get(), &s);
    EXPECT_TRUE(manager->Group("componentconfig").ok());
    for (const auto& g : groups) EXPECT_FALSE(manager->Group(g).ok()) << g;
  }
  machinery::machinery::announced::APIGroupFactoryRegistry registry;
  auto manager = machinery::machinery::registered::APIRegistrationManager::NewOrDie("");
  machinery::runtime::Scheme s;
  // A single call has to be enough: componentconfig must be present without a separate
  // ExtraInstall.
  scheme::Install(&registry, manager.get(), &s);
  EXPECT_TRUE(manager->Group("componentconfig").ok());
  for (const auto& g : groups) EXPECT_TRUE(manager->Group(g).ok()) << g;
}

}  // namespace
}  // namespace unicorv::pkg::client::clientset_generated::internalclientset
