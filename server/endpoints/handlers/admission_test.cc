// Admission in the mutating handlers and connect: asked before anything is
// stored, with the request's kind, resource, names, objects and user; the
// same when the chain is asked as an admission hook is, its answer coming
// later (an update then runs again once admitted).
#include <gtest/gtest.h>

#include <tuple>

#include "machinery/reflect/value.h"
#include "pkg/api/types.h"
#include "machinery/api/errors/errors.h"
#include "server/admission/interfaces.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
using admission::Operation;

// Refuses every operation in `refuse`; records what it was asked.
class RecordingAdmission final : public admission::Interface {
 public:
  // With `refuse` left out, every operation asked about is admitted and only recorded.
  explicit RecordingAdmission(std::set<Operation> handles, std::set<Operation> refuse = {})
      : handles_(std::move(handles)), refuse_(std::move(refuse)) {}
  Error Admit(const request::Context&, const admission::Attributes& a) override {
    // One line per call, as "CREATE pods/ default/ Pod obj - alice": operation,
    // resource/subresource, namespace/name, kind, then whether there is an object, an old object
    // and a user. An empty part leaves its separator, so the slash after "pods" stays without a
    // subresource.
    std::string s = std::string(admission::OperationName(a.GetOperation())) + " " + a.GetResource().Resource + "/" +
                    a.GetSubresource() + " " + a.GetNamespace() + "/" + a.GetName() + " " + a.GetKind().Kind;
    s += a.GetObject() ? " obj" : " -";
    s += a.GetOldObject() ? " old" : " -";
    s += a.GetUserInfo() ? " " + a.GetUserInfo()->GetName() : " nouser";
    // Recorded before the refusal is decided, so refused calls are in the list too.
    calls.push_back(s);
    if (refuse_.contains(a.GetOperation())) {
      return machinery::api::errors::ToError(machinery::api::errors::NewForbidden(
          {a.GetResource().Group, a.GetResource().Resource}, a.GetName(), Error(base::PermissionDenied("no"))));
    }
    // A mutating plugin: labels what it admits.
    if (a.GetObject()) {
      // Changes the object in place, which is how a test can find the label in storage afterwards.
      // Objects of other types are admitted unchanged, and a delete, which brings no object, never
      // gets here.
      if (auto* p = a.GetObject()->As<pkg::api::Pod>()) p->ObjectMeta.Labels["admitted"] = "yes";
    }
    return Error();
  }
  bool Handles(Operation op) const override { return handles_.contains(op); }
  std::vector<std::string> calls;

 private:
  std::set<Operation> handles_, refuse_;
};

// Names the pod but no namespace, which comes from the URL. The name stands only in the body, so a
// create's admission sees it as empty ("default/").
constexpr char kPod[] = R"({"metadata":{"name":"foo"},"spec":{"containers":[{"name":"c","image":"x"}]}})";

// `inner` asked as a hook is: its answer comes later, from `then`.
class AskedLater final : public admission::Interface,
                         public admission::LaterAdmitter,
                         public admission::Reverter {
 public:
  explicit AskedLater(std::shared_ptr<admission::Interface> inner) : inner_(std::move(inner)) {}
  Error Admit(const request::Context& ctx, const admission::Attributes& a) override { return inner_->Admit(ctx, a); }
  bool Handles(Operation op) const override { return inner_->Handles(op); }
  // Passes the revert on to `inner`, so that what an inner plugin took is given back in this form
  // as well.
  void Revert(const request::Context& ctx, const admission::Attributes& a) override {
    admission::RevertAdmission(inner_.get(), ctx, a);
  }
  void AdmitLater(const request::Context& ctx, std::shared_ptr<const admission::Attributes> a,
                  std::shared_ptr<base::Executor> then, std::function<void(Error)> done) override {
    // Nothing is decided before `then` runs the task. The task holds its own references to `inner`
    // and the attributes and a copy of the context, so it does not depend on this object or the
    // caller's arguments still being there.
    then->Post([inner = inner_, ctx, a, done = std::move(done)] { done(inner->Admit(ctx, *a)); });
  }

 private:
  const std::shared_ptr<admission::Interface> inner_;
};

// Each case with the admission asked on the handler's thread and as a hook.
class AdmissionTest : public ::testing::TestWithParam<bool> {
 protected:
  // The tests keep their own pointer to the plugin they pass in, so they read its counts and calls
  // directly whether or not it was wrapped here.
  AdmissionPtr Asked(std::shared_ptr<admission::Interface> a) {
    if (GetParam()) return std::make_shared<AskedLater>(std::move(a));
    return a;
  }

