/*
 * Drives clientsets against a local HTTP server and checks what reaches it (method and path,
 * headers, bodies), which errors come back without a request, and which rate limiter each client
 * holds. Recorder is the shared fixture: a test makes its calls one after another and then reads
 * the record back, headers and bodies before Take, because Take clears all three. Tests that need
 * another answer start a TestServer of their own. The static_asserts settle at compile time which
 * typed clients have UpdateStatus, and one test asks the client scheme directly, with no server.
 */
#include "client/corvane/clientset.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "client/corvane/scheme/scheme.h"
#include "client/util/flowcontrol/throttle.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::client::corvane {
namespace {

namespace bh = base::http::bh;
using base::http::testing::TestServer;

// Records "METHOD target" of every request; answers {} as JSON.
class Recorder {
 public:
  // The answer is the same Pod whatever was asked, so tests interested only in the request drop
  // the call's result with a void cast.
  Recorder()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          {
            // The handler does not run on the test's own call path, so the record is locked. The
            // three vectors grow together under one lock, which keeps index i the same request in
            // each; the block closes before Send, so the lock is not held while the answer goes
            // out.
            base::MutexLock l(mu_);
            seen_.push_back(std::string(r.msg.method_string()) + " " + std::string(r.msg.target()));
            headers_.push_back({std::string(r.msg[bh::field::user_agent]), std::string(r.msg[bh::field::accept])});
            bodies_.push_back(r.msg.body());
          }
          base::http::Response res{bh::status::ok, 11};
          res.set(bh::field::content_type, "application/json");
          res.body() = R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"web","namespace":"ns"}})";
          (void)w.Send(std::move(res));
        }) {}
  rest::Config Config() const {
    rest::Config c;
    c.Host = server_.Url("");
    // A negative QPS gives the clients no limiter, so the calls in a test are not slowed down.
    // Tests about throttling overwrite it.
    c.QPS = -1;
    return c;
  }
  // Returns the request lines since the last call and leaves the record empty, so a later Take
  // that comes back empty proves that nothing was sent in between.
  std::vector<std::string> Take() {
    base::MutexLock l(mu_);
    headers_.clear();
    bodies_.clear();
    return std::exchange(seen_, {});
  }
  // (user agent, accept) of every request since the last Take.
  std::vector<std::pair<std::string, std::string>> Headers() {
    // Returns a copy made under the lock, so the caller can go on reading it after the record is
    // cleared or grows.
    base::MutexLock l(mu_);
    return headers_;
  }
  // The body of every request since the last Take.
  std::vector<std::string> Bodies() {
    base::MutexLock l(mu_);
    return bodies_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> headers_ GUARDED_BY(mu_);
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
  // Declared last so that it is built after the mutex and vectors its handler writes to, and
  // destroyed before them.
  TestServer server_;
};

