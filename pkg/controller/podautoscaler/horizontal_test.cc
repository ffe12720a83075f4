/*
 * Drives the horizontal pod autoscaler controller by hand, one key at a time, against in-memory
 * fakes, and checks what it writes. A test sets up load with Load and an autoscaler with PutHPA,
 * calls ReconcileKey or ProcessNextWorkItem, then reads the recorded scale writes, status writes
 * and events. Load overwrites the scale's counts and selector, so a test that wants other values
 * there sets them after Load. One fake clock serves both the controller and the metric timestamp,
 * so windows and retry delays are exact and no test sleeps. The scale-up limit and the condition
 * list are tested as plain functions, without a Fixture.
 */
#include "pkg/controller/podautoscaler/horizontal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "base/mutex.h"
#include "machinery/reflect/json.h"
#include "pkg/apis/autoscaling/v1/register.h"
#include "pkg/controller/podautoscaler/test_fakes.h"
#include "pkg/controller/testing/fake_recorder.h"

namespace unicorv::pkg::controller::podautoscaler {
namespace {

using namespace std::chrono_literals;
using testing::FakeMetrics;
using testing::FakePods;
using testing::MakePods;

// Holds one scale and hands it out whatever kind, namespace or name is asked for. A set error
// makes the matching call fail until the test clears it.
class FakeScales final : public ScaleClient {
 public:
  Scale scale;
  Error get_err, update_err;
  std::vector<int32_t> writes;
  std::pair<Scale, Error> Get(const std::string&, const std::string&, const std::string&) override {
    return {scale, get_err};
  }
  // The count is recorded before the error check, so `writes` lists attempts, refused ones
  // included. Success changes only Spec.Replicas; Status.Replicas stays as Load set it, like a
  // target whose pods have not caught up yet.
  std::pair<Scale, Error> Update(const std::string&, const std::string&, const Scale& s) override {
    writes.push_back(s.Spec.Replicas);
    if (update_err) return {{}, update_err};
    scale.Spec.Replicas = s.Spec.Replicas;
    return {scale, {}};
  }
};

// Records status writes and accepts them without fail. Nothing is copied back to the informer's
// cache, so a second reconciliation sees the old status unless the test stores the written object
// itself, as SteadyStateWritesNothing does.
class FakeAutoscalers final : public AutoscalerClient {
 public:
  std::vector<autoscalingv1::HorizontalPodAutoscaler> writes;
  std::pair<autoscalingv1::HorizontalPodAutoscaler, Error> UpdateStatus(
      const autoscalingv1::HorizontalPodAutoscaler& hpa) override {
    writes.push_back(hpa);
    return {hpa, {}};
  }
};

// Fractions of a second are cut off. The fixture's clock starts on a whole second and the tests
// step it by whole seconds, so no window comparison shifts by rounding.
Time At(base::clock::Time t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return Time::Unix(s, 0);
}

// A controller wired to fakes, with an empty cache and no recorded writes. Table tests build a new
// one per case, so a case cannot see the status, events or last scale time of the one before.
class Fixture {
 public:
  Fixture() {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    // The clientset serves only to build the informer factory. Scales, statuses and events go
    // through the fakes passed in the Deps below.
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    clock_.SetTime(base::clock::Time(std::chrono::seconds(1'000'000)));
    // The forbidden windows are measured at the time of the metric sample, so the sample must
    // carry the clock's time. It is set once here and does not follow later steps of the clock.
    metrics_->timestamp = At(clock_.Now());
    HorizontalController::Deps d;
    d.scales = scales_;
    d.autoscalers = autoscalers_;
    d.calculator = std::make_shared<ReplicaCalculator>(metrics_, pods_);
    // A recorder has to be given here, since a null one would send events to the API server.
    d.recorder = recorder_;
    d.clock = &clock_;
    auto hpas = factory_->Autoscaling().V1().HorizontalPodAutoscalers();
    // The default windows apply: 30 seconds between tries, 3 minutes for scale-ups and 5 for
    // scale-downs. The times used in the tests below rely on these values.
    controller_ = HorizontalController::New(d, hpas.Informer(), hpas.Lister());
  }
  // Target CPU 50%; `pods` pods requesting 500m each and using `usage` each.
  void Load(int32_t current, int64_t usage) {
    // Spec is the count asked for and Status the count observed. They start equal, and a test that
    // needs them to differ changes one after this call.
    scales_->scale.Spec.Replicas = current;
    scales_->scale.Status.Replicas = current;
    scales_->scale.Status.Selector = std::map<std::string, std::string>{{"app", "web"}};
    std::vector<testing::PodSpec> specs;
    metrics_->pods.clear();
    // A pod and its metric share a name, so none of the pods lacks a sample. With 500m requested
    // and a 50% target, usage 250 is exactly on target, and 2 pods using 375 propose 2 * 75 / 50 =
    // 3.
    for (int i = 0; i < current; ++i) {
      specs.push_back({"p" + std::to_string(i)});
      metrics_->pods["p" + std::to_string(i)] = usage;
    }
    pods_->pods = MakePods(specs);
  }
  // Puts the autoscaler "ns/web" straight into the informer's index, so the lister finds it
  // although the factory is never started. A second call replaces the first object. Without
  // `last_scale` no forbidden window holds a change back.
  void PutHPA(int32_t max, std::optional<int32_t> min = 1, std::optional<Time> last_scale = std::nullopt,
              std::map<std::string, std::string> annotations = {}) {
    autoscalingv1::HorizontalPodAutoscaler h;
    h.ObjectMeta.Annotations = std::move(annotations);
    h.ObjectMeta.Name = "web";
    h.ObjectMeta.Namespace = "ns";
    h.ObjectMeta.ResourceVersion = std::to_string(++rv_);
    // Kind and name, joined with the namespace, give the "Deployment/ns/web" found in the expected
    // error texts.
    h.Spec.ScaleTargetRef = {"Deployment", "web", "extensions/v1beta1"};
    h.Spec.MinReplicas = min;
    h.Spec.MaxReplicas = max;
    h.Spec.TargetCPUUtilizationPercentage = 50;
    h.Status.LastScaleTime = last_scale;
    auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(h));
    // A failed ASSERT returns from this helper only; the calling test goes on and then fails on
    // its own checks.
    ASSERT_TRUE(factory_->Autoscaling().V1().HorizontalPodAutoscalers().Informer()->GetIndexer()->Update(ref).ok());
  }
  // The last written status, in the internal form (conditions read back).
  autoscaling::HorizontalPodAutoscalerStatus LastStatus() {
    // EXPECT together with an early return, because ASSERT may not be used in a function that
    // returns a value. An empty status then fails the caller's comparisons instead of reading past
    // an empty vector.
    EXPECT_FALSE(autoscalers_->writes.empty());
    if (autoscalers_->writes.empty()) return {};
    autoscaling::HorizontalPodAutoscaler out;
    EXPECT_TRUE(autoscalingv1::Convert_v1_HorizontalPodAutoscaler_To_autoscaling_HorizontalPodAutoscaler(
                    autoscalers_->writes.back(), &out)
                    .ok());
    return out.Status;
  }
  // Status and reason joined by a space, such as "False BackoffBoth". A type that was not set
  // gives an empty string, which matches none of the expected values.
  std::string Condition(const std::string& type) {
    for (const auto& c : LastStatus().Conditions) {
      if (c.Type == type) return c.Status + " " + c.Reason;
    }
    return "";
  }
  std::string ConditionMessage(const std::string& type) {
    for (const auto& c : LastStatus().Conditions) {
      if (c.Type == type) return c.Message;
    }
    return "";
  }

