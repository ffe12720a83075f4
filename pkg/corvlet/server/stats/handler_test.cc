/*
 * Exercises the HTTP routes, the request parser and the volume statistics against in-memory fakes.
 * Call dispatches a request in process through a web service container and returns the recorded
 * status and body. FakeProvider chooses its answers by fixed names and by fields the tests set,
 * and keeps the latest container query in asked, so a test can check both what the client got and
 * what the provider was asked. The volume tests use real threads and clocks, and wait for
 * background work under a deadline.
 */
#include "pkg/corvlet/server/stats/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/http/http.h"
#include "base/testing/log_capture.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::corvlet::server::stats {
namespace {

namespace http = ::unicorv::base::http;
namespace ws = ::unicorv::server::server::webservice;

// A provider with one pod "web" in "default" and the cgroups "/" and
// "/system.slice"; it records the requests it was given.
class FakeProvider final : public StatsProvider {
 public:
  base::Result<sc::ContainerInfo> GetContainerInfo(const std::string& pod, const std::string& uid,
                                                   const std::string& container,
                                                   const sc::ContainerInfoRequest& req) override {
    // Joined with bars so that one string comparison covers all arguments: "web_default||app|60"
    // means an empty uid and the default sample count.
    asked = pod + "|" + uid + "|" + container + "|" + std::to_string(req.NumStats);
    if (container == "gone") return base::Status(kErrContainerNotFound);
    if (container == "broken") return base::Internal("disk on fire");
    sc::ContainerInfo i;
    i.Ref.Name = "/pods/" + container;
    return i;
  }
  std::pair<std::map<std::string, sc::ContainerInfoV2>, base::Status> GetContainerInfoV2(
      const std::string&, const sc::RequestOptions&) override {
    // Always fails, so a real summary cannot be built on this provider; the route tests use
    // FixedSummary instead.
    return {{}, base::Internal("unused")};
  }
  base::Result<v1::Node> GetNode() override { return v1::Node{}; }
  NodeCgroups GetNodeConfig() override { return {}; }
  std::optional<v1::Pod> GetPodByName(const std::string& ns, const std::string& name) override {
    if (ns != "default" || name != "web") return std::nullopt;
    v1::Pod p;
    p.ObjectMeta.Name = name;
    p.ObjectMeta.Namespace = ns;
    return p;
  }
  std::vector<v1::Pod> GetPods() override { return pods; }
  std::pair<std::map<std::string, sc::ContainerInfo>, base::Status> GetRawContainerInfo(
      const std::string& name, const sc::ContainerInfoRequest& req, bool sub) override {
    asked = name + "|" + std::to_string(req.NumStats) + "|" + (sub ? "sub" : "");
    std::map<std::string, sc::ContainerInfo> out;
    // The root field affects "/" alone. Each value other than "ok" returns an empty map, with a
    // status that depends on the value.
    if (name == "/" && root != "ok") {
      if (root == "unfound") return {out, base::Status(kErrContainerNotFound)};
      if (root == "broken") return {out, base::Internal("cgroup read failed")};
      return {out, base::OkStatus()};  // "absent": no error, and no entry either
    }
    if (name == "/" || name == "/system.slice") out[name].Ref.Name = name;
    // Returns an entry together with an error, the partial result that the container route must
    // still answer with 200.
    if (name == "/system.slice" && sub) return {out, base::Internal("one child failed")};
    if (out.empty()) return {out, base::Internal("unknown container " + name)};
    return {out, base::OkStatus()};
  }
  base::Result<sc::FsInfo> ImagesFsInfo() override { return sc::FsInfo{}; }
  std::optional<VolumeMap> ListVolumesForPod(const std::string&) override {
    // Counts the call even when volumes is unset, so a test can count measurements without
    // supplying any volume. It is atomic because calculators call this from other threads while
    // the test reads it.
    ++listed;
    return volumes;
  }
  base::Result<sc::FsInfo> RootFsInfo() override { return sc::FsInfo{}; }