// The calls run in sequence and their paths are compared as one ordered list, so a call added here
// needs its line at the same place in that list.
TEST(ClientsetTest, GroupClientsAddressTheirGroupVersions) {
  Recorder r;
  auto cs = *Clientset::NewForConfig(r.Config());
  // These compare pointers: the accessor without a version hands out the very client that the
  // versioned one does.
  EXPECT_EQ(cs->Rbac(), cs->RbacV1beta1());
  EXPECT_EQ(cs->Storage(), cs->StorageV1());
  EXPECT_NE(cs->Discovery(), nullptr);

  (void)cs->AppsV1beta1()->Deployments("ns").List({});
  (void)cs->BatchV2alpha1()->CronJobs("ns").Get("c", {});
  (void)cs->RbacV1alpha1()->ClusterRoles().Get("admin", {});
  (void)cs->StorageV1beta1()->StorageClasses().List({});
  (void)cs->Endpoints("corv-system").Get("lock", {});
  (void)cs->ConfigMaps("corv-system").Get("lock", {});
  (void)cs->AuthenticationV1()->TokenReviews().Create({});
  (void)cs->AuthorizationV1beta1()->LocalSubjectAccessReviews("ns1").Create({});
  // A rollback takes its deployment's name from the record and its namespace from the client,
  // which gives default/deployments/web/rollback in the list below.
  pkg::apis::extensions::v1beta1::DeploymentRollback rb;
  rb.Name = "web";
  EXPECT_FALSE(cs->ExtensionsV1beta1()->Deployments("default").Rollback(rb));
  (void)cs->ExtensionsV1beta1()->Scales("default").Get("ReplicationController", "db");
  typed::extensions::v1beta1::ScaleInterface::Scale scale;
  scale.ObjectMeta.Name = "web";
  // The scale's own namespace decides the path. The client's namespace is empty in the first
  // update and "default" in the second, yet both PUT to namespaces/other.
  scale.ObjectMeta.Namespace = "other";
  (void)cs->ExtensionsV1beta1()->Scales("").Update("Deployment", scale);
  (void)cs->ExtensionsV1beta1()->Scales("default").Update("Deployment", scale);  // still to "other"
  // With no kind there is no resource to put in the path, so the call fails locally and leaves no
  // line in the list below.
  EXPECT_EQ(cs->ExtensionsV1beta1()->Scales("default").Get("", "x").second.Text(),
            "a kind is required to address a scale");
  // An eviction is posted to the pod it names, under the core group's /api/v1 and not under
  // /apis/policy, and in the namespace of its own metadata: ns2, although the clients were made
  // for "" and "ns1".
  pkg::apis::policy::Eviction ev;
  ev.ObjectMeta.Name = "p";
  ev.ObjectMeta.Namespace = "ns2";
  EXPECT_FALSE(cs->PolicyV1beta1()->Evictions("").Evict(ev));
  EXPECT_FALSE(cs->PolicyV1beta1()->Evictions("ns1").Evict(ev));  // still the eviction's own namespace
  pkg::apis::certificates::v1beta1::CertificateSigningRequest csr;
  csr.ObjectMeta.Name = "csr-1";
  (void)cs->CertificatesV1beta1()->CertificateSigningRequests().UpdateApproval(csr);

  // Take also empties the record here, which is what lets the later checks for an empty record
  // speak only of the refused calls.
  EXPECT_EQ(r.Take(), (std::vector<std::string>{
                          "GET /apis/apps/v1beta1/namespaces/ns/deployments",
                          "GET /apis/batch/v2alpha1/namespaces/ns/cronjobs/c",
                          "GET /apis/rbac.authorization.cvz.internal/v1alpha1/clusterroles/admin",
                          "GET /apis/storage.cvz.internal/v1beta1/storageclasses",
                          "GET /api/v1/namespaces/corv-system/endpoints/lock",
                          "GET /api/v1/namespaces/corv-system/configmaps/lock",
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

  // A rollback names its deployment and a namespace, and a local review a
  // namespace; each refusal comes back unsent.
  const std::pair<typed::Error, const char*> refused[] = {
      {cs->ExtensionsV1beta1()->Deployments("default").Rollback({}), "resource name may not be empty"},
      {cs->ExtensionsV1beta1()->Deployments("").Rollback(rb), "an empty namespace may not be set during creation"},
      {cs->AuthorizationV1()->LocalSubjectAccessReviews("").Create({}).second,
       "an empty namespace may not be set during creation"},
  };
  // The three calls already ran while the array was being initialised. The loop only reads their
  // errors, and the Take after it covers all of them.
  for (const auto& [e, text] : refused) {
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e.Text(), text);
  }
  EXPECT_TRUE(r.Take().empty());
}

// A scale is addressed by the resource its kind's spelling gives; the
// server, not the client, says which kinds have one.
TEST(ClientsetTest, ScalesAddressTheResourceGuessedFromTheKind) {
  Recorder r;
  auto cs = *Clientset::NewForConfig(r.Config());
  // The rows cover the different spellings: a plain kind is lowercased and gains an s, Ingress
  // gains es, NetworkPolicy turns its y into ies, and Endpoints, already plural, stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"Deployment", "deployments"},
      {"ReplicaSet", "replicasets"},
      {"ReplicationController", "replicationcontrollers"},
      {"Ingress", "ingresses"},
      {"NetworkPolicy", "networkpolicies"},
      {"Endpoints", "endpoints"},
      {"Pod", "pods"},
  };
  std::vector<std::string> want;
  for (const auto& [kind, resource] : cases) {
    (void)cs->ExtensionsV1beta1()->Scales("default").Get(kind, "x");
    // The expected lines are built in the order of the calls, so one comparison after the loop
    // checks the paths, their number and their order.
    want.push_back(fmt::format("GET /apis/extensions/v1beta1/namespaces/default/{}/x/scale", resource));
  }
  EXPECT_EQ(r.Take(), want);
}

// Both versions hold the list in a field named Groups, but v1beta1 writes it to JSON as "group"
// and v1 as "groups". A body encoded with the wrong version's name would still be valid JSON, so
// the test reads the raw text.
TEST(ClientsetTest, AccessReviewsNameTheGroupListAsTheirVersionDoes) {
  Recorder r;
  auto cs = *Clientset::NewForConfig(r.Config());
  pkg::apis::authorization::SubjectAccessReview beta;
  beta.Spec.Groups = {"g1"};
  (void)cs->AuthorizationV1beta1()->SubjectAccessReviews().Create(beta);
  pkg::apis::authorization::v1::SubjectAccessReview v1;
  v1.Spec.Groups = {"g1"};
  (void)cs->AuthorizationV1()->SubjectAccessReviews().Create(v1);
  pkg::apis::authorization::v1::LocalSubjectAccessReview local;
  local.ObjectMeta.Namespace = "ns1";
  local.Spec.Groups = {"g1"};
  (void)cs->AuthorizationV1()->LocalSubjectAccessReviews("ns1").Create(local);

  auto bodies = r.Bodies();
  // One body per call in call order: index 0 is the v1beta1 review, 1 and 2 are the v1 review and
  // its local form. The ASSERT stops the test before an index could run past the end.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[0].find(R"("apiVersion":"authorization.cvz.internal/v1beta1")"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find(R"("group":["g1"])"), std::string::npos) << bodies[0];
  for (const std::string& b : {bodies[1], bodies[2]}) {
    EXPECT_NE(b.find(R"("apiVersion":"authorization.cvz.internal/v1")"), std::string::npos) << b;
    EXPECT_NE(b.find(R"("groups":["g1"])"), std::string::npos) << b;
    // The closing quote and colon are part of the searched text, so "groups": does not match and
    // the check fails only on a field spelled exactly "group".
    EXPECT_EQ(b.find(R"("group":)"), std::string::npos) << b;
  }
}

// Without a limiter in the configuration and with a QPS of 5, NewForConfig makes one and stores it
// in its own copy, which is why the caller's field is still null afterwards.
TEST(ClientsetTest, OneLimiterForTheWholeSetAndTheCallersConfigUntouched) {
  Recorder r;
  rest::Config c = r.Config();
  c.QPS = 5;
  c.Burst = 10;
  auto cs = *Clientset::NewForConfig(c);
  EXPECT_EQ(c.RateLimiter, nullptr);
  auto limiter = cs->CoreV1()->RESTClient()->GetRateLimiter();
  ASSERT_NE(limiter, nullptr);
  // The pointers are compared and not the rates: two separate limiters of 5 per second would look
  // alike by rate but let the set send 10.
  EXPECT_EQ(cs->AppsV1beta1()->RESTClient()->GetRateLimiter(), limiter);
  EXPECT_EQ(cs->StorageV1()->RESTClient()->GetRateLimiter(), limiter);
}

// Which limiter each client of a set holds, for each way a configuration
// can ask for throttling.
TEST(ClientsetTest, LimitersFollowTheConfiguration) {
  Recorder r;
  auto own = *util::flowcontrol::NewTokenBucketRateLimiter(1, 1);
  // `shared` means that the core, apps and discovery clients hold one and the same limiter. The
  // other two flags say only whether a limiter is there at all, for the group clients and for
  // discovery.
  struct Case {
    std::string name;
    float qps;
    std::shared_ptr<util::flowcontrol::RateLimiter> limiter;
    bool shared, groups_throttled, discovery_throttled;
  };
  std::vector<Case> cases = {
      {"qps above 0: one limiter for all", 10, nullptr, true, true, true},
      {"qps 0: each group client its own, discovery unthrottled", 0, nullptr, false, true, false},
      {"negative qps: none anywhere", -1, nullptr, false, false, false},
      {"a limiter given: used by all, whatever the qps", 0, own, true, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rest::Config c = r.Config();
    c.QPS = k.qps;
    // A burst is set only where NewForConfig itself has to make a bucket, since that needs a burst
    // of at least 1. In the other rows the QPS is not above 0, so that step is skipped and 0 is
    // accepted.
    c.Burst = k.qps > 0 ? 20 : 0;
    c.RateLimiter = k.limiter;
    auto made = Clientset::NewForConfig(c);
    ASSERT_TRUE(made.ok()) << made.status().message();
    auto cs = *made;
    EXPECT_EQ(c.RateLimiter, k.limiter);  // the caller's configuration is never written
    // Two group clients and discovery stand for the whole set: two are needed to tell a shared
    // limiter from one for each client.
    auto core = cs->CoreV1()->RESTClient()->GetRateLimiter();
    auto apps = cs->AppsV1beta1()->RESTClient()->GetRateLimiter();
    auto disc = cs->Discovery()->RESTClient()->GetRateLimiter();
    EXPECT_EQ(core != nullptr, k.groups_throttled);
    EXPECT_EQ(apps != nullptr, k.groups_throttled);
    EXPECT_EQ(disc != nullptr, k.discovery_throttled);
    if (k.shared) {
      EXPECT_EQ(core, apps);
      EXPECT_EQ(core, disc);
      if (k.limiter) EXPECT_EQ(core, k.limiter);
      // Among the shared rows only the first has no limiter of the caller's, so the rate of 10 is
      // the one from its configuration.
      if (!k.limiter) EXPECT_EQ(core->QPS(), 10);
    } else if (k.groups_throttled) {
      // With a QPS of 0 no shared limiter is made, and each group client falls back to a limiter
      // of its own at the default rate of 5. Different pointers show that they do not draw from
      // one bucket.
      EXPECT_NE(core, apps);
      EXPECT_EQ(core->QPS(), 5);
    }
  }
}

// A rate with no room for a single request would block every call for
// good: the set is refused with the limiter's reason, and nothing is built.
TEST(ClientsetTest, ARateWithoutBurstBuildsNothing) {
  Recorder r;
  rest::Config c = r.Config();
  // A QPS above 0 with no limiter takes the branch of NewForConfig that makes a bucket. A burst of
  // 0 is refused there, before the first group client is built.
  c.QPS = 5;
  c.Burst = 0;
  auto cs = Clientset::NewForConfig(c);
  ASSERT_FALSE(cs.ok());
  EXPECT_NE(cs.status().message().find("needs a burst of at least 1, got 0"), std::string::npos)
      << cs.status().message();
  // The failed attempt leaves no trace in the caller's configuration, and no request has gone out.
  EXPECT_EQ(c.RateLimiter, nullptr);
  EXPECT_TRUE(r.Take().empty());
}

TEST(ClientsetTest, GroupSettingsAreTheClientsOwn) {
  Recorder r;
  // A configuration naming another group version, path and agent: the
  // group clients still talk to their own paths.
  rest::Config c = r.Config();
  // The pods call below must still go to /api/v1 and the deployments call to /apis/apps/v1beta1,
  // so neither this group version nor the path after it may reach a group client.
  c.GroupVersion = machinery::runtime::GroupVersion("batch", "v1");
  c.APIPath = "/elsewhere";
  auto cs = *Clientset::NewForConfig(c);
  auto [pod, err] = cs->CoreV1()->Pods("ns").Get("web", {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(pod.ObjectMeta.Name, "web");
  EXPECT_TRUE(pod.TypeMeta.Kind.empty());  // decoded as is, then cleared
  EXPECT_TRUE(pod.TypeMeta.APIVersion.empty());
  (void)cs->AppsV1beta1()->Deployments("ns").List({});
  // Read before the Take on the next line, which would clear them.
  auto headers = r.Headers();
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"GET /api/v1/namespaces/ns/pods/web",
                                                "GET /apis/apps/v1beta1/namespaces/ns/deployments"}));
  ASSERT_EQ(headers.size(), 2u);
  // An empty user agent is replaced by the default when the client is built. The two checks that
  // follow show that the replacement happened in a copy and that the caller's path was not changed
  // either.
  EXPECT_EQ(headers[0].first, rest::DefaultCorvaneUserAgent());
  EXPECT_TRUE(c.UserAgent.empty());
  EXPECT_EQ(c.APIPath, "/elsewhere");

  // The counterpart of the first half: settings that do belong to the caller, the user agent and
  // the content type, have to reach the request.
  rest::Config proto = r.Config();
  proto.UserAgent = "mine/1";
  proto.ContentType = machinery::runtime::serializer::kContentTypeProtobuf;
  (void)(*Clientset::NewForConfig(proto))->CoreV1()->Nodes().List({});
  headers = r.Headers();
  // Called only to clear the record, so that the check at the end of the test sees nothing but the
  // call with the bad namespace.
  r.Take();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].first, "mine/1");
  // Only the beginning is compared, which leaves room for further types after the preferred one.
  EXPECT_TRUE(headers[0].second.starts_with(machinery::runtime::serializer::kContentTypeProtobuf)) << headers[0].second;

  // A namespace the path cannot hold fails every verb before sending.
  auto [none, bad] = cs->CoreV1()->Pods("a/b").Get("web", {});
  // A slash in the namespace would split into two path segments and address something else, so the
  // call is refused with an error that quotes the value.
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Text().starts_with("invalid namespace \"a/b\": ")) << bad.Text();
  EXPECT_TRUE(r.Take().empty());
}