  // The controller holds a plain pointer to this clock. Members are destroyed in reverse order, so
  // the clock must stay declared ahead of controller_ to outlive it.
  base::clock::FakeClock clock_;
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  // The fakes get their values before the constructor's body runs, which is why it can already use
  // them to fill the Deps.
  std::shared_ptr<FakeScales> scales_ = std::make_shared<FakeScales>();
  std::shared_ptr<FakeAutoscalers> autoscalers_ = std::make_shared<FakeAutoscalers>();
  std::shared_ptr<FakeMetrics> metrics_ = std::make_shared<FakeMetrics>();
  std::shared_ptr<FakePods> pods_ = std::make_shared<FakePods>();
  std::shared_ptr<controller::testing::FakeRecorder> recorder_ = std::make_shared<controller::testing::FakeRecorder>();
  std::shared_ptr<HorizontalController> controller_;
  int rv_ = 0;
};

TEST(CalculateScaleUpLimit, TwiceOrFour) {
  // Twice a count past 2^30 is held to what a count holds.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Doubling overtakes the floor of 4 just above 2, where both give 4. At 1 << 30 the double is
  // 2147483648, one more than an int32_t holds.
  for (auto [current, want] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 4}, {2, 4}, {3, 6}, {10, 20}, {1 << 30, kMax}, {kMax, kMax}}) {
    EXPECT_EQ(CalculateScaleUpLimit(current), want) << current;
  }
}

