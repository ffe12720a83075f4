// Lists served from the watch cache are written from each item's kept bytes;
// every answer must be byte for byte the one encoding the whole list gives.
// Each case serves one request twice over the same cache: through the store
// (spliced where the form allows) and through a lister that only lists
// (the whole list encoded), and compares status, type and body.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "machinery/api/meta/accessor.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/apis/autoscaling/install/install.h"
#include "pkg/apis/autoscaling/types.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/testing/pods.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/generic/testing/memory_storage.h"
#include "server/storage/cacher/cacher.h"
#include "server/storage/cacher/test_pods.h"
#include "server/endpoints/handlers/cached_store_testing.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
namespace api = pkg::api;
namespace autoscaling = pkg::apis::autoscaling;
namespace cacher = storage::cacher;
namespace meta = machinery::api::meta;
namespace reflect = machinery::reflect;
using registry::generic::registry::Store;
using namespace cachedtest;  // NOLINT(build/namespaces)

// One request and what it must leave in the cache. An empty accept lets negotiation take the
// serializer's first media type.
struct Case {
  std::string name;
  std::string target;
  std::string accept;
  bool keeps;  // whether the listed items keep their bytes (a spliced list of items)
};

// Serves each case whole, then from the store, on a fresh cache filled by
// `fill`, and compares the answers.
void ExpectSameAnswers(const KindSpec& kind, const RequestScope& scope, const std::function<void(Env&)>& fill,
                       const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.target + " " + c.accept);
    Env env(kind);
    fill(env);
    // The whole list goes first. Were the store's own handler first, the bytes it keeps would
    // already be counted when the next check asks for none.
    auto whole = Serve(ListResource(std::make_shared<WholeLister>(env.store()), nullptr, scope, false,
                                    std::chrono::seconds(0)),
                       {.target = c.target, .accept = c.accept});
    // Proves that the reference answer was made without kept bytes; were it spliced too, comparing
    // the bodies would prove nothing. It asserts, because the check on keeps further down relies
    // on starting from zero.
    ASSERT_EQ(env.KeptForms(), 0u);
    auto spliced = Serve(ListResource(env.store(), nullptr, scope, false, std::chrono::seconds(0)),
                         {.target = c.target, .accept = c.accept});
    EXPECT_EQ(spliced.status, whole.status) << spliced.body;
    EXPECT_EQ(spliced.header[http::bh::field::content_type], whole.header[http::bh::field::content_type]);
    EXPECT_EQ(spliced.body, whole.body);
    // Checked both ways. A true case that keeps nothing has fallen back to encoding the whole
    // list, which equal bodies would hide; a false case that keeps something was spliced where the
    // table says it is not.
    EXPECT_EQ(env.KeptForms() > 0, c.keeps);
    // A second list answers from the kept bytes alone, and the same.
    auto again = Serve(ListResource(env.store(), nullptr, scope, false, std::chrono::seconds(0)),
                       {.target = c.target, .accept = c.accept});
    EXPECT_EQ(again.body, whole.body);
  }
}

