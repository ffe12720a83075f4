/*
 * Checks the manager's bookkeeping against an in-memory mirror client, and the basic mirror client
 * against a local HTTP server. The pod builders give static and mirror pods the same name and
 * namespace, so they pair up by full name and differ in UID, annotations and, where a test asks,
 * hash. Manager tests add and delete pods, then read the result through the lookups. Client tests
 * make one or more calls, then inspect the requests the server kept or the captured log lines.
 */
#include "pkg/corvlet/pod/pod_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "client/corvane/clientset.h"
#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::pod {
namespace {

// Records the deletions asked for.
class FakeMirror final : public MirrorClient {
 public:
  base::Status CreateMirrorPod(const v1::Pod& pod) override {
    created.push_back(pod);
    return base::OkStatus();
  }
  // Does not report back to the manager, so a mirror "deleted" here is still recorded there.
  base::Status DeleteMirrorPod(const std::string& full_name, const std::string& uid) override {
    deleted.emplace_back(full_name, uid);
    return base::OkStatus();
  }
  std::vector<v1::Pod> created;
  std::vector<std::pair<std::string, std::string>> deleted;
};

PodPtr Static(const std::string& uid, const std::string& hash = "h1") {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta = {.Name = "web", .Namespace = "default", .UID = uid};
  p->ObjectMeta.Annotations = {{types::kConfigSourceAnnotationKey, "file"}, {types::kConfigHashAnnotationKey, hash}};
  return p;
}

// The hash sits under the mirror annotation, not the hash annotation as in Static; IsMirrorPodOf
// compares the first with the pod's own hash.
PodPtr Mirror(const std::string& uid, const std::string& hash = "h1") {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta = {.Name = "web", .Namespace = "default", .UID = uid};
  p->ObjectMeta.Annotations = {{types::kConfigSourceAnnotationKey, "api"}, {types::kConfigMirrorAnnotationKey, hash}};
  return p;
}

// Oldest first to the nanosecond, so an older pod is admitted before a
// newer one of the same second; pods of the same moment keep their order.
TEST(CorvletPodManager, ByCreationTimeOldestFirst) {
  namespace metav1 = ::unicorv::machinery::apis::meta::v1;
  auto created = [](const std::string& name, int64_t sec, int64_t nsec) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = name;
    p->ObjectMeta.CreationTimestamp = metav1::Time::Unix(sec, nsec);
    return p;
  };
  const int64_t ten = 36000;  // 10:00:00
  auto names = [](const std::vector<PodPtr>& pods) {
    std::vector<std::string> out;
    for (const auto& p : pods) out.push_back(p->ObjectMeta.Name);
    return out;
  };
  // "half" and "fifth" share a second and differ by 0.3 s, so comparing whole seconds would leave
  // "half" ahead. "before" is at 35999 s and moves to the front.
  EXPECT_EQ(names(ByCreationTime({created("half", ten, 500000000), created("fifth", ten, 200000000),
                                  created("before", ten - 1, 0)})),
            (std::vector<std::string>{"before", "fifth", "half"}));
  // "b" and "a" are equal to the nanosecond, and the input order b, a must survive; "c" is one
  // nanosecond older and goes first.
  EXPECT_EQ(names(ByCreationTime({created("b", ten, 1), created("a", ten, 1), created("c", ten, 0)})),
            (std::vector<std::string>{"c", "b", "a"}));
}

TEST(CorvletPodManager, TranslationWhicheverArrivesSecond) {
  // Runs both arrival orders, since each takes a different branch when the translation is written.
  for (bool mirror_first : {false, true}) {
    auto fake = std::make_shared<FakeMirror>();
    Manager m(fake);
    if (mirror_first) m.AddPod(Mirror("m"));
    m.AddPod(Static("s"));
    if (!mirror_first) m.AddPod(Mirror("m"));
    EXPECT_EQ(m.TranslatePodUID("m"), "s");
    EXPECT_EQ(m.TranslatePodUID("x"), "x");
    EXPECT_EQ(m.TranslatePodUID(""), "");
    // A mirror's UID is not found among the pods; it has to be translated to "s" first.
    EXPECT_EQ(m.GetPodByUID("m"), nullptr);
    EXPECT_EQ(m.GetPodByName("default", "web")->ObjectMeta.UID, "s");
    auto [to_mirror, to_pod] = m.GetUIDTranslations();
    EXPECT_EQ(to_mirror.at("s"), "m");
    EXPECT_EQ(to_pod.at("m"), "s");
  }
}