// A type is appended when first set and keeps its place; its transition
// time moves only when its status flips, while reason and message are
// always rewritten.
TEST(SetConditionInList, TransitionTimeMovesOnlyWithTheStatus) {
  const Time t1 = Time::Unix(100, 0), t2 = Time::Unix(200, 0), t3 = Time::Unix(300, 0);
  auto list = SetConditionInList({}, "AbleToScale", "True", "SucceededGetScale", "got it", t1);
  list = SetConditionInList(std::move(list), "ScalingActive", "False", "ScalingDisabled", "off", t1);
  // The status is "True" again, so only reason and message change and the time must stay at t1,
  // not t2.
  list = SetConditionInList(std::move(list), "AbleToScale", "True", "ReadyForNewScale", "ready", t2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Type, "AbleToScale");
  EXPECT_EQ(list[0].Reason, "ReadyForNewScale");
  EXPECT_EQ(list[0].Message, "ready");
  EXPECT_EQ(list[0].LastTransitionTime, t1);
  // The flip to "False" takes the new time t3. The other entry keeps its place and its t1, so
  // setting one type leaves the other alone.
  list = SetConditionInList(std::move(list), "AbleToScale", "False", "BackoffBoth", "wait", t3);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Status, "False");
  EXPECT_EQ(list[0].LastTransitionTime, t3);
  EXPECT_EQ(list[1].Type, "ScalingActive");
  EXPECT_EQ(list[1].LastTransitionTime, t1);
}