// Every group version the typed clients speak decodes and encodes through
// the one client scheme; a version left out would fail only its own kinds.
TEST(ClientSchemeTest, KnowsEveryGroupVersionAndTheCommonOptions) {
  const machinery::runtime::Scheme& s = scheme::ClientScheme();
  // One kind stands for each of the 20 group versions in UNICORV_CLIENTSET_GROUPS, and the last
  // five rows are the common option, status and watch kinds under the empty group's v1. A group
  // version added to that macro is checked here only once it has a row.
  const machinery::runtime::schema::GroupVersionKind kinds[] = {
      {"admissionregistration.cvz.internal", "v1alpha1", "InitializerConfiguration"},
      {"", "v1", "Pod"},
      {"apps", "v1beta1", "StatefulSet"},
      {"authentication.cvz.internal", "v1", "TokenReview"},
      {"authentication.cvz.internal", "v1beta1", "TokenReview"},
      {"authorization.cvz.internal", "v1", "SubjectAccessReview"},
      {"authorization.cvz.internal", "v1beta1", "LocalSubjectAccessReview"},
      {"autoscaling", "v1", "HorizontalPodAutoscaler"},
      {"autoscaling", "v2alpha1", "HorizontalPodAutoscaler"},
      {"batch", "v1", "Job"},
      {"batch", "v2alpha1", "CronJob"},
      {"certificates.cvz.internal", "v1beta1", "CertificateSigningRequest"},
      {"extensions", "v1beta1", "Scale"},
      {"networking.cvz.internal", "v1", "NetworkPolicy"},
      {"policy", "v1beta1", "Eviction"},
      {"rbac.authorization.cvz.internal", "v1beta1", "ClusterRole"},
      {"rbac.authorization.cvz.internal", "v1alpha1", "RoleBinding"},
      {"settings.cvz.internal", "v1alpha1", "PodPreset"},
      {"storage.cvz.internal", "v1beta1", "StorageClass"},
      {"storage.cvz.internal", "v1", "StorageClass"},
      {"", "v1", "ListOptions"},
      {"", "v1", "GetOptions"},
      {"", "v1", "DeleteOptions"},
      {"", "v1", "Status"},
      {"", "v1", "WatchEvent"},
  };
  for (const auto& k : kinds) {
    // EXPECT and not ASSERT, so that one run names every kind the scheme does not know.
    EXPECT_TRUE(s.Recognizes(k)) << k.Group << "/" << k.Version << " " << k.Kind;
  }
}