// The forms and selections of a namespaced kind. Kept bytes are expected where at least one item
// is written as compact or indented JSON or as protobuf; an empty result, YAML, a metadata list, a
// list without resourceVersion and a refused Accept header must leave none.
TEST(ListSpliceTest, PodsFromTheCacheAreTheWholeListsBytes) {
  const RequestScope scope = testing::PodScope();
  auto fill = [](Env& env) {
    // The namespace ns holds a, b and c, while d shows up in the lists over all namespaces. The
    // field selector for n1 picks a, c and d, and the one for n2 picks b alone. c is given no
    // labels, so the app!=web selector also meets a pod without that key.
    env.Put(Pod("ns", "a", "n1", {{"app", "web"}}));
    env.Put(Pod("ns", "b", "n2", {{"app", "db"}}));
    env.Put(Pod("ns", "c", "n1"));
    env.Put(Pod("other", "d", "n1", {{"app", "web"}}));
  };
  const std::string ns = "/api/v1/namespaces/ns/pods";
  ExpectSameAnswers(Pods(), scope, fill,
                    {
                        {"json", ns + "?resourceVersion=0", "", true},
                        {"protobuf", ns + "?resourceVersion=0", kProtobuf, true},
                        {"all namespaces", "/api/v1/pods?resourceVersion=0", "", true},
                        {"all namespaces protobuf", "/api/v1/pods?resourceVersion=0", kProtobuf, true},
                        {"label selector", ns + "?resourceVersion=0&labelSelector=app%3Dweb", "", true},
                        {"label selector protobuf", ns + "?resourceVersion=0&labelSelector=app%21%3Dweb", kProtobuf,
                         true},
                        {"field selector", "/api/v1/pods?resourceVersion=0&fieldSelector=spec.nodeName%3Dn1", "",
                         true},
                        {"field selector protobuf",
                         "/api/v1/pods?resourceVersion=0&fieldSelector=spec.nodeName%3Dn2", kProtobuf, true},
                        {"nothing selected", ns + "?resourceVersion=0&labelSelector=app%3Dnone", "", false},
                        {"nothing selected protobuf", ns + "?resourceVersion=0&labelSelector=app%3Dnone",
                         kProtobuf, false},
                        {"empty namespace", "/api/v1/namespaces/empty/pods?resourceVersion=0", "", false},
                        {"empty namespace protobuf", "/api/v1/namespaces/empty/pods?resourceVersion=0", kProtobuf,
                         false},
                        {"pretty", ns + "?resourceVersion=0&pretty=1", "", true},
                        {"pretty by accept", ns + "?resourceVersion=0", "application/json;pretty=1", true},
                        {"any media type", ns + "?resourceVersion=0", "*/*", true},
                        {"yaml", ns + "?resourceVersion=0", "application/yaml", false},
                        {"metadata list", ns + "?resourceVersion=0",
                         "application/json;as=PartialObjectMetadataList;g=meta.cvz.internal;v=v1alpha1", false},
                        {"from the storage", ns, "", false},
                        {"not acceptable", ns + "?resourceVersion=0", "text/html", false},
                    });
}

// Bytes kept for an object must not outlive its change: after each put the same handler has to
// answer with the new object.
TEST(ListSpliceTest, AChangedObjectIsListedWithItsNewBytes) {
  const RequestScope scope = testing::PodScope();
  Env env(Pods());
  env.Put(Pod("ns", "a", "n1", {{"v", "1"}}));
  env.Put(Pod("ns", "b", "n1"));
  auto spliced = ListResource(env.store(), nullptr, scope, false, std::chrono::seconds(0));
  auto whole = ListResource(std::make_shared<WholeLister>(env.store()), nullptr, scope, false, std::chrono::seconds(0));
  // Counts on across the forms, so each put really changes the label: v goes from 1 to 2 in the
  // first round, to 3 in the protobuf round and to 4 in the indented one.
  int version = 1;
  for (const std::string accept : {"", kProtobuf, "application/json;pretty=1"}) {
    SCOPED_TRACE(accept);
    const testing::Req r{.target = "/api/v1/namespaces/ns/pods?resourceVersion=0", .accept = accept};
    // Serving before the put makes the handler keep bytes of the old object in this form, without
    // which there would be nothing stale to answer from.
    auto before = Serve(spliced, r);
    EXPECT_EQ(before.body, Serve(whole, r).body);
    env.Put(Pod("ns", "a", "n1", {{"v", std::to_string(++version)}}), true);
    auto after = Serve(spliced, r);
    EXPECT_EQ(after.body, Serve(whole, r).body);
    // Without this the test could pass on two equally old answers, since both handlers read the
    // same cache.
    EXPECT_NE(after.body, before.body);
  }
}

// Records, as the answer is sent, how many hold each cached item's
// encodings beyond what held them before the request.
class HoldersAtSend : public http::ResponseRecorder {
 public:
  // Takes the base counts at construction, so it must be made before the request runs. The weak
  // pointers let it watch the encodings without adding to the counts it reads.
  explicit HoldersAtSend(std::vector<std::weak_ptr<cacher::ItemEncodings>> items) : items_(std::move(items)) {
    for (const auto& i : items_) before_.push_back(i.use_count());
  }
  base::Status Send(http::Response res) override {
    // Counted before the response is passed on, while the handler is still running, so a reference
    // held by the response or by the handler's own variables shows as a value above zero.
    for (size_t i = 0; i < items_.size(); ++i) extra.push_back(items_[i].use_count() - before_[i]);
    return http::ResponseRecorder::Send(std::move(res));
  }
  // One entry per watched item for each Send. A second Send would append another run, and the
  // comparison with a vector of items.size() zeros would fail.
  std::vector<long> extra;  // NOLINT(runtime/int): use_count's own type