  AdmissionTest() {
    // The scope's present function is copied first and called from the new one. Calling
    // scope_.GetContext inside the lambda instead would make it call itself without end.
    auto base = scope_.GetContext;
    scope_.GetContext = [base](const http::ServerRequest& r) {
      return request::WithUser(base(r), authentication::user::MakeInfo("alice", "1", std::vector<std::string>{}));
    };
  }
  // The recorder is copied out as soon as the handler returns, so a test sees only what was
  // written by then.
  http::ResponseRecorder Serve(const http::Handler& h, const testing::Req& r) {
    auto req = testing::MakeRequest(r);
    http::ResponseRecorder w;
    h(req, w);
    return w;
  }
  RequestScope scope_ = testing::PodScope();
  std::shared_ptr<testing::FakeStorage> pods_ = testing::PodStorage();
};

// Takes a share on each admitted create and gives it back on revert.
class Sharing final : public admission::Interface, public admission::Reverter {
 public:
  // Handles one operation only, so `held` counts admissions of that operation and nothing else.
  explicit Sharing(Operation op = Operation::kCreate) : op_(op) {}
  Error Admit(const request::Context&, const admission::Attributes&) override {
    // Each admission adds one, even when the same request is admitted again. `held` therefore
    // comes out right only if every repeated or failed attempt is reverted.
    ++held;
    return Error();
  }
  bool Handles(Operation op) const override { return op == op_; }
  void Revert(const request::Context&, const admission::Attributes& a) override {
    --held;
    // Notes which attributes the revert was given, to show that they are those of the admission
    // being undone.
    reverted.push_back(a.GetNamespace() + "/" + a.GetName() + (a.GetObject() ? " obj" : " -"));
  }
  int held = 0;
  std::vector<std::string> reverted;

 private:
  Operation op_;
};

// The second create is admitted before storage finds the name taken, so `held` goes from 1 to 2
// and the revert brings it back to 1. Without the revert it would stay at 2.
TEST_P(AdmissionTest, ACreateStorageRefusesGivesBackItsAdmission) {
  auto admit = std::make_shared<Sharing>();
  auto create = CreateResource(pods_, scope_, scope_.Typer, Asked(admit));
  auto w = Serve(create, {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPod});
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(admit->held, 1);
  EXPECT_TRUE(admit->reverted.empty());
  // The same name again: storage refuses, the share goes back.
  w = Serve(create, {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPod});
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(admit->held, 1);
  // The name is empty because the revert sees the create's own attributes, and these carry no name
  // from the body.
  EXPECT_EQ(admit->reverted, std::vector<std::string>{"default/ obj"});
}

// Storage may run an update's admission more than once; the write is
// charged once, or not at all when it fails in the end.
TEST_P(AdmissionTest, RetriedUpdatesAreChargedOnce) {
  auto admit = std::make_shared<Sharing>(Operation::kUpdate);
  pods_->Put("default", testing::MakePod("foo"));
  int reads = 0;
  // Runs between storage's read and its write. On the first read it stores the pod again, so the
  // patch's write meets a newer version and must start over; on the second it only counts, and the
  // write goes through.
  pods_->after_read = [&] {
    if (reads++ == 0) pods_->Put("default", testing::MakePod("foo"));  // a concurrent writer, once
  };
  auto w = Serve(PatchResource(pods_, scope_, Asked(admit), scope_.Convertor),
                 {.method = "PATCH", .target = "/api/v1/namespaces/default/pods/foo",
                  .body = R"({"metadata":{"labels":{"a":"b"}}})",
                  .content_type = "application/merge-patch+json"});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(reads, 2) << "the first write conflicted";
  // Both attempts may have been admitted, but only the one that was written keeps its share.
  EXPECT_EQ(admit->held, 1);

  // Cleared so that the PUT below can conflict only through the version it sends.
  pods_->after_read = nullptr;
  // Names a version older than the stored pod, which has since been put again and patched. Storage
  // therefore refuses the PUT with 409.
  const std::string stale = R"({"metadata":{"name":"foo","resourceVersion":"1"},"spec":{"containers":[{"name":"c","image":"x"}]}})";
  w = Serve(UpdateResource(pods_, scope_, scope_.Typer, Asked(admit)),
            {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = stale});
  EXPECT_EQ(w.status, 409) << w.body;
  // The 1 is the patch's share from above: the PUT adds nothing to it.
  EXPECT_EQ(admit->held, 1) << "the refused update gave its share back";
}