// A server reached under a base path: the group clients keep it, and an
// eviction, addressed to the core group's pods, keeps it too. Token reviews
// of both versions share one record and are stamped with their own version.
TEST(ClientsetTest, BasePathAndVersionStamps) {
  Recorder r;
  rest::Config c = r.Config();
  // The prefix has to come before both /api and /apis, and the two calls below cover one path of
  // each sort.
  c.Host += "/prefix";
  auto cs = *Clientset::NewForConfig(c);
  pkg::apis::policy::Eviction ev;
  ev.ObjectMeta.Name = "p";
  ev.ObjectMeta.Namespace = "b";
  // The client was made for namespace a and the eviction names b; the request goes to b.
  EXPECT_FALSE(cs->PolicyV1beta1()->Evictions("a").Evict(ev));
  (void)cs->PolicyV1beta1()->PodDisruptionBudgets("b").List({});
  auto sent = r.Bodies();
  // A body is recorded for each request, the GET of the list included, hence two entries for one
  // write.
  ASSERT_EQ(sent.size(), 2u);
  // The path is the core group's, but the body still says policy/v1beta1: where an eviction is
  // sent and how it is stamped are independent.
  EXPECT_NE(sent[0].find(R"("kind":"Eviction","apiVersion":"policy/v1beta1")"), std::string::npos) << sent[0];
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"POST /prefix/api/v1/namespaces/b/pods/p/eviction",
                                                "GET /prefix/apis/policy/v1beta1/namespaces/b/poddisruptionbudgets"}));

  // A second set on the same server, this time without the prefix. The Take just before has
  // emptied the record, so the two reviews are bodies 0 and 1.
  auto plain = *Clientset::NewForConfig(r.Config());
  pkg::apis::authentication::TokenReview review;
  review.Spec.Token = "t";
  (void)plain->AuthenticationV1()->TokenReviews().Create(review);
  (void)plain->AuthenticationV1beta1()->TokenReviews().Create(review);
  auto bodies = r.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The closing quote after v1 matters: without it the text would also be found in a body stamped
  // v1beta1.
  EXPECT_NE(bodies[0].find(R"("apiVersion":"authentication.cvz.internal/v1")"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find(R"("apiVersion":"authentication.cvz.internal/v1beta1")"), std::string::npos) << bodies[1];

  ev.ObjectMeta.Namespace.clear();
  // Drops the two reviews from the record, so that the last check of the test is about the refused
  // evictions alone.
  r.Take();
  // The client does have a namespace, "a", but it is not used in place of the missing one: an
  // eviction without a namespace of its own is refused.
  typed::Error err = plain->PolicyV1beta1()->Evictions("a").Evict(ev);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "an empty namespace may not be set during creation");
  ev.ObjectMeta.Namespace = "b";
  // Now the namespace is there and the name is not, which reaches the other refusal.
  ev.ObjectMeta.Name.clear();
  err = plain->PolicyV1beta1()->Evictions("b").Evict(ev);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "resource name may not be empty");
  EXPECT_TRUE(r.Take().empty());
}