 private:
  std::vector<std::weak_ptr<cacher::ItemEncodings>> items_;
  std::vector<long> before_;  // NOLINT(runtime/int)
};

// By the time the response is sent, the request must have let go of the encodings it read, whether
// it made their bytes or found them kept.
TEST(ListSpliceTest, AnAnswerIsSentWithoutHoldingItsItems) {
  const RequestScope scope = testing::PodScope();
  const std::string ns = "/api/v1/namespaces/ns/pods?resourceVersion=0";
  struct Holding {
    std::string name;
    std::string target;
    std::string accept;
  };
  for (const Holding& c : std::vector<Holding>{
           {"json", ns, ""},
           {"protobuf", ns, kProtobuf},
           {"pretty", ns + "&pretty=1", ""},
           {"pretty by accept", ns, "application/json;pretty=1"},
           {"label selector", ns + "&labelSelector=app%3Dweb", ""},
           {"all namespaces protobuf", "/api/v1/pods?resourceVersion=0", kProtobuf},
       }) {
    SCOPED_TRACE(c.name);
    Env env(Pods());
    // i % 5 == 4 sends p4, p9, p14 and p19 to other, leaving 16 pods in ns. Odd numbers get
    // app=web, so the label selector picks 8 of those 16: p1, p3, p5, p7, p11, p13, p15 and p17.
    for (int i = 0; i < 20; ++i) {
      env.Put(Pod(i % 5 == 4 ? "other" : "ns", "p" + std::to_string(i), "n1",
                  {{"app", i % 2 ? "web" : "db"}}));
    }
    std::vector<std::weak_ptr<cacher::ItemEncodings>> items;
    {
      auto [list, err] = env.cache().watch_cache().WaitUntilFreshAndList(0, {});
      ASSERT_FALSE(err);
      for (const auto& item : list.Items) {
        // A weak pointer made from a null one reports a count of 0 for good, and the test would
        // then pass without watching anything.
        ASSERT_TRUE(item.Encodings);
        items.push_back(item.Encodings);
      }
    }
    ASSERT_EQ(items.size(), 20u);
    const testing::Req r{.target = c.target, .accept = c.accept};
    auto whole = Serve(ListResource(std::make_shared<WholeLister>(env.store()), nullptr, scope, false,
                                    std::chrono::seconds(0)),
                       r);
    // Twice: the first list makes the kept bytes, the second reads them.
    for (int round = 0; round < 2; ++round) {
      HoldersAtSend w(items);
      http::ServerRequest req = testing::MakeRequest(r);
      ListResource(env.store(), nullptr, scope, false, std::chrono::seconds(0))(req, w);
      EXPECT_EQ(w.status, 200) << w.body;
      EXPECT_EQ(w.body, whole.body);
      EXPECT_EQ(w.extra, std::vector<long>(items.size(), 0));  // NOLINT(runtime/int)
    }
  }
}

TEST(ListSpliceTest, AnAuditOfResponseBodiesStillGetsTheList) {
  // The event is shared with the scope, so what the handler records for the audit can be read here
  // after the request.
  auto event = std::make_shared<apis::audit::Event>();
  const RequestScope scope = AuditedPodScope(event);
  Env env(Pods());
  env.Put(Pod("ns", "a", "n1"));
  auto w = Serve(ListResource(env.store(), nullptr, scope, false, std::chrono::seconds(0)),
                 {.target = "/api/v1/namespaces/ns/pods?resourceVersion=0"});
  ASSERT_EQ(w.status, 200) << w.body;
  ASSERT_TRUE(event->ResponseObject.has_value());
  EXPECT_NE(std::string(event->ResponseObject->Raw.data).find("\"name\":\"a\""), std::string::npos);
  // The audit needs the response object, so this request has to encode the whole list, though its
  // form and version would otherwise be spliced; the absence of kept bytes is the sign of it.
  EXPECT_EQ(env.KeptForms(), 0u);
}