// Runs create, update, patch and delete against a plugin that refuses all of them. Each must
// answer 403 and leave storage as it was.
TEST_P(AdmissionTest, RefusalsStoreNothing) {
  auto admit = std::make_shared<RecordingAdmission>(
      std::set<Operation>{Operation::kCreate, Operation::kUpdate, Operation::kDelete},
      std::set<Operation>{Operation::kCreate, Operation::kUpdate, Operation::kDelete});
  auto w = Serve(CreateResource(pods_, scope_, scope_.Typer, Asked(admit)),
                 {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPod});
  EXPECT_EQ(w.status, 403) << w.body;
  EXPECT_FALSE(pods_->Stored("default", "foo"));
  // The refused create stored nothing, so the pod is put in directly for the update, patch and
  // delete to find.
  pods_->Put("default", testing::MakePod("foo"));
  w = Serve(UpdateResource(pods_, scope_, scope_.Typer, Asked(admit)),
            {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = kPod});
  EXPECT_EQ(w.status, 403) << w.body;
  w = Serve(PatchResource(pods_, scope_, Asked(admit), scope_.Convertor),
            {.method = "PATCH", .target = "/api/v1/namespaces/default/pods/foo", .body = R"({"metadata":{"labels":{"a":"b"}}})",
             .content_type = "application/merge-patch+json"});
  EXPECT_EQ(w.status, 403) << w.body;
  // Without labels, the pod shows that the patch's "a" was not written.
  EXPECT_TRUE(pods_->Stored("default", "foo")->As<pkg::api::Pod>()->ObjectMeta.Labels.empty());
  w = Serve(DeleteResource(pods_, true, scope_, Asked(admit)), {.method = "DELETE", .target = "/api/v1/namespaces/default/pods/foo"});
  EXPECT_EQ(w.status, 403);
  EXPECT_TRUE(pods_->Stored("default", "foo"));
  // Four requests give four calls, so a refused one is not asked about again. PUT and PATCH both
  // count as UPDATE, with the new and the old object; the delete names the pod but carries no
  // object.
  EXPECT_EQ(admit->calls, (std::vector<std::string>{
                              "CREATE pods/ default/ Pod obj - alice",
                              "UPDATE pods/ default/foo Pod obj old alice",
                              "UPDATE pods/ default/foo Pod obj old alice",
                              "DELETE pods/ default/foo Pod - - alice",
                          }));
}

// A collection delete is admitted before its query and body are read: a
// refusal is the answer whatever they hold; admitted, their faults are.
TEST_P(AdmissionTest, ACollectionDeleteIsAdmittedBeforeItsQueryAndBody) {
  struct Case {
    std::string name;
    testing::Req req;
    // The statuses expected when admission refuses and when it admits.
    int refused, admitted;
  };
  const std::string target = "/api/v1/namespaces/default/pods";
  // Three requests are faulty in their own way and one is well formed. Decoded, the selectors read
  // nonsense=a, a in ( with its bracket left open, and spec.host=n1. When admitted, the bad
  // selectors give 400 and the body's unknown media type 415; when refused, all four give 403.
  for (const Case& c : std::vector<Case>{
           {"unknown field label", {.method = "DELETE", .target = target + "?fieldSelector=nonsense%3Da"}, 403, 400},
           {"unparsable label selector",
            {.method = "DELETE", .target = target + "?labelSelector=a%20in%20("},
            403, 400},
           {"body of an unknown type",
            {.method = "DELETE", .target = target, .body = "{}", .content_type = "text/x-unknown"},
            403, 415},
           {"well formed", {.method = "DELETE", .target = target + "?fieldSelector=spec.host%3Dn1"}, 403, 200},
       }) {
    for (bool refuse : {true, false}) {
      auto admit = std::make_shared<RecordingAdmission>(
          std::set<Operation>{Operation::kDelete},
          refuse ? std::set<Operation>{Operation::kDelete} : std::set<Operation>{});
      // Put in anew for each round, whatever the round before deleted.
      pods_->Put("default", testing::MakePod("foo"));
      // Counted after the Put, so that only calls made by the request itself can raise it.
      size_t calls = pods_->Calls().size();
      auto w = Serve(DeleteCollection(pods_, true, scope_, Asked(admit)), c.req);
      EXPECT_EQ(w.status, refuse ? c.refused : c.admitted) << c.name << (refuse ? " refused" : " admitted") << ": "
                                                           << w.body;
      // One call for the whole collection, with no name and no object, rather than one for each
      // pod. It is the same in both rounds, since the record is made before the answer.
      EXPECT_EQ(admit->calls, std::vector<std::string>{"DELETE pods/ default/ Pod - - alice"}) << c.name;
      // Holds for refusals and for faulty requests alike: both must end before storage is reached.
      if (w.status != 200) EXPECT_EQ(pods_->Calls().size(), calls) << c.name << ": the storage was not asked";
    }
  }
}