// The hand-written writes of the extensions and certificates groups send
// their records stamped with their own kind and the group's version; the
// caller's scale is left as it was.
TEST(ClientsetTest, HandWrittenWritesStampTheirBodies) {
  // None of the three records sets its kind or version, so whatever the bodies show was put there
  // by the client.
  Recorder r;
  auto cs = *Clientset::NewForConfig(r.Config());
  pkg::apis::extensions::v1beta1::DeploymentRollback rb;
  rb.Name = "web";
  (void)cs->ExtensionsV1beta1()->Deployments("default").Rollback(rb);
  typed::extensions::v1beta1::ScaleInterface::Scale scale;
  scale.ObjectMeta.Name = "web";
  scale.ObjectMeta.Namespace = "default";
  (void)cs->ExtensionsV1beta1()->Scales("default").Update("Deployment", scale);
  pkg::apis::certificates::v1beta1::CertificateSigningRequest csr;
  csr.ObjectMeta.Name = "csr-1";
  (void)cs->CertificatesV1beta1()->CertificateSigningRequests().UpdateApproval(csr);
  auto bodies = r.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Kind and version are searched as one piece of text, which ties them to the same object and
  // also fixes their order in the JSON.
  EXPECT_NE(bodies[0].find(R"("kind":"DeploymentRollback","apiVersion":"extensions/v1beta1")"), std::string::npos)
      << bodies[0];
  EXPECT_NE(bodies[1].find(R"("kind":"Scale","apiVersion":"extensions/v1beta1")"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[2].find(R"("kind":"CertificateSigningRequest","apiVersion":"certificates.cvz.internal/v1beta1")"),
            std::string::npos)
      << bodies[2];
  // The stamp went onto what was sent and not onto the caller's object, whose type fields are
  // still empty.
  EXPECT_EQ(scale.TypeMeta.Kind, "");
  EXPECT_EQ(scale.TypeMeta.APIVersion, "");
}

// Delete options travel stamped with the group version of the client that
// sends them, whatever their own type fields say.
TEST(ClientsetTest, DeleteOptionsCarryTheSendingClientsVersion) {
  Recorder r;
  auto cs = *Clientset::NewForConfig(r.Config());
  machinery::apis::meta::v1::DeleteOptions opts;
  // A version that is right for the core client only, and a kind that is right for none, so that
  // options passed through as they are would fail the checks below.
  opts.TypeMeta.APIVersion = "v1";
  opts.TypeMeta.Kind = "Something";
  (void)cs->AppsV1beta1()->Deployments("ns").Delete("web", &opts);
  (void)cs->CoreV1()->Pods("ns").Delete("web", &opts);
  (void)cs->BatchV1()->Jobs("ns").DeleteCollection(&opts, {});
  auto bodies = r.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The same options object went to three clients: the apps body says apps/v1beta1, the core body
  // v1 and the batch body, from a collection delete, batch/v1.
  EXPECT_NE(bodies[0].find(R"("kind":"DeleteOptions","apiVersion":"apps/v1beta1")"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find(R"("kind":"DeleteOptions","apiVersion":"v1")"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[2].find(R"("kind":"DeleteOptions","apiVersion":"batch/v1")"), std::string::npos) << bodies[2];
  EXPECT_EQ(opts.TypeMeta.Kind, "Something");  // the caller's record keeps its own
}

// A review's verdict is the answer's status: an unauthenticated token and a
// denied access are successful calls. A signing request without a name is
// refused before anything is sent.
TEST(ClientsetTest, ReviewVerdictsComeFromTheAnswer) {
  // The mutex and the counter are declared before the server so that they outlive its handler,
  // which writes the counter while the test thread is inside a call.
  base::Mutex mu;
  int sent = 0;
  TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    std::string target(r.msg.target());
    {
      // Locked only for the increment and released before the answer is sent.
      base::MutexLock l(mu);
      ++sent;
    }
    base::http::Response res{bh::status::created, 11};
    res.set(bh::field::content_type, "application/json");
    // The path decides the answer: a target containing "tokenreviews" gets a rejected token,
    // anything else a denied access. Both go out with status 201, so the refusal is only in the
    // body.
    res.body() = target.find("tokenreviews") != std::string::npos
                     ? R"({"kind":"TokenReview","apiVersion":"authentication.cvz.internal/v1beta1",)"
                       R"("status":{"authenticated":false,"error":"token expired"}})"
                     : R"({"kind":"SubjectAccessReview","apiVersion":"authorization.cvz.internal/v1beta1",)"
                       R"("status":{"allowed":false,"reason":"no rule allows it"}})";
    (void)w.Send(std::move(res));
  });
  rest::Config c;
  c.Host = server.Url("");
  c.QPS = -1;
  auto cs = *Clientset::NewForConfig(c);

  pkg::apis::authentication::TokenReview tr;
  tr.Spec.Token = "t";
  auto [token, terr] = cs->AuthenticationV1beta1()->TokenReviews().Create(tr);
  // The call itself succeeded; that the token was rejected has to be read from Status.
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_FALSE(token.Status.Authenticated);
  EXPECT_EQ(token.Status.Error, "token expired");
  // The answer is returned as a new object, and the record passed in keeps its default status.
  EXPECT_EQ(tr.Status, pkg::apis::authentication::TokenReviewStatus{});

  auto [access, aerr] = cs->AuthorizationV1beta1()->SubjectAccessReviews().Create({});
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_FALSE(access.Status.Allowed);
  EXPECT_EQ(access.Status.Reason, "no rule allows it");

  // The empty request has no name to put in the path, so it fails locally.
  auto [csr, cerr] = cs->CertificatesV1beta1()->CertificateSigningRequests().UpdateApproval({});
  ASSERT_TRUE(cerr);
  EXPECT_EQ(cerr.Text(), "resource name may not be empty");
  // Taken for the read of the counter. As the last local it is also released first, before the
  // server is torn down.
  base::MutexLock l(mu);
  // The two reviews only: the nameless signing request never reached the server.
  EXPECT_EQ(sent, 2);
}

// The first group client's error comes back as it is, and nothing is logged.
TEST(ClientsetTest, AMalformedHostBuildsNothing) {
  // In place before the set is built, so that a line logged during the build would be caught.
  base::testing::LogCapture logs;
  rest::Config c;
  // A path without a scheme makes this neither a URL nor a host:port pair.
  c.Host = "127.0.0.1:1/some/path";
  auto cs = Clientset::NewForConfig(c);
  ASSERT_FALSE(cs.ok());
  EXPECT_EQ(cs.status().message(), "host must be a URL or a host:port pair: \"127.0.0.1:1/some/path\"");
  // NewForConfig logs only when the discovery client fails. Here a group client, built earlier,
  // fails first and its status is returned without a log line.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
}

// A failed call gives an empty object beside its error, even when the
// answer decoded part of the way before it failed.
TEST(ClientsetTest, AFailedDecodeGivesAnEmptyObject) {
  TestServer server([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    base::http::Response res{bh::status::ok, 11};
    res.set(bh::field::content_type, "application/json");
    // The metadata is well formed and comes first, while containers is a number where a list
    // belongs. Decoding can therefore have filled in the name "web" by the time it fails.
    res.body() = R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"web","namespace":"ns"},"spec":{"containers":7}})";
    (void)w.Send(std::move(res));
  });
  rest::Config c;
  c.Host = server.Url("");
  c.QPS = -1;
  auto cs = *Clientset::NewForConfig(c);
  auto [pod, err] = cs->CoreV1()->Pods("ns").Get("web", {});
  ASSERT_TRUE(err);
  // Would be "web" if the partly decoded object were handed to the caller.
  EXPECT_EQ(pod.ObjectMeta.Name, "");
}