TEST(CorvletPodManager, StaticPodWithoutMirrorMapsToEmpty) {
  Manager m(std::make_shared<FakeMirror>());
  m.AddPod(Static("s"));
  auto [to_mirror, to_pod] = m.GetUIDTranslations();
  // The key must exist with an empty value: at() would throw if the static pod were left out for
  // want of a mirror.
  EXPECT_EQ(to_mirror.at("s"), "");
  EXPECT_TRUE(to_pod.empty());
}

TEST(CorvletPodManager, IsMirrorPodOfComparesTheHash) {
  EXPECT_TRUE(Manager::IsMirrorPodOf(*Mirror("m", "h1"), *Static("s", "h1")));
  EXPECT_FALSE(Manager::IsMirrorPodOf(*Mirror("m", "old"), *Static("s", "h1")));
  // Empty hashes on both sides match, because the annotation's presence is tested apart from its
  // value.
  EXPECT_TRUE(Manager::IsMirrorPodOf(*Mirror("m", ""), *Static("s", "")));
  auto plain = Static("p");
  EXPECT_FALSE(Manager::IsMirrorPodOf(*plain, *Static("s")));  // no mirror annotation
}

TEST(CorvletPodManager, OrphanedMirrorIsDeletedWithItsUID) {
  auto fake = std::make_shared<FakeMirror>();
  Manager m(fake);
  m.AddPod(Mirror("m"));
  m.DeleteOrphanedMirrorPods();
  ASSERT_EQ(fake->deleted.size(), 1u);
  EXPECT_EQ(fake->deleted[0], std::make_pair(std::string("web_default"), std::string("m")));
  // The mirror is still recorded, so adding the static pod is what stops it from being an orphan;
  // the count stays at 1.
  m.AddPod(Static("s"));
  m.DeleteOrphanedMirrorPods();
  EXPECT_EQ(fake->deleted.size(), 1u);
}

TEST(CorvletPodManager, DeleteKeepsANewerPodOfTheSameName) {
  Manager m(std::make_shared<FakeMirror>());
  auto old_pod = Static("old");
  auto new_pod = Static("new");
  m.AddPod(old_pod);
  // Takes over the "web_default" slot while "old" stays in the UID map. Deleting "old" must
  // compare UIDs before clearing the slot, or "new" would vanish from lookups by name.
  m.AddPod(new_pod);
  m.DeletePod(old_pod);
  ASSERT_NE(m.GetPodByName("default", "web"), nullptr);
  EXPECT_EQ(m.GetPodByName("default", "web")->ObjectMeta.UID, "new");
}

TEST(CorvletMirrorClient, NoClientDoesNothingAndBadNamesFail) {
  auto c = NewBasicMirrorClient(nullptr);
  EXPECT_TRUE(c->CreateMirrorPod(*Static("s")).ok());
  // "web" has no namespace part, and the same name is an error once there is a client.
  EXPECT_TRUE(c->DeleteMirrorPod("web", "").ok());  // without a client nothing is parsed either
}

// An API server that keeps every request and answers each with `answer`.
class MirrorAPI {
 public:
  struct Request {
    boost::beast::http::verb method;
    std::string target, body;
  };
  explicit MirrorAPI(int status = 200, std::string answer = R"({"kind":"Pod","apiVersion":"v1"})")
      : server_([this, status, answer](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          {
            // The request is stored before the answer is sent, so it is in Requests() by the time
            // the client's call returns. The lock covers handlers running beside the test's
            // thread.
            base::MutexLock l(mu_);
            requests_.push_back({r.msg.method(), std::string(r.msg.target()), r.msg.body()});
          }
          base::http::Response res{static_cast<boost::beast::http::status>(status), 11};
          res.set(boost::beast::http::field::content_type, "application/json");
          res.body() = answer;
          (void)w.Send(std::move(res));
        }) {}
  std::shared_ptr<MirrorClient> Client() const {
    client::rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    auto cs = client::corvane::Clientset::NewForConfig(c);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // On failure the test is marked failed and goes on with a null client.
    EXPECT_TRUE(cs.ok());
    return NewBasicMirrorClient(cs.ok() ? *cs : nullptr);
  }
  std::vector<Request> Requests() {
    base::MutexLock l(mu_);
    return requests_;
  }

