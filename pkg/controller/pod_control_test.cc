/*
 * Drives RealPodControl against a small HTTP server, so that creates and deletes travel through a
 * real clientset. The fixture hands the server's client and a fake recorder to one control. After
 * its calls each test compares the error texts, the requests the server kept and the events
 * recorded for the parent ReplicaSet. Refused creates are staged by setting a refusal text on the
 * server, and a failed delete by naming the pod "gone".
 */
#include <gtest/gtest.h>

#include "base/http/test_util.h"
#include "machinery/reflect/json.h"
#include "pkg/api/install/install.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/testing/fake_recorder.h"

namespace unicorv::pkg::controller {
namespace {

namespace bh = ::unicorv::base::http::bh;

// An API server for pods of "ns": a create is answered with the pod named
// from its generate-name, or with `refuse` when set; a delete with 200, or
// 404 for the pod "gone". Every request is kept.
class PodServer {
 public:
  PodServer()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          std::string refusal;
          {
            // The refusal is copied out and the request noted under the lock; the answer is then
            // built without it.
            base::MutexLock l(mu_);
            requests_.push_back(std::string(r.msg.method_string()) + " " + r.path);
            bodies_.push_back(r.msg.body());
            refusal = refuse;
          }
          base::http::Response res{bh::status::ok, 11};
          res.set(bh::field::content_type, "application/json");
          // A refusal applies to POST requests only, so deletes still work while it is set.
          if (r.msg.method() == bh::verb::post && !refusal.empty()) {
            res.result(bh::status::forbidden);
            res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":")" + refusal +
                         R"(","reason":"Forbidden","code":403})";
          } else if (r.msg.method() == bh::verb::post) {
            v1::Pod pod;
            (void)machinery::reflect::FromJson(r.msg.body(), &pod);
            // Stands in for the server's name generation: a generate-name of "web-" gives the pod
            // "web-x1", the name the event texts are checked for.
            pod.ObjectMeta.Name = pod.ObjectMeta.GenerateName + "x1";
            res.result(bh::status::created);
            res.body() = *machinery::reflect::ToJson(pod);
          } else if (r.path.ends_with("/gone")) {
            res.result(bh::status::not_found);
            res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"gone\" not found",)"
                         R"("reason":"NotFound","details":{"name":"gone","kind":"pods"},"code":404})";
          } else {
            res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Success"})";
          }
          (void)w.Send(std::move(res));
        }) {
    client::rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    client = *client::corvane::Clientset::NewForConfig(c);
  }
  std::vector<std::string> requests() {
    base::MutexLock l(mu_);
    return requests_;
  }
  // Empty when no request has come yet; a delete's body counts as well, so read it right after the
  // create under test.
  std::string last_body() {
    base::MutexLock l(mu_);
    return bodies_.empty() ? "" : bodies_.back();
  }

  std::string refuse;  // set before requests are sent
  std::shared_ptr<client::corvane::Clientset> client;

 private:
  base::Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
  // Declared last, so it is built after the lock and lists its handler uses and destroyed before
  // them.
  base::http::testing::TestServer server_;
};

class PodControlTest : public ::testing::Test {
 protected:
  PodControlTest() {
    api::install::InstallDefault();
    rs_.TypeMeta = {"ReplicaSet", "extensions/v1beta1"};
    rs_.ObjectMeta.Name = "web";
    rs_.ObjectMeta.Namespace = "ns";
    rs_.ObjectMeta.UID = "rs-uid";
    // Made once the name, namespace and UID are filled in, so the object describes the finished
    // ReplicaSet.
    object_ = machinery::runtime::Object::From(rs_);
    tmpl_.ObjectMeta.Labels = {{"app", "web"}};
    // Names the same owner as rs_, down to the UID; the test of refusals copies it and clears one
    // field.
    ref_ = {"extensions/v1beta1", "ReplicaSet", "web", "rs-uid", true, true};
  }
  // Points into the fixture, so the result is good only while the test object lives.
  Parent parent() { return {&object_, &rs_.ObjectMeta}; }