// Runs one reconciliation per row and follows the count from the proposal through the clamps to
// the scale, the status and the event.
TEST(HorizontalController, ScalesWithinBoundsAndRate) {
  struct Case {
    const char* what;
    int32_t current;
    // Sets the proposal as current * (usage / 500) / 0.5, rounded up. 1250 is 250% of the request,
    // five times the target, so 2 becomes 10; 625 takes 10 to 25; 25 takes 4 to 0.4, hence 1,
    // which the minimum lifts to 2.
    int64_t usage;  // of 500m requested, target 50%
    int32_t max;
    std::optional<int32_t> min;
    int32_t want;
    // An empty `limited` or `event` means that the row does not check it, not that nothing was
    // recorded. The row above the maximum leaves `limited` empty.
    std::string limited;  // the ScalingLimited condition, when set
    std::string event;
  } cases[] = {
      {"proposal 10 from 2 is held to the maximum, not lifted to the rate limit of 4", 2, 1250, 3, 1, 3,
       "True TooManyReplicas", "Normal SuccessfulRescale New size: 3; reason: cpu resource utilization (percentage of "
                               "request) above target"},
      {"proposal 25 from 10 is held to the rate limit of 20", 10, 625, 30, 1, 20, "True ScaleUpLimit", ""},
      {"within range", 2, 375, 10, 1, 3, "False DesiredWithinRange", ""},
      {"a scale-down stops at the minimum", 4, 25, 10, 2, 2, "True TooFewReplicas",
       "Normal SuccessfulRescale New size: 2; reason: All metrics below target"},
      {"above the maximum goes down at once", 5, 250, 3, 1, 3, "",
       "Normal SuccessfulRescale New size: 3; reason: Current number of replicas above Spec.MaxReplicas"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Load(c.current, c.usage);
    f.PutHPA(c.max, c.min);
    // An Error is true when it holds a failure, so ASSERT_FALSE means that the reconciliation
    // succeeded.
    ASSERT_FALSE(f.controller_->ReconcileKey("ns/web")) << c.what;
    EXPECT_EQ(f.scales_->writes, std::vector<int32_t>{c.want}) << c.what;
    auto st = f.LastStatus();
    EXPECT_EQ(st.DesiredReplicas, c.want) << c.what;
    // The status keeps the count observed before the rescale, while DesiredReplicas already holds
    // the new one.
    EXPECT_EQ(st.CurrentReplicas, c.current) << c.what;
    EXPECT_TRUE(st.LastScaleTime) << c.what;
    EXPECT_FALSE(st.ObservedGeneration) << c.what;
    if (!c.limited.empty()) EXPECT_EQ(f.Condition("ScalingLimited"), c.limited) << c.what;
    EXPECT_EQ(f.Condition("AbleToScale"), "True SucceededRescale") << c.what;
    if (!c.event.empty()) EXPECT_EQ(f.recorder_->events(), std::vector<std::string>{c.event}) << c.what;
  }
}

// Starts at 4 replicas and varies only the load and the age of the last change. Usage 1000
// proposes 16, which the rate limit cuts to 8; usage 25 proposes 1. After 2 minutes both windows
// are open, hence BackoffBoth; after 4 only the 5-minute one for scale-downs is.
TEST(HorizontalController, ForbiddenWindowsHoldScaleChanges) {
  struct Case {
    const char* what;
    base::clock::Duration since_last;
    int64_t usage;
    bool scaled;
    std::string able;
  } cases[] = {
      {"a scale-up 4 minutes after the last change", 4min, 1000, true, "True SucceededRescale"},
      {"a scale-down 4 minutes after is held", 4min, 25, false, "False BackoffDownscale"},
      {"a scale-up 2 minutes after is held", 2min, 1000, false, "False BackoffBoth"},
      {"a scale-down 6 minutes after", 6min, 25, true, "True SucceededRescale"},
      // The window ends strictly after last + window, measured at the sample time.
      {"a scale-up exactly 3 minutes after is held", 3min, 1000, false, "False BackoffBoth"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Load(4, c.usage);
    // The age is taken from the same clock that stamped the sample, so the 3-minute row falls
    // exactly on the window's edge.
    f.PutHPA(20, 1, At(f.clock_.Now() - c.since_last));
    ASSERT_FALSE(f.controller_->ReconcileKey("ns/web")) << c.what;
    EXPECT_EQ(!f.scales_->writes.empty(), c.scaled) << c.what;
    EXPECT_EQ(f.Condition("AbleToScale"), c.able) << c.what;
    // A held change reports the current count as desired, not the proposal that was held back.
    if (!c.scaled) EXPECT_EQ(f.LastStatus().DesiredReplicas, 4) << c.what;
  }
}

TEST(HorizontalController, TargetsThatAreNotScaledByMetrics) {
  Fixture f;
  f.Load(3, 1000);
  // A Spec count of 0 switches autoscaling off even though 3 replicas are still observed and the
  // load is high. The status then repeats the observed 3 as desired and lists no metrics.
  f.scales_->scale.Spec.Replicas = 0;
  f.PutHPA(10);
  ASSERT_FALSE(f.controller_->ReconcileKey("ns/web"));
  EXPECT_TRUE(f.scales_->writes.empty());
  EXPECT_EQ(f.Condition("ScalingActive"), "False ScalingDisabled");
  EXPECT_EQ(f.LastStatus().DesiredReplicas, 3);
  EXPECT_TRUE(f.LastStatus().CurrentMetrics.empty());

  Fixture g;
  g.Load(0, 0);
  // Two replicas are asked for but none observed. The observed 0 is what counts against the
  // minimum, so 2 is written although Spec already says 2.
  g.scales_->scale.Spec.Replicas = 2;
  g.PutHPA(10, 2);
  ASSERT_FALSE(g.controller_->ReconcileKey("ns/web"));
  EXPECT_EQ(g.scales_->writes, std::vector<int32_t>{2});

  // Gone from the cache: nothing to do.
  Fixture h;
  EXPECT_FALSE(h.controller_->ReconcileKey("ns/web"));
}

// Three steps that can fail: reading the scale, writing it and computing the count. Even then a
// status is written, so the condition tells why, and the error goes back to the caller, which
// retries the key.
TEST(HorizontalController, FailuresAreRecordedAndReturned) {
  Fixture f;
  f.Load(2, 1250);
  f.PutHPA(10);
  f.scales_->get_err = Error(base::Internal("no scale"));
  EXPECT_EQ(f.controller_->ReconcileKey("ns/web").Text(),
            "failed to query scale subresource for Deployment/ns/web: no scale");
  EXPECT_EQ(f.Condition("AbleToScale"), "False FailedGetScale");
  // The event carries the bare cause; only the returned error adds which target was being queried.
  EXPECT_EQ(f.recorder_->events(), std::vector<std::string>{"Warning FailedGetScale no scale"});

  Fixture g;
  g.Load(2, 1250);
  g.PutHPA(10);
  g.scales_->update_err = Error(base::Internal("refused"));
  EXPECT_EQ(g.controller_->ReconcileKey("ns/web").Text(), "failed to rescale Deployment/ns/web: refused");
  EXPECT_EQ(g.Condition("AbleToScale"), "False FailedUpdateScale");
  EXPECT_FALSE(g.LastStatus().LastScaleTime);  // the windows do not restart

  Fixture h;
  h.Load(2, 1250);
  // With no selector map and no selector string, the pods cannot be listed, so the computation
  // fails before any metric counts.
  h.scales_->scale.Status.Selector.reset();
  h.PutHPA(10);
  EXPECT_EQ(h.controller_->ReconcileKey("ns/web").Text(),
            "failed to compute desired number of replicas based on listed metrics for Deployment/ns/web: selector is "
            "required");
  EXPECT_EQ(h.Condition("ScalingActive"), "False InvalidSelector");
}

// Object metrics ahead of the CPU target; the fake answers every object
// metric with one value, so the targets set each proposal (current 2).
autoscaling::MetricSpec ObjectTarget(const std::string& metric, const char* target) {
  autoscaling::MetricSpec m;
  m.Type = autoscaling::kObjectMetricSourceType;
  m.Object = autoscaling::ObjectMetricSource{{"Deployment", "web", "extensions/v1beta1"}, metric,
                                              machinery::api::resource::MustParse(target)};
  return m;
}

// The metric that proposes the most replicas is named in the ScalingActive message, and a later
// one must propose strictly more to take over. With 2 replicas and a value of 300, a target of 100
// proposes 6 and a target of 300 proposes 2; the CPU target comes last and proposes 2.
TEST(HorizontalController, TheLargestProposalNamesTheMetric) {
  constexpr char kCPU[] = "cpu resource utilization (percentage of request)";
  struct Case {
    const char* what;
    int64_t object_value;
    std::vector<autoscaling::MetricSpec> objects;
    std::string winner;
  } cases[] = {
      {"equal proposals keep the first", 300, {ObjectTarget("first", "100"), ObjectTarget("second", "100")},
       "Deployment metric first"},
      {"a larger later proposal wins", 300, {ObjectTarget("first", "300"), ObjectTarget("second", "100")},
       "Deployment metric second"},
      {"a first proposal of 0 gives way", 0, {ObjectTarget("idle", "100")}, kCPU},
      {"a smaller later proposal does not", 300, {ObjectTarget("first", "100")}, "Deployment metric first"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Load(2, 250);  // CPU on target: proposes 2
    // The fake's value is in thousandths, so 300 against a target of "100" is a ratio of 3.
    f.metrics_->object_value = c.object_value * 1000;
    // The v1 spec has a field for the CPU target only, so the other metrics travel as JSON in an
    // annotation and come back when the object is converted.
    auto annotation = machinery::reflect::ToJson(c.objects);
    ASSERT_TRUE(annotation.ok());
    f.PutHPA(10, 1, std::nullopt, {{autoscalingv1::kMetricsAnnotation, *annotation}});
    ASSERT_FALSE(f.controller_->ReconcileKey("ns/web")) << c.what;
    EXPECT_EQ(f.ConditionMessage("ScalingActive"),
              "the HPA was able to succesfully calculate a replica count from " + c.winner)
        << c.what;
    // A losing metric is still reported: the status has one entry per object metric plus one for
    // CPU.
    EXPECT_EQ(f.LastStatus().CurrentMetrics.size(), c.objects.size() + 1) << c.what;
  }
}

// The scale can carry its selector as a map or as a string. A map with entries wins and the string
// is then not even parsed, as the row with the broken "app in (" shows; an empty map counts as no
// map.
TEST(HorizontalController, TheScalesSelectorMapOrString) {
  struct Case {
    const char* what;
    std::optional<std::map<std::string, std::string>> map;
    std::string text;
    std::string want_selector;  // the pods listed by it
    std::string want_error;     // empty: scaled by the CPU target
  } cases[] = {
      {"an empty map: the string is parsed", std::map<std::string, std::string>{}, "tier=db", "tier=db", ""},
      {"no map: the string is parsed", std::nullopt, "tier!=db", "tier!=db", ""},
      {"a map wins over the string", std::map<std::string, std::string>{{"app", "web"}}, "app in (", "app=web", ""},
      {"a string that does not parse", std::nullopt, "app in (", "",
       "couldn't convert selector into a corresponding internal selector object: "},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Load(2, 500);  // CPU at twice the target: proposes 4
    f.scales_->scale.Status.Selector = c.map;
    f.scales_->scale.Status.TargetSelector = c.text;
    f.PutHPA(10);
    Error err = f.controller_->ReconcileKey("ns/web");
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
      // The write of 4 shows that the selector was good enough to list pods and compute from them,
      // not merely accepted.
      EXPECT_EQ(f.scales_->writes, std::vector<int32_t>{4}) << c.what;
      EXPECT_EQ(f.pods_->selector, c.want_selector) << c.what;
      continue;
    }
    EXPECT_NE(err.Text().find(c.want_error), std::string::npos) << c.what << ": " << err.Text();
    EXPECT_EQ(f.Condition("ScalingActive"), "False InvalidSelector") << c.what;
    // Only the start is compared, since the parser's own text follows it.
    EXPECT_EQ(f.ConditionMessage("ScalingActive").rfind(c.want_error, 0), 0u) << c.what;
    EXPECT_TRUE(f.scales_->writes.empty()) << c.what;
  }
}

// Each kind of metric that cannot be computed: one Warning event, the
// condition's reason and message, and the returned error, all naming the
// calculator's own text.
TEST(HorizontalController, AMetricThatFailsStopsTheComputation) {
  autoscaling::MetricSpec pods;
  pods.Type = autoscaling::kPodsMetricSourceType;
  pods.Pods = autoscaling::PodsMetricSource{"qps", machinery::api::resource::MustParse("10")};
  autoscaling::MetricSpec raw;
  raw.Type = autoscaling::kResourceMetricSourceType;
  raw.Resource = autoscaling::ResourceMetricSource{"memory", std::nullopt, machinery::api::resource::MustParse("100Mi")};
  // Neither target is set, so the failure comes from the spec itself and not from a metrics query.
  autoscaling::MetricSpec untargeted;
  untargeted.Type = autoscaling::kResourceMetricSourceType;
  untargeted.Resource = autoscaling::ResourceMetricSource{"memory", std::nullopt, std::nullopt};
  autoscaling::MetricSpec unknown;
  // The quote and the line break must appear escaped in the message, so that an odd type name
  // cannot split it over two lines.
  unknown.Type = "Ext\"ernal\n";
  constexpr char kNeither[] = "invalid resource metric source: neither a utilization target nor a value target was set";
  constexpr char kUnknown[] = "unknown metric source type \"Ext\\\"ernal\\n\"";
  struct Case {
    const char* what;
    autoscaling::MetricSpec spec;
    bool query_fails;
    // `cause` is the text shared by the event, the condition and the error. `error` is the prefix
    // found in the returned error only, and is empty where the spec itself is at fault.
    std::string reason, cause, error;
  } cases[] = {
      {"object", ObjectTarget("hits", "100"), true, "FailedGetObjectMetric",
       "unable to get metric hits: boom on Deployment ns/web", "failed to get object metric value: "},
      {"pods", pods, true, "FailedGetPodsMetric", "unable to get metric qps: boom", "failed to get pods metric value: "},
      {"resource value", raw, true, "FailedGetResourceMetric", "unable to get metrics for resource memory: boom",
       "failed to get memory utilization: "},
      {"resource utilization", {}, true, "FailedGetResourceMetric", "unable to get metrics for resource cpu: boom",
       "failed to get cpu utilization: "},
      {"resource without a target", untargeted, false, "FailedGetResourceMetric", kNeither, ""},
      {"unknown type", unknown, false, "InvalidMetricSourceType", kUnknown, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Load(2, 500);
    if (c.query_fails) f.metrics_->err = Error(base::Internal("boom"));
    std::map<std::string, std::string> annotations;
    // An empty type marks the utilization row: without the annotation, the CPU target is the only
    // metric and so the one that fails.
    if (!c.spec.Type.empty()) {  // else the v1 CPU target alone
      auto annotation = machinery::reflect::ToJson(std::vector<autoscaling::MetricSpec>{c.spec});
      ASSERT_TRUE(annotation.ok());
      annotations[autoscalingv1::kMetricsAnnotation] = *annotation;
    }
    f.PutHPA(10, 1, std::nullopt, annotations);
    EXPECT_EQ(f.controller_->ReconcileKey("ns/web").Text(),
              "failed to compute desired number of replicas based on listed metrics for Deployment/ns/web: " + c.error +
                  c.cause)
        << c.what;
    EXPECT_EQ(f.Condition("ScalingActive"), "False " + c.reason) << c.what;
    EXPECT_EQ(f.ConditionMessage("ScalingActive"), "the HPA was unable to compute the replica count: " + c.cause)
        << c.what;
    auto events = f.recorder_->events();
    // Searched for rather than compared with the whole list, because other events of the same run
    // do not matter here.
    EXPECT_NE(std::find(events.begin(), events.end(), "Warning " + c.reason + " " + c.cause), events.end())
        << c.what;
    // In the last two rows the CPU metric can still be read and would take 2 replicas to 4.
    // Nothing is written all the same: one failed metric stops the whole computation.
    EXPECT_TRUE(f.scales_->writes.empty()) << c.what;
  }
}

// The first pass has to write, because the stored status is still empty. The second computes the
// same status and must skip the update; otherwise an idle autoscaler would cause a write at each
// resync.
TEST(HorizontalController, SteadyStateWritesNothing) {
  Fixture f;
  f.Load(4, 250);  // exactly on target
  f.PutHPA(10);
  ASSERT_FALSE(f.controller_->ReconcileKey("ns/web"));
  ASSERT_EQ(f.autoscalers_->writes.size(), 1u);
  EXPECT_TRUE(f.scales_->writes.empty());
  EXPECT_EQ(f.Condition("ScalingActive"), "True ValidMetricFound");
  // The cache now holds what was written.
  auto stored = f.autoscalers_->writes.back();
  // Differs from the version PutHPA gave, as it would after a real status write, and still no new
  // write may follow.
  stored.ObjectMeta.ResourceVersion = "99";
  auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(stored));
  ASSERT_TRUE(f.factory_->Autoscaling().V1().HorizontalPodAutoscalers().Informer()->GetIndexer()->Update(ref).ok());
  ASSERT_FALSE(f.controller_->ReconcileKey("ns/web"));
  EXPECT_EQ(f.autoscalers_->writes.size(), 1u);
}

// An enqueued key becomes ready after exactly 30 seconds: not at 29, but at 30. The second round
// would catch a delay that grows with repeated adds.
TEST(HorizontalController, KeysWaitOneIntervalEveryTime) {
  Fixture f;
  f.PutHPA(10);
  autoscalingv1::HorizontalPodAutoscaler h;
  h.ObjectMeta.Name = "web";
  h.ObjectMeta.Namespace = "ns";
  auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(h));
  for (int round = 0; round < 2; ++round) {
    f.controller_->EnqueueHPA(ref);
    f.clock_.Step(29s);
    EXPECT_EQ(f.controller_->queue()->Len(), 0) << round;
    f.clock_.Step(1s);
    auto key = f.controller_->queue()->Get();
    EXPECT_EQ(key, std::optional<std::string>("ns/web"));
    // The queue holds back a key that is still being processed, so without Done the next round's
    // key would not become ready.
    f.controller_->queue()->Done(*key);
  }
}

// A failed reconciliation brings its key back exactly one interval later,
// however often it failed; a successful one is not re-added.
TEST(HorizontalController, FailedKeysComeBackOneIntervalLaterSucceededOnesDoNot) {
  Fixture f;
  // Usage is on target, so the final successful pass has no scale to write and only the queue's
  // behaviour is tested.
  f.Load(2, 250);
  f.PutHPA(10);
  f.scales_->get_err = Error(base::Status(base::Code::kUnavailable, "no scale"));
  // A plain Add skips the delay, so the first round has a key at once.
  f.controller_->queue()->Add("ns/web");
  for (int round = 0; round < 3; ++round) {
    // Blocks until a key is ready. From the second round on it takes the key that the steps of the
    // round before released, so the 30 seconds must have passed in full.
    ASSERT_TRUE(f.controller_->ProcessNextWorkItem());
    ASSERT_EQ(f.clock_.Waiters(), 1u) << round;  // the key's wait
    f.clock_.Step(29s);
    EXPECT_EQ(f.controller_->queue()->Len(), 0) << round;
    f.clock_.Step(1s);
  }
  f.scales_->get_err = Error();
  ASSERT_TRUE(f.controller_->ProcessNextWorkItem());  // waits for the key, then succeeds
  // No waiter on the clock and an empty queue together show that the key was added back neither
  // with a delay nor at once.
  EXPECT_EQ(f.clock_.Waiters(), 0u);
  EXPECT_EQ(f.controller_->queue()->Len(), 0);
}

}  // namespace
}  // namespace unicorv::pkg::controller::podautoscaler