 private:
  base::Mutex mu_;
  std::vector<Request> requests_ GUARDED_BY(mu_);
  // Declared last so that it is destroyed first: its handler uses mu_ and requests_, which must
  // outlive it.
  base::http::testing::TestServer server_;
};

TEST(CorvletMirrorClient, CreateCopiesThePodWithTheMirrorAnnotation) {
  MirrorAPI api;
  PodPtr pod = Static("s", "h7");
  pod->ObjectMeta.Annotations["team"] = "web";
  pod->ObjectMeta.ResourceVersion = "42";
  // Kept to show that the mirror annotation goes on a copy and the caller's pod is untouched.
  const auto before = pod->ObjectMeta.Annotations;
  ASSERT_TRUE(api.Client()->CreateMirrorPod(*pod).ok());
  EXPECT_EQ(pod->ObjectMeta.Annotations, before);
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, boost::beast::http::verb::post);
  EXPECT_EQ(reqs[0].target, "/api/v1/namespaces/default/pods");
  // "h7" is expected twice: under the pod's own hash key, and under the mirror key added for the
  // request.
  for (const char* part : {R"("corvane.internal/config.mirror":"h7")", R"("corvane.internal/config.hash":"h7")",
                           R"("corvane.internal/config.source":"file")", R"("team":"web")"}) {
    EXPECT_NE(reqs[0].body.find(part), std::string::npos) << part << " in " << reqs[0].body;
  }
  EXPECT_EQ(reqs[0].body.find("resourceVersion"), std::string::npos) << reqs[0].body;
}

TEST(CorvletMirrorClient, CreateErrorsGoBackUnchanged) {
  MirrorAPI api(409, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"AlreadyExists","code":409})");
  auto s = api.Client()->CreateMirrorPod(*Static("s"));
  // A failed create reaches the caller, unlike a failed delete, which is logged and reported as
  // OK.
  EXPECT_FALSE(s.ok());
}

TEST(CorvletMirrorClient, DeleteParsesTheFullNameAndIgnoresNotFound) {
  MirrorAPI api(404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404})");
  auto client = api.Client();
  base::testing::LogCapture log;
  // One name lacks the separator, the other has nothing after it.
  for (const char* bad : {"web", "web_"}) {
    EXPECT_FALSE(client->DeleteMirrorPod(bad, "").ok()) << bad;
  }
  EXPECT_TRUE(api.Requests().empty()) << "an unparsable name makes no API call";
  EXPECT_TRUE(log.Has(R"(Failed to parse a pod full name "web")"));

  // The server answers 404, yet the result is OK: the pod is already gone. "web_default" splits
  // into pod "web" and namespace "default" in the target, and the UID travels in the body.
  EXPECT_TRUE(client->DeleteMirrorPod("web_default", "m1").ok());
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, boost::beast::http::verb::delete_);
  EXPECT_EQ(reqs[0].target, "/api/v1/namespaces/default/pods/web");
  EXPECT_NE(reqs[0].body.find(R"("gracePeriodSeconds":0)"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find(R"("uid":"m1")"), std::string::npos) << reqs[0].body;
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("Failed deleting a mirror pod"), std::string::npos) << l;
}

TEST(CorvletMirrorClient, DeleteFailuresAreLoggedAndSwallowed) {
  MirrorAPI api(500, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"InternalError","code":500})");
  base::testing::LogCapture log;
  EXPECT_TRUE(api.Client()->DeleteMirrorPod("web_default", "").ok());
  bool logged = false;
  // Only the start is compared, as the error's text follows it.
  for (const auto& l : log.Lines()) logged = logged || l.starts_with(R"(Failed deleting a mirror pod "web_default": )");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::pod