  std::string asked;
  std::string root = "ok";  // how "/" answers: ok, absent, unfound, broken
  std::vector<v1::Pod> pods;
  std::optional<VolumeMap> volumes;
  std::atomic<int> listed{0};
};

class FixedSummary final : public SummaryProvider {
 public:
  base::Result<summary::Summary> Get() override {
    summary::Summary s;
    s.Node.NodeName = "node1";
    return s;
  }
};

struct Answer {
  int status;
  std::string body;
};

// Registers the service in a fresh container on each call, so no routing state carries over
// between requests.
Answer Call(const ws::WebServicePtr& s, http::bh::verb method, const std::string& target, std::string body = "") {
  ws::Container c;
  c.Add(s);
  http::Request msg{method, target, 11};
  msg.body() = std::move(body);
  // Runs after the body is set, since it derives the length header from it.
  msg.prepare_payload();
  auto req = http::MakeServerRequest(std::move(msg));
  EXPECT_TRUE(req.ok());
  http::ResponseRecorder rec;
  c.Dispatch(*req, rec);
  auto r = rec.ToResponse();
  return {static_cast<int>(r.result_int()), r.body()};
}

TEST(StatsHandlers, Routes) {
  FakeProvider p;
  FixedSummary summary;
  auto s = CreateHandlers("/stats/", &p, &summary);
  using V = http::bh::verb;
  // Rows with an empty asked stop before the container query: the summary routes use another
  // provider, "{not json" fails in parsing, and the pod in namespace "other" is not found. The
  // "a/../system.slice" row checks that the provider sees the normalised name.
  struct Case {
    V method;
    const char* target;
    const char* body;
    int status;
    const char* asked;   // what the provider was asked ("" : not asked)
    const char* answer;  // a piece of the answer
  } cases[] = {
      {V::get, "/stats/summary", "", 200, "", "\"nodeName\": \"node1\""},
      {V::post, "/stats/summary", "", 200, "", "\"nodeName\": \"node1\""},
      {V::get, "/stats/", "", 200, "/|60|", "\"name\": \"/\""},
      {V::post, "/stats/", R"({"num_stats": 3})", 200, "/|3|", "\"name\": \"/\""},
      {V::post, "/stats/", "{not json", 500, "", "Internal Error: "},
      {V::post, "/stats/container", R"({"containerName": "a/../system.slice", "subcontainers": true})", 200,
       "/system.slice|60|sub", "\"/system.slice\""},
      {V::post, "/stats/container", R"({"containerName": "nowhere"})", 500, "/nowhere|60|", "Internal Error: unknown"},
      {V::get, "/stats/web/app", "", 200, "web_default||app|60", "/pods/app"},
      {V::get, "/stats/default/web/u1/app", "", 200, "web_default|u1|app|60", "/pods/app"},
      {V::get, "/stats/other/web/u1/app", "", 404, "", "no matching container"},
      {V::get, "/stats/web/gone", "", 404, "web_default||gone|60", "no matching container"},
      {V::get, "/stats/web/broken", "", 500, "web_default||broken|60", "Internal Error: disk on fire"},
  };
  for (const auto& c : cases) {
    // The provider is shared by all rows, and a row that stops early would otherwise show the
    // query of the row before it.
    p.asked.clear();
    Answer a = Call(s, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << ": " << a.body;
    EXPECT_EQ(p.asked, c.asked) << c.target << " " << c.body;
    EXPECT_NE(a.body.find(c.answer), std::string::npos) << c.target << ": " << a.body;
  }
}

// Error answers carry the error's text alone, with no line feed added.
TEST(StatsHandlers, ErrorBodiesAreTheTextAlone) {
  FakeProvider p;
  FixedSummary summary;
  auto s = CreateHandlers("/stats/", &p, &summary);
  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"/stats/other/web/u1/app", "", 404, "no matching container"},
      {"/stats/web/gone", "", 404, "no matching container"},
      {"/stats/web/broken", "", 500, "Internal Error: disk on fire"},
      {"/stats/container", R"({"containerName": "nowhere"})", 500, "Internal Error: unknown container /nowhere"},
  };
  for (const auto& c : cases) {
    Answer a = Call(s, http::bh::verb::post, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target;
    // Compares the whole body, so a trailing line feed fails here, where the substring search in
    // the Routes test would let it pass.
    EXPECT_EQ(a.body, c.answer) << c.target;
  }
}

// The root route answers the "/" entry only: a source that has none, or
// says it knows no such container, is a 404; any other failure a 500.
TEST(StatsHandlers, RootStatsNeedTheRootEntry) {
  FixedSummary summary;
  struct Case {
    const char* root;
    int status;
    const char* answer;
  } cases[] = {
      {"absent", 404, "no matching container"},
      {"unfound", 404, "no matching container"},
      {"broken", 500, "Internal Error: cgroup read failed"},
  };
  for (const auto& c : cases) {
    FakeProvider p;
    p.root = c.root;
    Answer a = Call(CreateHandlers("/stats/", &p, &summary), http::bh::verb::get, "/stats/");
    EXPECT_EQ(a.status, c.status) << c.root << ": " << a.body;
    // A match at position 0 also proves that nothing precedes the text, so the two 404 answers
    // carry no "Internal Error: " prefix.
    EXPECT_EQ(a.body.find(c.answer), 0u) << c.root << ": " << a.body;
  }
}

// A failed source names the route and the parsed request in the error log.
TEST(StatsHandlers, FailuresLogTheParsedRequest) {
  FakeProvider p;
  FixedSummary summary;
  auto s = CreateHandlers("/stats/", &p, &summary);
  // Has to exist before the calls whose log lines it is to hold.
  base::testing::LogCapture logs;
  Call(s, http::bh::verb::post, "/stats/container", R"({"containerName": "nowhere", "num_stats": 2})");
  // This request succeeds for its caller; the child's failure shows up only in the log.
  Call(s, http::bh::verb::post, "/stats/container", R"({"containerName": "system.slice", "subcontainers": true})");
  Call(s, http::bh::verb::get, "/stats/web/broken");
  // The record shows the name as the client sent it, "nowhere", while the provider's message has
  // the normalised "/nowhere".
  EXPECT_TRUE(logs.Has("HTTP InternalServerError serving /stats/container {ContainerName:nowhere NumStats:2 "
                       "Start:<nil> End:<nil> Subcontainers:false}: Internal Error: unknown container /nowhere"));
  EXPECT_TRUE(logs.Has("Partial failure issuing GetRawContainerInfo({ContainerName:system.slice NumStats:60 "
                       "Start:<nil> End:<nil> Subcontainers:true}): one child failed"));
  // The pod route logs the full request target. ContainerName is empty because that route takes
  // the container from the path, not from the body.
  EXPECT_TRUE(logs.Has("HTTP InternalServerError serving /stats/web/broken {ContainerName: NumStats:60 Start:<nil> "
                       "End:<nil> Subcontainers:false}: Internal Error: disk on fire"));
}

TEST(StatsHandlers, AnswersAreIndentedJson) {
  FakeProvider p;
  FixedSummary summary;
  Answer a = Call(CreateHandlers("/stats/", &p, &summary), http::bh::verb::get, "/stats/summary");
  // The 17 characters run into the second level: two blanks before "node" (one for every line, one
  // for its level), then three on the next line.
  EXPECT_EQ(a.body.substr(0, 17), "{\n  \"node\": {\n   ") << a.body;
}

TEST(StatsRequestParsing, EmptyBodyKeepsTheDefaults) {
  // Covers both a body of no bytes and one of whitespace alone, which take the same early return
  // in the parser.
  for (const char* body : {"", "  \n"}) {
    auto r = ParseStatsRequest(body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->NumStats, 60);
    EXPECT_EQ(r->ContainerName, "");
    EXPECT_FALSE(r->Subcontainers);
  }
  // Members absent from the JSON keep their defaults: NumStats stays 60 although other members are
  // set.
  auto r = ParseStatsRequest(R"({"start": "2017-06-01T12:00:00Z", "subcontainers": true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->NumStats, 60);
  EXPECT_TRUE(r->Start && r->Subcontainers);
  // Text that is present but malformed is an error, unlike a blank body.
  EXPECT_FALSE(ParseStatsRequest("[").ok());
}

// Returns the stored result on every call, so a volume can be given either fixed figures or a
// fixed failure.
class Metered final : public volume::MetricsProvider {
 public:
  explicit Metered(base::Result<volume::Metrics> m) : m_(std::move(m)) {}
  base::Result<volume::Metrics> GetMetrics() override { return m_; }

 private:
  base::Result<volume::Metrics> m_;
};

TEST(VolumeStats, MeasuresWhatSupportsMetricsAndSkipsTheRest) {
  FakeProvider p;
  v1::Pod pod;
  pod.ObjectMeta.UID = "u1";
  VolumeStatCalculator calc(&p, std::chrono::minutes(1), pod);
  EXPECT_FALSE(calc.GetLatest());  // before the first measurement
  calc.CalcAndStoreStats();
  EXPECT_FALSE(calc.GetLatest());  // no volumes: nothing yet
  p.volumes = VolumeMap{
      {"data", std::make_shared<Metered>(volume::Metrics{.Used = 10, .Capacity = 100, .Available = 90,
                                                         .InodesUsed = 1, .Inodes = 9, .InodesFree = 8})},
      {"secret", std::make_shared<Metered>(base::Status(volume::kErrMetricsNotSupported))},
      {"broken", std::make_shared<Metered>(base::Internal("du failed"))}};
  calc.CalcAndStoreStats();
  auto got = calc.GetLatest();
  ASSERT_TRUE(got);
  // Of the three volumes only "data" remains. Both the unsupported and the failing one are left
  // out, and neither stops the others from being reported.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "data");
  EXPECT_EQ((*got)[0].Fs.UsedBytes, 10u);
  EXPECT_EQ((*got)[0].Fs.InodesFree, 8u);
  p.volumes = VolumeMap{{"secret", std::make_shared<Metered>(base::Status(volume::kErrMetricsNotSupported))}};
  // A new run replaces the earlier figures: "data" is gone. An empty list is still a result,
  // distinct from the missing value seen before any volumes were listed.
  calc.CalcAndStoreStats();
  ASSERT_TRUE(calc.GetLatest());
  EXPECT_TRUE(calc.GetLatest()->empty());  // found, empty
}

// Reads the Linux process status file and returns -1 if it has no thread count line.
int ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the eight characters of "Threads:"; std::stoi passes over the blanks before the
    // number.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A node of many pods holds no thread per pod for their volume figures:
// every calculator measures at once on the shared loops, and none measures
// again once stopped.
TEST(VolumeStats, ManyPodsShareThePeriodicLoops) {
  FakeProvider p;
  constexpr int kPods = 400;
  // Taken before any calculator exists, so the later comparison counts only threads gained since
  // then.
  const int before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<VolumeStatCalculator>> calcs;
  for (int i = 0; i < kPods; ++i) {
    v1::Pod pod;
    pod.ObjectMeta.UID = "u" + std::to_string(i);
    // With a period of an hour, the 60 second waits leave no time for a second periodic run, so
    // 400 listings mean one for each pod.
    calcs.push_back(std::make_unique<VolumeStatCalculator>(&p, std::chrono::hours(1), pod));
    calcs.back()->StartOnce();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p.listed.load() < kPods && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(p.listed.load(), kPods) << "every calculator measures once at its start";
  // A burst of first runs may start a pool thread each on a loaded machine;
  // between runs no calculator holds one, so the burst's threads end once
  // idle. A thread per pod would keep them all.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The bound is 400 / 4 = 100 extra threads, far below one per pod yet with room for the shared
  // pool.
  while (ThreadsOfThisProcess() - before >= kPods / 4 && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(ThreadsOfThisProcess() - before, kPods / 4);
  for (auto& c : calcs) c->StopOnce();
  // Read after every calculator has been stopped, so that any listing made while they are
  // destroyed would change the count.
  const int measured = p.listed.load();
  calcs.clear();
  EXPECT_EQ(p.listed.load(), measured);
  EXPECT_EQ(measured, kPods);
}

TEST(VolumeStats, CacheFollowsThePods) {
  // Declared before the analyzer and so destroyed after it, which keeps the provider alive for
  // calculators that still hold its pointer.
  FakeProvider p;
  FsResourceAnalyzer fs(&p, std::chrono::hours(1));
  v1::Pod a;
  a.ObjectMeta.UID = "a";
  p.pods = {a};
  // An empty map rather than no map: without a map the calculator would store no result, and the
  // wait below would run into its deadline.
  p.volumes = VolumeMap{};
  // Called by hand in place of Start, so the test decides when the cache compares itself with the
  // pod list.
  fs.UpdateCachedPodVolumeStats();
  // The calculator measures on its own thread: wait for its first result.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs.GetPodVolumeStats("a")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first measurement of pod a";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(fs.GetPodVolumeStats("b"));
  p.pods = {};
  // The pod has left the list, so this update must drop its entry together with the stored
  // figures.
  fs.UpdateCachedPodVolumeStats();
  EXPECT_FALSE(fs.GetPodVolumeStats("a"));
}

// The pod and its volumes are set up as in the test above, so the differences are the zero period
// and the use of Start.
TEST(VolumeStats, ZeroPeriodDisablesTheCache) {
  FakeProvider p;
  v1::Pod a;
  a.ObjectMeta.UID = "a";
  p.pods = {a};
  p.volumes = VolumeMap{};
  FsResourceAnalyzer fs(&p, std::chrono::milliseconds(0));
  std::stop_source stop;
  fs.Start(stop.get_token());
  EXPECT_FALSE(fs.GetPodVolumeStats("a"));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server::stats