// Which typed clients write a status: the verb exists exactly where the
// resource has a status of its own.
template <typename C>
concept HasUpdateStatus = requires(const C& c, const typename C::ObjectType& o) { c.UpdateStatus(o); };
namespace core_v1 = typed::core::v1;
// Checked by the compiler: if one of these clients loses the verb, this file no longer builds.
static_assert(HasUpdateStatus<core_v1::NamespaceInterface> && HasUpdateStatus<core_v1::NodeInterface> &&
              HasUpdateStatus<core_v1::PersistentVolumeInterface> &&
              HasUpdateStatus<core_v1::PersistentVolumeClaimInterface> && HasUpdateStatus<core_v1::PodInterface> &&
              HasUpdateStatus<core_v1::ReplicationControllerInterface> &&
              HasUpdateStatus<core_v1::ResourceQuotaInterface> && HasUpdateStatus<core_v1::ServiceInterface>);
// The negated side catches a verb added by mistake. A type without an ObjectType does not satisfy
// the concept either, so a name listed here should be a real typed client that has one.
static_assert(!HasUpdateStatus<core_v1::ComponentStatusInterface> && !HasUpdateStatus<core_v1::ConfigMapInterface> &&
              !HasUpdateStatus<core_v1::EndpointsInterface> && !HasUpdateStatus<core_v1::EventInterface> &&
              !HasUpdateStatus<core_v1::LimitRangeInterface> && !HasUpdateStatus<core_v1::PodTemplateInterface> &&
              !HasUpdateStatus<core_v1::SecretInterface> && !HasUpdateStatus<core_v1::ServiceAccountInterface>);