TEST_P(AdmissionTest, MutationsReachStorageAndUnhandledOperationsAreNotAsked) {
  // Handles creates only, so the PUT further down must pass without this plugin being asked.
  auto admit = std::make_shared<RecordingAdmission>(std::set<Operation>{Operation::kCreate});
  auto w = Serve(CreateResource(pods_, scope_, scope_.Typer, Asked(admit)),
                 {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPod});
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(pods_->Stored("default", "foo")->As<pkg::api::Pod>()->ObjectMeta.Labels.at("admitted"), "yes");
  w = Serve(UpdateResource(pods_, scope_, scope_.Typer, Asked(admit)),
            {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = kPod});
  EXPECT_EQ(w.status, 200);
  // Still the one call from the create.
  EXPECT_EQ(admit->calls.size(), 1u);
  // The PUT replaced the whole pod with kPod, which has no labels, and no plugin put the label
  // back.
  EXPECT_FALSE(pods_->Stored("default", "foo")->As<pkg::api::Pod>()->ObjectMeta.Labels.contains("admitted"));

  // An update's and a patch's mutations are what is stored.
  auto updates = std::make_shared<RecordingAdmission>(std::set<Operation>{Operation::kUpdate});
  // The loop sends a full replacement and a merge patch through the same plugin, as the two get to
  // the object to be stored in different ways.
  for (const auto& [what, h, r] : std::vector<std::tuple<std::string, http::Handler, testing::Req>>{
           {"update", UpdateResource(pods_, scope_, scope_.Typer, Asked(updates)),
            {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = kPod}},
           {"patch", PatchResource(pods_, scope_, Asked(updates), scope_.Convertor),
            {.method = "PATCH", .target = "/api/v1/namespaces/default/pods/foo",
             .body = R"({"metadata":{"labels":{"a":"b"}}})", .content_type = "application/merge-patch+json"}}}) {
    // Resets the pod to one without labels, so that a label left by the update cannot make the
    // patch pass.
    pods_->Put("default", testing::MakePod("foo"));
    w = Serve(h, r);
    ASSERT_EQ(w.status, 200) << what << ": " << w.body;
    EXPECT_EQ(pods_->Stored("default", "foo")->As<pkg::api::Pod>()->ObjectMeta.Labels.at("admitted"), "yes") << what;
  }
  // One admission for each of the two requests, as neither write conflicts here.
  EXPECT_EQ(updates->calls.size(), 2u);
}

// Answers with the path it was asked for.
class EchoConnecter final : public rest::Connecter {
 public:
  ObjectPtr New() const override { return testing::MakePod(""); }
  std::vector<std::string> ConnectMethods() const override { return {"GET", "POST"}; }
  // The options object that the request is read into. The part of the URL after the subresource
  // ends up in its Path: for .../pods/foo/proxy/a/b that is "a/b".
  rest::OptionsSpec NewConnectOptions() const override {
    return {std::make_shared<runtime::Object>(runtime::Object::From(pkg::api::PodProxyOptions{})), true, "path"};
  }
  std::pair<base::http::Handler, Error> Connect(const rest::Context&, const std::string& id, const ObjectPtr& options,
                                                std::shared_ptr<rest::Responder>) const override {
    std::string path = options->As<pkg::api::PodProxyOptions>()->Path;
    // Captures id and path by value, since the handler is run only after Connect has returned.
    return {[id, path](http::ServerRequest&, http::ResponseWriter& w) {
              (void)w.Send(http::PlainError(200, id + " " + path));
            },
            Error()};
  }
};

TEST_P(AdmissionTest, ConnectAdmitsAConnectRequestThenServes) {
  // The scope starts out as that of plain pods; this makes it the scope of their proxy
  // subresource.
  scope_.Subresource = "proxy";
  auto admit = std::make_shared<RecordingAdmission>(std::set<Operation>{Operation::kConnect});
  auto h = ConnectResource(std::make_shared<EchoConnecter>(), scope_, admit, "pods/proxy", true);
  auto w = Serve(h, {.target = "/api/v1/namespaces/default/pods/foo/proxy/a/b"});
  EXPECT_EQ(w.status, 200);
  // The id, a space and the path, then the newline at the end of the plain-text answer.
  EXPECT_EQ(w.body, "foo a/b\n");
  // Resource "pods" and subresource "proxy" are joined by the recorder. A connect has an object
  // but no old one.
  EXPECT_EQ(admit->calls, std::vector<std::string>{"CONNECT pods/proxy default/foo Pod obj - alice"});
  auto refuse = std::make_shared<RecordingAdmission>(std::set<Operation>{Operation::kConnect},
                                                     std::set<Operation>{Operation::kConnect});
  w = Serve(ConnectResource(std::make_shared<EchoConnecter>(), scope_, refuse, "pods/proxy", true),
            {.target = "/api/v1/namespaces/default/pods/foo/proxy"});
  EXPECT_EQ(w.status, 403) << w.body;
}

// Runs each test twice: with false the plugin is used as it is, with true Asked wraps it in
// AskedLater.
INSTANTIATE_TEST_SUITE_P(OnTheHandlerThreadAndLater, AdmissionTest, ::testing::Bool());

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
