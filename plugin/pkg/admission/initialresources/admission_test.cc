// Requests estimated from past usage of the same image, over a usage
// source that answers from a table.
#include "plugin/pkg/admission/initialresources/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "fmt/format.h"
#include "pkg/api/types.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::initialresources {
namespace {

namespace api = ::unicorv::pkg::api;
using machinery::api::resource::MustParse;
using machinery::runtime::MakeObject;
using sadmission::AttributesRecord;
using sadmission::Operation;
using namespace std::chrono_literals;

// Answers by kind, image and tag mode alone; namespace, percentile and times do not affect the
// answer but are recorded in asked.
class TableSource final : public DataSource {
 public:
  using Key = std::tuple<Kind, std::string, bool>;  // kind, image, exact tag
  base::Result<Usage> GetUsagePercentile(Kind kind, int percentile, const std::string& image, const std::string& ns,
                                         bool exact, base::clock::Time start, base::clock::Time end) override {
    // Recorded before the failure and lookup below, so failed and empty queries show up too. The
    // last part is the window's length in whole hours.
    asked.push_back(fmt::format("{} {} {} p{} ns={} {}h", kind == Kind::kCPU ? "cpu" : "memory", image,
                                exact ? "exact" : "any", percentile, ns,
                                std::chrono::duration_cast<std::chrono::hours>(end - start).count()));
    if (image == "broken") return base::Unavailable("source down");
    auto it = usage.find({kind, image, exact});
    // An unknown image yields zero samples instead of an error, which is under the threshold and
    // so leads to no estimate.
    return it == usage.end() ? Usage{} : it->second;
  }
  std::map<Key, Usage> usage;
  std::vector<std::string> asked;
};

api::Container C(const std::string& name, const std::string& image, api::ResourceList requests = {}) {
  api::Container c;
  c.Name = name;
  c.Image = image;
  c.Resources.Requests = std::move(requests);
  return c;
}

// The clock is declared before the plugin because the plugin keeps a raw pointer to it; members
// are destroyed in reverse order, so the clock outlives its user.
struct Fixture {
  base::clock::FakeClock clock;
  std::shared_ptr<TableSource> source = std::make_shared<TableSource>();
  Plugin plugin{Plugin::Options{.percentile = 90, .namespace_only = false, .clock = &clock}};
  Fixture() {
    // CPU values are millicores and memory values bytes: 250 is 250m, and 64 << 20 is 67108864, or
    // 64Mi. The second number of each value is the sample count.
    source->usage = {
        {{Kind::kCPU, "web:1.2", true}, {250, 100}},
        {{Kind::kMemory, "web:1.2", true}, {1, 5}},          // too few samples: fall back
        {{Kind::kMemory, "web:1.2", false}, {64 << 20, 500}},  // any tag over the month
        {{Kind::kMemory, "setup:3", true}, {1 << 20, 40}},
    };
    plugin.SetDataSource(source);
  }
  // Returns a copy of the pod as the plugin left it, and checks on the way that admission gave no
  // error. The request carries no user, which this plugin does not look at.
  api::Pod Admit(api::Pod pod, std::string sub = "") {
    auto obj = MakeObject(pod);
    AttributesRecord a({"", "v1", "Pod"}, "team", "p", {"", "v1", "pods"}, sub, Operation::kCreate, obj, nullptr,
                       nullptr);
    EXPECT_FALSE(plugin.Admit({}, a));
    return *obj->As<api::Pod>();
  }
};

TEST(InitialResources, EstimatesMissingRequests) {
  struct Case {
    const char* what;
    std::vector<api::Container> init, containers;
    std::map<std::string, api::ResourceList> want;  // container name -> requests
    std::string note;                                // empty: no annotation
  };
  const std::vector<Case> cases = {
      {"both from past usage", {}, {C("web", "web:1.2")},
       {{"web", {{"cpu", MustParse("250m")}, {"memory", MustParse("64Mi")}}}},
       "Initial Resources plugin set: cpu, memory request for container web"},
      {"a request given is kept", {}, {C("web", "web:1.2", {{"cpu", MustParse("1")}})},
       {{"web", {{"cpu", MustParse("1")}, {"memory", MustParse("64Mi")}}}},
       "Initial Resources plugin set: memory request for container web"},
      {"init containers too", {C("setup", "setup:3")}, {C("web", "web:1.2", {{"cpu", MustParse("1")}, {"memory", MustParse("1Gi")}})},
       {{"setup", {{"memory", MustParse("1Mi")}}}, {"web", {{"cpu", MustParse("1")}, {"memory", MustParse("1Gi")}}}},
       "Initial Resources plugin set: memory request for init container setup"},
      {"an image nobody ran", {}, {C("new", "fresh:1")}, {{"new", {}}}, ""},
      {"a source that fails", {}, {C("b", "broken")}, {{"b", {}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture per case keeps recorded queries and plugin state from carrying over.
    Fixture f;
    api::Pod pod;
    pod.Spec.InitContainers = c.init;
    pod.Spec.Containers = c.containers;
    api::Pod out = f.Admit(pod);
    for (const auto* list : {&out.Spec.InitContainers, &out.Spec.Containers}) {
      for (const auto& ctr : *list) {
        // at() throws for a container that is not in want, so each row must list all its
        // containers, including those that expect no requests.
        const auto& want = c.want.at(ctr.Name);
        // Comparing the sizes catches a request that was added but not expected; the loop below
        // looks only at expected names.
        ASSERT_EQ(ctr.Resources.Requests.size(), want.size()) << ctr.Name;
        // Cmp compares amounts, so 67108864 and 64Mi are equal however they are written.
        for (const auto& [k, v] : want) EXPECT_EQ(ctr.Resources.Requests.at(k).Cmp(v), 0) << ctr.Name << " " << k;
      }
    }
    // A missing annotation is read as the empty string, which is what rows without changes expect.
    auto it = out.ObjectMeta.Annotations.find(kAnnotation);
    EXPECT_EQ(it == out.ObjectMeta.Annotations.end() ? "" : it->second, c.note);
  }
}

TEST(InitialResources, ExactTagForAWeekThenAnyTagForAMonth) {
  Fixture f;
  api::Pod pod;
  pod.Spec.Containers = {C("web", "web:1.2")};
  f.Admit(pod);
  // CPU has 100 samples for the exact tag and stops after one query. Memory has only 5, so a
  // second query follows for any tag. The windows are 7 * 24 = 168 and 30 * 24 = 720 hours.
  EXPECT_EQ(f.source->asked, (std::vector<std::string>{"cpu web:1.2 exact p90 ns= 168h", "memory web:1.2 exact p90 ns= 168h",
                                                       "memory web:1.2 any p90 ns= 720h"}));

  // Per namespace when asked to; subresources and a missing source leave
  // pods alone.
  Fixture ns;
  // Borrows the fixture's clock and source but not its plugin, so asked holds only the queries of
  // this one.
  Plugin scoped(Plugin::Options{.percentile = 50, .namespace_only = true, .clock = &ns.clock});
  scoped.SetDataSource(ns.source);
  auto obj = MakeObject(pod);
  AttributesRecord a({"", "v1", "Pod"}, "team", "p", {"", "v1", "pods"}, "", Operation::kCreate, obj, nullptr, nullptr);
  EXPECT_FALSE(scoped.Admit({}, a));
  // The request's namespace "team" and the 50th percentile must reach the source unchanged.
  EXPECT_EQ(ns.source->asked.front(), "cpu web:1.2 exact p50 ns=team 168h");

  Fixture sub;
  EXPECT_TRUE(sub.Admit(pod, "status").Spec.Containers[0].Resources.Requests.empty());
  // Has no data source, so the pod must come out equal to the one put in.
  Plugin bare(Plugin::Options{});
  auto untouched = MakeObject(pod);
  AttributesRecord b({"", "v1", "Pod"}, "team", "p", {"", "v1", "pods"}, "", Operation::kCreate, untouched, nullptr,
                     nullptr);
  EXPECT_FALSE(bare.Admit({}, b));
  EXPECT_EQ(*untouched->As<api::Pod>(), pod);
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::initialresources