// The Deployment clients of apps and extensions are separate classes, so each is asserted under
// its own namespace.
static_assert(HasUpdateStatus<typed::apps::v1beta1::DeploymentInterface> &&
              HasUpdateStatus<typed::apps::v1beta1::StatefulSetInterface> &&
              !HasUpdateStatus<typed::apps::v1beta1::ControllerRevisionInterface>);
static_assert(HasUpdateStatus<typed::extensions::v1beta1::DaemonSetInterface> &&
              HasUpdateStatus<typed::extensions::v1beta1::DeploymentInterface> &&
              HasUpdateStatus<typed::extensions::v1beta1::IngressInterface> &&
              HasUpdateStatus<typed::extensions::v1beta1::ReplicaSetInterface> &&
              !HasUpdateStatus<typed::extensions::v1beta1::PodSecurityPolicyInterface> &&
              !HasUpdateStatus<typed::extensions::v1beta1::ThirdPartyResourceInterface>);
// Where a resource exists in two versions, as the autoscaler and the storage class do, both are
// asserted, since each version has its own client class.
static_assert(HasUpdateStatus<typed::autoscaling::v1::HorizontalPodAutoscalerInterface> &&
              HasUpdateStatus<typed::autoscaling::v2alpha1::HorizontalPodAutoscalerInterface> &&
              HasUpdateStatus<typed::batch::v1::JobInterface> && HasUpdateStatus<typed::batch::v2alpha1::CronJobInterface> &&
              HasUpdateStatus<typed::certificates::v1beta1::CertificateSigningRequestInterface> &&
              HasUpdateStatus<typed::policy::v1beta1::PodDisruptionBudgetInterface> &&
              !HasUpdateStatus<typed::networking::v1::NetworkPolicyInterface> &&
              !HasUpdateStatus<typed::storage::v1::StorageClassInterface> &&
              !HasUpdateStatus<typed::storage::v1beta1::StorageClassInterface>);