  PodServer server_;
  std::shared_ptr<testing::FakeRecorder> recorder_ = std::make_shared<testing::FakeRecorder>();
  // Initialised from server_ and recorder_, which must therefore stay declared above it.
  RealPodControl control_{server_.client, recorder_};
  extensions::ReplicaSet rs_;
  machinery::runtime::Object object_;
  v1::PodTemplateSpec tmpl_;
  metav1::OwnerReference ref_;
};

TEST_F(PodControlTest, CreatesRecordAnEventOnTheParent) {
  ASSERT_FALSE(control_.CreatePodsOnNode("node-1", "ns", tmpl_, parent(), &ref_));
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"POST /api/v1/namespaces/ns/pods"}));
  v1::Pod sent;
  ASSERT_TRUE(machinery::reflect::FromJson(server_.last_body(), &sent).ok());
  EXPECT_EQ(sent.Spec.NodeName, "node-1");
  // The test sets no generate-name: the control derives "web-" from the parent's name "web".
  EXPECT_EQ(sent.ObjectMeta.GenerateName, "web-");
  ASSERT_EQ(sent.ObjectMeta.OwnerReferences.size(), 1u);
  EXPECT_EQ(sent.ObjectMeta.OwnerReferences[0].UID, "rs-uid");
  EXPECT_TRUE(sent.ObjectMeta.Annotations.count(kCreatedByAnnotation));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"Normal SuccessfulCreate Created pod: web-x1"}));

  // Without a node the scheduler places the pod.
  ASSERT_FALSE(control_.CreatePodsWithControllerRef("ns", tmpl_, parent(), &ref_));
  v1::Pod unplaced;
  ASSERT_TRUE(machinery::reflect::FromJson(server_.last_body(), &unplaced).ok());
  EXPECT_EQ(unplaced.Spec.NodeName, "");

  // Drops the events of the two creates above, so the comparison below sees the failed one alone.
  recorder_->Clear();
  server_.refuse = "exceeded quota";
  Error err = control_.CreatePods("ns", tmpl_, parent());
  // The returned error and the event carry the same server message behind different prefixes:
  // "unable to create pods: " here, "Error creating: " there.
  EXPECT_EQ(err.Text(), "unable to create pods: exceeded quota");
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"Warning FailedCreate Error creating: exceeded quota"}));
}

TEST_F(PodControlTest, RefusalsBeforeAnyRequest) {
  v1::PodTemplateSpec unlabelled;
  metav1::OwnerReference not_blocking = ref_;
  // The sole difference from ref_, so the refusal can come from nothing else.
  not_blocking.BlockOwnerDeletion = std::nullopt;
  struct {
    const char* what;
    std::function<Error()> call;
    const char* want;
  } cases[] = {
      {"no labels", [&] { return control_.CreatePods("ns", unlabelled, parent()); },
       "unable to create pods, no labels"},
      {"no labels on a node", [&] { return control_.CreatePodsOnNode("n", "ns", unlabelled, parent(), &ref_); },
       "unable to create pods, no labels"},
      {"no reference", [&] { return control_.CreatePodsWithControllerRef("ns", tmpl_, parent(), nullptr); },
       "controllerRef is nil"},
      {"reference not blocking", [&] { return control_.CreatePodsOnNode("n", "ns", tmpl_, parent(), &not_blocking); },
       "controllerRef.BlockOwnerDeletion is not set"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call().Text(), c.want) << c.what;
  // Looked at after all the cases: a single request or event from any of them would show here.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(recorder_->events().empty());
}

TEST_F(PodControlTest, DeletesRecordAnEventOnTheParent) {
  ASSERT_FALSE(control_.DeletePod("ns", "web-x1", parent()));
  Error err = control_.DeletePod("ns", "gone", parent());
  // A pod that is already gone counts as a failure: the error is returned and a Warning recorded.
  EXPECT_EQ(err.Text(), "unable to delete pods: pods \"gone\" not found");
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"DELETE /api/v1/namespaces/ns/pods/web-x1",
                                                          "DELETE /api/v1/namespaces/ns/pods/gone"}));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"Normal SuccessfulDelete Deleted pod: web-x1",
                                                           "Warning FailedDelete Error deleting: pods \"gone\" not found"}));
}

}  // namespace
}  // namespace unicorv::pkg::controller