TEST(ListSpliceTest, ClusterScopedNodesAreTheWholeListsBytes) {
  const RequestScope scope = NodeScope();
  const KindSpec nodes = Nodes();
  auto fill = [](Env& env) {
    for (const char* name : {"n1", "n2", "n3"}) {
      api::Node n;
      n.ObjectMeta.Name = name;
      // n2 alone is in zone b, so the selector for zone a drops the middle item of the list. The
      // name is compared as a std::string because two char pointers would be compared by address.
      n.ObjectMeta.Labels = {{"zone", name == std::string("n2") ? "b" : "a"}};
      n.Spec.PodCIDR = "10.0.0.0/24";
      env.Put(runtime::MakeObject(std::move(n)));
    }
  };
  ExpectSameAnswers(nodes, scope, fill,
                    {
                        {"json", "/api/v1/nodes?resourceVersion=0", "", true},
                        {"protobuf", "/api/v1/nodes?resourceVersion=0", kProtobuf, true},
                        {"label selector", "/api/v1/nodes?resourceVersion=0&labelSelector=zone%3Da", "", true},
                        {"pretty", "/api/v1/nodes?resourceVersion=0&pretty=1", "", true},
                    });
}

// The cache holds pkg::apis::autoscaling objects while the scope serves v1, so each item is
// converted before it is encoded, and the bytes kept must be those of the converted object.
TEST(ListSpliceTest, AConvertedKindIsTheWholeListsBytesInEachForm) {
  autoscaling::install::InstallDefault();
  // Starts from the pod scope and replaces what ties it to pods: the namer, the resource and the
  // kind. The new namer reuses the pod scope's GetContext.
  RequestScope scope = testing::PodScope();
  auto namer = std::make_shared<ContextBasedNaming>();
  namer->GetContext = scope.GetContext;
  namer->SelfLinkPathPrefix = "/apis/autoscaling/v1/namespaces/";
  scope.Namer = namer;
  scope.Resource = {"autoscaling", "v1", "horizontalpodautoscalers"};
  scope.Kind = {"autoscaling", "v1", "HorizontalPodAutoscaler"};
  KindSpec hpas{.prefix = "horizontalpodautoscalers",
                .type = reflect::TypeOf<autoscaling::HorizontalPodAutoscaler>(),
                .new_obj = [] { return runtime::MakeObject(autoscaling::HorizontalPodAutoscaler{}); },
                .new_list = [] { return runtime::MakeObject(autoscaling::HorizontalPodAutoscalerList{}); }};
  auto fill = [](Env& env) {
    for (const char* name : {"h1", "h2"}) {
      autoscaling::HorizontalPodAutoscaler h;
      h.ObjectMeta.Namespace = "ns";
      h.ObjectMeta.Name = name;
      h.Spec.ScaleTargetRef = {.Kind = "Deployment", .Name = "web"};
      h.Spec.MaxReplicas = 5;
      // The CPU target goes to the v1 field, the pods metric to an annotation.
      autoscaling::MetricSpec cpu{.Type = autoscaling::kResourceMetricSourceType};
      cpu.Resource = autoscaling::ResourceMetricSource{.Name = api::kResourceCPU, .TargetAverageUtilization = 70};
      autoscaling::MetricSpec pods{.Type = autoscaling::kPodsMetricSourceType};
      pods.Pods = autoscaling::PodsMetricSource{.MetricName = "qps",
                                                .TargetAverageValue = machinery::api::resource::MustParse("10")};
      h.Spec.Metrics = {cpu, pods};
      env.Put(runtime::MakeObject(std::move(h)));
    }
  };
  const std::string base = "/apis/autoscaling/v1/namespaces/ns/horizontalpodautoscalers?resourceVersion=0";
  ExpectSameAnswers(hpas, scope, fill,
                    {
                        {"json", base, "", true},
                        {"protobuf", base, kProtobuf, true},
                        {"pretty", base + "&pretty=1", "", true},
                    });

  // One cache listed in turn in each form: every form keeps its own bytes.
  Env env(hpas);
  fill(env);
  auto spliced = ListResource(env.store(), nullptr, scope, false, std::chrono::seconds(0));
  auto whole = ListResource(std::make_shared<WholeLister>(env.store()), nullptr, scope, false, std::chrono::seconds(0));
  // The first round makes each form's bytes and the second reads them. Going through the forms in
  // turn would show bytes kept for one form being answered for another.
  for (int round = 0; round < 2; ++round) {
    for (const std::string accept : {"", kProtobuf, "application/json;pretty=1"}) {
      SCOPED_TRACE(accept);
      const testing::Req r{.target = base, .accept = accept};
      EXPECT_EQ(Serve(spliced, r).body, Serve(whole, r).body);
    }
  }
  EXPECT_EQ(env.KeptForms(), 2u * 3u);  // compact JSON, protobuf and indented JSON per object
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