// Every typed client reaches its own resource, in its namespace or in none.
TEST(ClientsetTest, EveryTypedClientAddressesItsResource) {
  Recorder r;
  auto cs = *Clientset::NewForConfig(r.Config());
  auto core = cs->CoreV1();
  auto apps = cs->AppsV1beta1();
  auto ext = cs->ExtensionsV1beta1();
  // Each call is wrapped in a function so that it runs in the loop and not while the table is
  // built; otherwise all requests would land in the record at once. The rows use Delete, which
  // needs just a name, or Create for the reviews.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { (void)core->ComponentStatuses().Delete("x", nullptr); }, "/api/v1/componentstatuses/x"},
      {[&] { (void)core->ConfigMaps("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/configmaps/x"},
      {[&] { (void)core->Endpoints("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/endpoints/x"},
      {[&] { (void)core->Events("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/events/x"},
      {[&] { (void)core->LimitRanges("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/limitranges/x"},
      {[&] { (void)core->Namespaces().Delete("x", nullptr); }, "/api/v1/namespaces/x"},
      {[&] { (void)core->Nodes().Delete("x", nullptr); }, "/api/v1/nodes/x"},
      {[&] { (void)core->PersistentVolumes().Delete("x", nullptr); }, "/api/v1/persistentvolumes/x"},
      {[&] { (void)core->PersistentVolumeClaims("ns").Delete("x", nullptr); },
       "/api/v1/namespaces/ns/persistentvolumeclaims/x"},
      {[&] { (void)core->Pods("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/pods/x"},
      {[&] { (void)core->PodTemplates("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/podtemplates/x"},
      {[&] { (void)core->ReplicationControllers("ns").Delete("x", nullptr); },
       "/api/v1/namespaces/ns/replicationcontrollers/x"},
      {[&] { (void)core->ResourceQuotas("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/resourcequotas/x"},
      {[&] { (void)core->Secrets("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/secrets/x"},
      {[&] { (void)core->Services("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/services/x"},
      {[&] { (void)core->ServiceAccounts("ns").Delete("x", nullptr); }, "/api/v1/namespaces/ns/serviceaccounts/x"},
      {[&] { (void)apps->ControllerRevisions("ns").Delete("x", nullptr); },
       "/apis/apps/v1beta1/namespaces/ns/controllerrevisions/x"},
      {[&] { (void)apps->Deployments("ns").Delete("x", nullptr); }, "/apis/apps/v1beta1/namespaces/ns/deployments/x"},
      {[&] { (void)apps->StatefulSets("ns").Delete("x", nullptr); }, "/apis/apps/v1beta1/namespaces/ns/statefulsets/x"},
      {[&] { (void)ext->DaemonSets("ns").Delete("x", nullptr); }, "/apis/extensions/v1beta1/namespaces/ns/daemonsets/x"},
      {[&] { (void)ext->Deployments("ns").Delete("x", nullptr); },
       "/apis/extensions/v1beta1/namespaces/ns/deployments/x"},
      {[&] { (void)ext->Ingresses("ns").Delete("x", nullptr); }, "/apis/extensions/v1beta1/namespaces/ns/ingresses/x"},
      {[&] { (void)ext->PodSecurityPolicies().Delete("x", nullptr); }, "/apis/extensions/v1beta1/podsecuritypolicies/x"},
      {[&] { (void)ext->ReplicaSets("ns").Delete("x", nullptr); }, "/apis/extensions/v1beta1/namespaces/ns/replicasets/x"},
      {[&] { (void)ext->ThirdPartyResources().Delete("x", nullptr); }, "/apis/extensions/v1beta1/thirdpartyresources/x"},
      {[&] { (void)cs->AuthenticationV1()->TokenReviews().Create({}); },
       "/apis/authentication.cvz.internal/v1/tokenreviews"},
      {[&] { (void)cs->AuthenticationV1beta1()->TokenReviews().Create({}); },
       "/apis/authentication.cvz.internal/v1beta1/tokenreviews"},
      {[&] { (void)cs->AuthorizationV1()->SubjectAccessReviews().Create({}); },
       "/apis/authorization.cvz.internal/v1/subjectaccessreviews"},
      {[&] { (void)cs->AuthorizationV1()->SelfSubjectAccessReviews().Create({}); },
       "/apis/authorization.cvz.internal/v1/selfsubjectaccessreviews"},
      {[&] { (void)cs->AuthorizationV1()->LocalSubjectAccessReviews("ns").Create({}); },
       "/apis/authorization.cvz.internal/v1/namespaces/ns/localsubjectaccessreviews"},
      {[&] { (void)cs->AuthorizationV1beta1()->SubjectAccessReviews().Create({}); },
       "/apis/authorization.cvz.internal/v1beta1/subjectaccessreviews"},
      {[&] { (void)cs->AuthorizationV1beta1()->SelfSubjectAccessReviews().Create({}); },
       "/apis/authorization.cvz.internal/v1beta1/selfsubjectaccessreviews"},
      {[&] { (void)cs->AuthorizationV1beta1()->LocalSubjectAccessReviews("ns").Create({}); },
       "/apis/authorization.cvz.internal/v1beta1/namespaces/ns/localsubjectaccessreviews"},
      {[&] { (void)cs->AutoscalingV1()->HorizontalPodAutoscalers("ns").Delete("x", nullptr); },
       "/apis/autoscaling/v1/namespaces/ns/horizontalpodautoscalers/x"},
      {[&] { (void)cs->AutoscalingV2alpha1()->HorizontalPodAutoscalers("ns").Delete("x", nullptr); },
       "/apis/autoscaling/v2alpha1/namespaces/ns/horizontalpodautoscalers/x"},
      {[&] { (void)cs->BatchV1()->Jobs("ns").Delete("x", nullptr); }, "/apis/batch/v1/namespaces/ns/jobs/x"},
      {[&] { (void)cs->BatchV2alpha1()->CronJobs("ns").Delete("x", nullptr); },
       "/apis/batch/v2alpha1/namespaces/ns/cronjobs/x"},
      {[&] { (void)cs->CertificatesV1beta1()->CertificateSigningRequests().Delete("x", nullptr); },
       "/apis/certificates.cvz.internal/v1beta1/certificatesigningrequests/x"},
      {[&] { (void)cs->NetworkingV1()->NetworkPolicies("ns").Delete("x", nullptr); },
       "/apis/networking.cvz.internal/v1/namespaces/ns/networkpolicies/x"},
      {[&] { (void)cs->PolicyV1beta1()->PodDisruptionBudgets("ns").Delete("x", nullptr); },
       "/apis/policy/v1beta1/namespaces/ns/poddisruptionbudgets/x"},
      {[&] { (void)cs->StorageV1()->StorageClasses().Delete("x", nullptr); },
       "/apis/storage.cvz.internal/v1/storageclasses/x"},
      {[&] { (void)cs->StorageV1beta1()->StorageClasses().Delete("x", nullptr); },
       "/apis/storage.cvz.internal/v1beta1/storageclasses/x"},
  };
  for (const auto& [call, path] : cases) {
    // Names the row in a failure message, since the assertions below are the same for each row.
    SCOPED_TRACE(path);
    call();
    // Emptying the record on each turn means the count of 1 is for this row's call alone.
    auto seen = r.Take();
    ASSERT_EQ(seen.size(), 1u);
    // Cuts the method off, as the rows mix DELETE and POST: in "DELETE /api/v1/nodes/x" the space
    // is at 6, so the text from 7 on is the path.
    EXPECT_EQ(seen[0].substr(seen[0].find(' ') + 1), path);
  }
}

}  // namespace
}  // namespace unicorv::client::corvane
