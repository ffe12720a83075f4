/*
 * Exercises the metrics library through its public calls: collectors are built by the New
 * functions, registered where a test needs a registry, updated, and then read back as a Sample, a
 * value or the full text exposition. Text is compared byte for byte, so ordering, escaping and
 * number formatting are part of the contract. Fatal paths run as death tests, which match what
 * reaches standard error and so rely on logging having been initialised before the first test.
 * Summary tests use either the rank of known values or a fake clock, which keeps their
 * expectations computable by hand.
 */
#include "base/metrics/metrics.h"

#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <thread>

namespace unicorv::base::metrics {
namespace {

using ::testing::HasSubstr;

// Fatal errors are logged to standard error, where death tests look.
const auto* const kLogToStderr = ::testing::AddGlobalTestEnvironment([] {
  struct Env : ::testing::Environment {
    // Runs when the test run starts, not during static initialisation, so logging is not touched
    // while other globals may still be under construction.
    void SetUp() override { InitLogging(); }
  };
  // googletest takes ownership of the environment and deletes it, so nothing here may free it or
  // put it on the stack.
  return new Env;
}());

// Compares one complete exposition. Families come out sorted by full name whatever the
// registration order: `up` is registered before `ticks_total` but printed after it.
TEST(TextExposition, EveryKindWithLabelsAndEscaping) {
  Registry reg;
  // The help text holds quotes, a newline and a backslash because help and label values escape
  // differently: quotes stay bare in help but gain a backslash in a label value.
  auto requests = NewCounterVec({.Subsystem = "http", .Name = "requests_total",
                                 .Help = "Requests by \"code\".\nSecond line with a \\ backslash.",
                                 .ConstLabels = {{"server", "a"}}},
                                {"verb", "code"});
  auto temp = NewGauge({.Namespace = "room", .Name = "temperature", .Help = "Degrees."});
  // The bounds leave out +Inf; the exposition adds that bucket itself, equal to the count.
  auto latency = NewHistogramVec({.Name = "latency_seconds", .Help = "Latency."}, {0.25, 1, 2.5}, {"op"});
  // Without objectives a summary falls back to 0.5, 0.9 and 0.99, which is where the three
  // quantile lines come from.
  auto sizes = NewSummary({.Name = "size_bytes", .Help = "Sizes."});
  auto up = NewGaugeFunc({.Name = "up", .Help = "Up."}, [] { return 1.0; });
  // No help is given, so the expected text has a TYPE line for this family but no HELP line.
  auto ticks = NewCounterFunc({.Name = "ticks_total"}, [] { return 42.0; });
  for (const auto& c : std::vector<std::shared_ptr<Collector>>{requests, temp, latency, sizes, up, ticks}) {
    ASSERT_TRUE(reg.Register(c).ok());
  }

  // Created out of order: the exposition sorts series by label values.
  requests->With({"PUT", "500"})->Add(2);
  // Labels are printed by name, with the constant `server` sorted in among the variable ones.
  // Series compare in that order too: code decides before verb, so PUT with 500 precedes GET with
  // the code starting with `a`.
  requests->With({{"verb", "GET"}, {"code", "200"}})->Inc();
  requests->With({"GET", "a\"b\\c\nd"})->Add(1.5);
  temp->Set(-3.25);
  latency->With({"write"})->Observe(0.25);  // on a bound: that bucket
  // 2 falls in the 2.5 bucket and 7 is above all the finite bounds. Bucket counts are cumulative,
  // so `write` shows 1, 1, 2, 3 with a sum of 0.25 + 2 + 7 = 9.25.
  latency->With({"write"})->Observe(2);
  latency->With({"write"})->Observe(7);
  latency->With({"read"})->Observe(0.5);
  // Three values are few enough for exact answers. The rank is ceil(3 * q): 0.5 gives rank 2 and
  // so the value 2, while 0.9 and 0.99 both give rank 3 and the value 3.
  for (double v : {1, 2, 3}) sizes->Observe(v);

  EXPECT_EQ(reg.TextExposition(),
            "# HELP http_requests_total Requests by \"code\".\\nSecond line with a \\\\ backslash.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",server=\"a\",verb=\"GET\"} 1\n"
            "http_requests_total{code=\"500\",server=\"a\",verb=\"PUT\"} 2\n"
            "http_requests_total{code=\"a\\\"b\\\\c\\nd\",server=\"a\",verb=\"GET\"} 1.5\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{op=\"read\",le=\"0.25\"} 0\n"
            "latency_seconds_bucket{op=\"read\",le=\"1\"} 1\n"
            "latency_seconds_bucket{op=\"read\",le=\"2.5\"} 1\n"
            "latency_seconds_bucket{op=\"read\",le=\"+Inf\"} 1\n"
            "latency_seconds_sum{op=\"read\"} 0.5\n"
            "latency_seconds_count{op=\"read\"} 1\n"
            "latency_seconds_bucket{op=\"write\",le=\"0.25\"} 1\n"
            "latency_seconds_bucket{op=\"write\",le=\"1\"} 1\n"
            "latency_seconds_bucket{op=\"write\",le=\"2.5\"} 2\n"
            "latency_seconds_bucket{op=\"write\",le=\"+Inf\"} 3\n"
            "latency_seconds_sum{op=\"write\"} 9.25\n"
            "latency_seconds_count{op=\"write\"} 3\n"
            "# HELP room_temperature Degrees.\n"
            "# TYPE room_temperature gauge\n"
            "room_temperature -3.25\n"
            "# HELP size_bytes Sizes.\n"
            "# TYPE size_bytes summary\n"
            "size_bytes{quantile=\"0.5\"} 2\n"
            "size_bytes{quantile=\"0.9\"} 3\n"
            "size_bytes{quantile=\"0.99\"} 3\n"
            "size_bytes_sum 6\n"
            "size_bytes_count 3\n"
            "# TYPE ticks_total counter\n"
            "ticks_total 42\n"
            "# HELP up Up.\n"
            "# TYPE up gauge\n"
            "up 1\n");
}

TEST(TextExposition, EmptyVectorAndEmptySummaryQuantiles) {
  Registry reg;
  auto vec = NewCounterVec({.Name = "unused_total", .Help = "x"}, {"a"});
  // A given objective replaces the defaults rather than adding to them, so a single quantile line
  // is expected.
  auto s = NewSummary({.Name = "s", .Help = "x"}, {{0.5, 0.05}});
  ASSERT_TRUE(reg.Register(vec).ok());
  ASSERT_TRUE(reg.Register(s).ok());
  // A vector without children has no series and no family; a summary
  // without observations has NaN quantiles.
  EXPECT_EQ(reg.TextExposition(),
            "# HELP s x\n# TYPE s summary\ns{quantile=\"0.5\"} NaN\ns_sum 0\ns_count 0\n");
}

// Pins the switch between plain and exponent notation: 1e20 is written out in full and 1e21 is
// not, 0.0001 stays plain and 1.5e-7 does not. Negative zero loses its sign, and 0.1 + 0.2 keeps
// the 17 digits needed to read the same double back.
TEST(FormatValue, Forms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-17, "-17"},
      {1e6, "1000000"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.5, "0.5"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-07"},
      {1234567.5, "1234567.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

// A bad description does not fail when the collector is made. The collector carries the error, and
// Register returns it, which is why the table can build invalid collectors freely.
TEST(Registry, RegistrationErrors) {
  Registry reg;
  // Held in a variable because the table needs it twice: its name is offered again by a gauge,
  // showing that a different kind does not help, and the very same object is registered again.
  auto taken = NewCounter({.Name = "taken_total"});
  ASSERT_TRUE(reg.Register(taken).ok());

  struct Case {
    const char* what;
    std::shared_ptr<Collector> c;
    Code code;
    // A fragment of the message, not the whole, so wording around it may change without breaking
    // the case.
    const char* text;
  } cases[] = {
      {"leading digit", NewCounter({.Name = "1abc"}), Code::kInvalidArgument, "not a valid metric name"},
      {"dash", NewGauge({.Subsystem = "a-b", .Name = "c"}), Code::kInvalidArgument, "not a valid metric name"},
      {"empty name", NewGauge({.Namespace = "ns"}), Code::kInvalidArgument, "not a valid metric name"},
      {"reserved label", NewCounterVec({.Name = "x"}, {"__name"}), Code::kInvalidArgument, "not a valid label name"},
      {"bad label", NewCounterVec({.Name = "x"}, {"a.b"}), Code::kInvalidArgument, "not a valid label name"},
      {"label twice", NewCounterVec({.Name = "x"}, {"a", "a"}), Code::kInvalidArgument, "duplicate label name"},
      {"const clashes with variable", NewGaugeVec({.Name = "x", .ConstLabels = {{"a", "1"}}}, {"a"}),
       Code::kInvalidArgument, "duplicate label name"},
      {"le on a histogram", NewHistogramVec({.Name = "x"}, {1}, {"le"}), Code::kInvalidArgument, "reserved"},
      {"quantile on a summary", NewSummary({.Name = "x", .ConstLabels = {{"quantile", "1"}}}),
       Code::kInvalidArgument, "reserved"},
      {"buckets not increasing", NewHistogram({.Name = "x"}, {1, 1}), Code::kInvalidArgument, "increasing"},
      {"vector buckets not increasing", NewHistogramVec({.Name = "x"}, {2, 1}, {"a"}), Code::kInvalidArgument,
       "increasing"},
      {"objective out of range", NewSummary({.Name = "x"}, {{1.5, 0.01}}), Code::kInvalidArgument, "out of range"},
      {"duplicate name", NewGauge({.Name = "taken_total"}), Code::kAlreadyExists, "registered already"},
      {"same collector again", taken, Code::kAlreadyExists, "registered already"},
      {"null", nullptr, Code::kInvalidArgument, "null"},
  };
  for (const auto& c : cases) {
    // The cases share one registry, and many share the name `x`. A case that wrongly succeeded
    // would occupy that name and disturb the ones after it.
    Status s = reg.Register(c.c);
    EXPECT_EQ(s.code(), c.code) << c.what << ": " << s.ToString();
    EXPECT_THAT(s.message(), HasSubstr(c.text)) << c.what;
  }
  // Nothing failed half-way: only the first counter is there.
  EXPECT_EQ(reg.Gather().size(), 1u);
}

TEST(Registry, UnregisterFreesTheName) {
  Registry reg;
  // The pointer outlives its registration, so the second Unregister gets a live collector that is
  // simply no longer registered and must return false.
  auto a = NewCounter({.Name = "a_total"});
  ASSERT_TRUE(reg.Register(a).ok());
  EXPECT_TRUE(reg.Unregister(*a));
  EXPECT_FALSE(reg.Unregister(*a));
  EXPECT_EQ(reg.TextExposition(), "");
  // A gauge takes over a counter's name, so nothing of the old description may linger in the
  // registry.
  auto again = NewGauge({.Name = "a_total"});
  EXPECT_TRUE(reg.Register(again).ok());
}

TEST(Registry, MustRegisterDuplicateIsFatal) {
  Registry reg;
  reg.MustRegister(NewCounter({.Name = "dup"}));
  // The statement runs in a child process, so the abort does not end the test run. The pattern
  // requires the fatal message to name the offending metric.
  EXPECT_DEATH(reg.MustRegister(NewCounter({.Name = "dup"})), "dup");
}

TEST(Registry, ResetZeroesEveryMetricAndKeepsChildren) {
  Registry reg;
  auto c = NewCounter({.Name = "c"});
  auto g = NewGauge({.Name = "g"});
  auto h = NewHistogram({.Name = "h"}, {1});
  auto s = NewSummary({.Name = "s"}, {{0.5, 0.05}});
  auto v = NewCounterVec({.Name = "v"}, {"k"});
  for (const auto& m : std::vector<std::shared_ptr<Collector>>{c, g, h, s, v}) reg.MustRegister(m);
  c->Add(3);
  c->Add(0.5);
  g->Set(7);
  h->Observe(0.5);
  s->Observe(9);
  // Keeps a handle to the child across the reset, to tell a child zeroed in place from one
  // replaced by a new object.
  auto child = v->With({"x"});
  child->Inc();

  reg.Reset();
  EXPECT_EQ(reg.TextExposition(),
            "# TYPE c counter\nc 0\n"
            "# TYPE g gauge\ng 0\n"
            "# TYPE h histogram\nh_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n"
            "# TYPE s summary\ns{quantile=\"0.5\"} NaN\ns_sum 0\ns_count 0\n"
            "# TYPE v counter\nv{k=\"x\"} 0\n");
  // A child kept by a caller still counts after the reset.
  child->Inc();
  // Looks the child up again: had the reset dropped it, With would make a fresh one reading 0
  // instead of 1.
  EXPECT_EQ(v->With({"x"})->Value(), 1);
}

// Refused amounts leave the value alone and do not stop the counter: 2 + 0.25 = 2.25. One accepted
// NaN would turn every later sum into NaN.
TEST(Counter, RefusesNegativeAndNaN) {
  auto c = NewCounter({.Name = "c"});
  c->Add(2);
  c->Add(-1);
  c->Add(std::numeric_limits<double>::quiet_NaN());
  c->Add(0.25);
  EXPECT_EQ(c->Value(), 2.25);
}

TEST(Histogram, ValuesOutsideTheBounds) {
  auto h = NewHistogram({.Name = "h"}, {1, 2});
  h->Observe(-std::numeric_limits<double>::infinity());  // first bucket
  h->Observe(std::numeric_limits<double>::infinity());   // +Inf only
  h->Observe(std::numeric_limits<double>::quiet_NaN());  // +Inf only
  Sample s = h->Snapshot();
  // Only negative infinity is at or below a finite bound. It counts in both buckets because they
  // are cumulative, while the other two observations show up in the total count alone.
  EXPECT_EQ(s.buckets[0].cumulative_count, 1u);
  EXPECT_EQ(s.buckets[1].cumulative_count, 1u);
  EXPECT_EQ(s.count, 3u);
  EXPECT_TRUE(std::isnan(s.sum));
}

TEST(Vec, LabelForms) {
  auto v = NewGaugeVec({.Name = "g"}, {"verb", "code"});
  // Shared pointers compare by address, so equality means both forms reach the same child, not
  // merely equal values. The named form may list its labels in any order.
  EXPECT_EQ(v->With({"GET", "200"}), v->With({{"code", "200"}, {"verb", "GET"}}));
  EXPECT_EQ(v->With({"GET", "200"}), v->WithLabelValues({"GET", "200"}));
  // Get and GetWith report a mismatch as a status, where With treats it as fatal. Here one value
  // is given for two labels; the next check has the right number of labels but a wrong name.
  EXPECT_EQ(v->Get({"GET"}).status().code(), Code::kInvalidArgument);
  EXPECT_EQ(v->GetWith({{"verb", "GET"}, {"kode", "200"}}).status().code(), Code::kInvalidArgument);
  EXPECT_TRUE(v->DeleteLabelValues({"GET", "200"}));
  EXPECT_FALSE(v->DeleteLabelValues({"GET", "200"}));
  EXPECT_DEATH(v->With({"GET"}), "inconsistent label cardinality");
}

// Many series made in a shuffled order: each found again by its values in
// every form (views of other buffers included), tuples that join to the
// same text kept apart, and the exposition in the order of the values.
TEST(Vec, SeriesFoundByTheirValuesAndExposedInTheirOrder) {
  Registry reg;
  auto v = NewCounterVec({.Name = "c"}, {"a", "b"});
  ASSERT_TRUE(reg.Register(v).ok());
  std::vector<std::pair<std::string, std::string>> values;
  // Seven first values are shared by 40 series, so the second value has to separate them. Order is
  // by text, not number: under `v0`, `w14` comes before `w7`.
  for (int i = 0; i < 40; ++i) values.emplace_back("v" + std::to_string(i % 7), "w" + std::to_string(i));
  // This pair and the next two all join to `xyz`, so a lookup keyed on plain concatenation would
  // merge them.
  values.emplace_back("x", "yz");
  values.emplace_back("xy", "z");
  values.emplace_back("", "xyz");
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  std::shuffle(values.begin(), values.end(), rng);
  // Sorts by the pair of strings, the same order the exposition must use, so walking it later
  // yields the expected text directly.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Counter>> made;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [a, b] = values[i];
    auto c = v->With({a, b});
    // Each series gets its own nonzero value, so two swapped series would show in the text.
    c->Add(static_cast<double>(i + 1));
    made[{a, b}] = c;
  }
  ASSERT_EQ(made.size(), values.size()) << "tuples that join to the same text are different series";
  for (const auto& [k, c] : made) {
    // Fresh copies put the same characters at other addresses, so the lookup must compare
    // contents, not pointers.
    const std::string a = k.first, b = k.second;  // other buffers
    EXPECT_EQ(v->With({std::string_view(a), std::string_view(b)}), c);
    EXPECT_EQ(v->WithLabelValues({a, b}), c);
  }
  std::string want = "# TYPE c counter\n";
  for (const auto& [k, c] : made) {
    // The cast matters: std::to_string on a double would print six decimals, such as `1.000000`.
    want += "c{a=\"" + k.first + "\",b=\"" + k.second + "\"} " + std::to_string(static_cast<int>(c->Value())) + "\n";
  }
  EXPECT_EQ(reg.TextExposition(), want);

  // A deleted series is made anew, from zero.
  ASSERT_TRUE(v->DeleteLabelValues({"x", "yz"}));
  // Holding the old child keeps its memory in use, so the new one cannot land on the same address
  // and make the next comparison misleading.
  const auto old = made[{"x", "yz"}];
  EXPECT_NE(v->With({"x", "yz"}), old);
  EXPECT_EQ(v->With({"x", "yz"})->Value(), 0);
  const auto kept = made[{"xy", "z"}];
  // Deleting one of the tuples that join alike must leave its neighbour in place, as the same
  // object.
  EXPECT_EQ(v->With({"xy", "z"}), kept);
}

TEST(Buckets, Helpers) {
  // Exact comparison works because doubling a double only changes its exponent, so no rounding
  // creeps in.
  EXPECT_EQ(ExponentialBuckets(0.001, 2, 4), (std::vector<double>{0.001, 0.002, 0.004, 0.008}));
  EXPECT_EQ(LinearBuckets(1, 2.5, 3), (std::vector<double>{1, 3.5, 6}));
  // A factor of 1 would repeat the same bound, and bounds must increase.
  EXPECT_DEATH(ExponentialBuckets(1, 1, 3), "factor");
  EXPECT_DEATH(LinearBuckets(1, 1, 0), "count");
}

// All amounts are binary fractions and the totals stay small, so the sums are exact in any
// interleaving and can be compared with plain equality.
TEST(Concurrency, UpdatesFromManyThreadsSumExactly) {
  constexpr int kThreads = 8, kPerThread = 100000;
  auto c = NewCounter({.Name = "c"});
  auto g = NewGauge({.Name = "g"});
  auto h = NewHistogram({.Name = "h"}, {0.5});
  auto vec = NewCounterVec({.Name = "v"}, {"t"});
  {
    // The inner block ends by destroying the jthreads, which joins them. The reads below must stay
    // outside it, and the lambdas may capture by reference only because of that join.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          c->Inc();
          c->Add(0.5);
          g->Add(2);
          g->Dec();
          // Even steps land in the 0.5 bucket and odd ones above it, so half the observations are
          // in the first bucket. Each pair adds 1.25, giving 400000 * 1.25 = 500000.
          h->Observe(i % 2 ? 1.0 : 0.25);
          vec->With({std::to_string(i % 4)})->Inc();  // children made concurrently
        }
      });
    }
  }
  // 800000 iterations in all. Each adds 1.5 to the counter and a net 1 to the gauge, so they end
  // at 1200000 and 800000.
  constexpr double kN = double(kThreads) * kPerThread;
  EXPECT_EQ(c->Value(), 1.5 * kN);
  EXPECT_EQ(g->Value(), kN);
  Sample hs = h->Snapshot();
  EXPECT_EQ(hs.count, uint64_t(kN));
  EXPECT_EQ(hs.buckets[0].cumulative_count, uint64_t(kN / 2));
  EXPECT_EQ(hs.sum, kN / 2 * 1.25);
  double children = 0;
  for (int i = 0; i < 4; ++i) children += vec->With({std::to_string(i)})->Value();
  EXPECT_EQ(children, kN);
}

// The rank of `v` among 1..n is v itself, so a quantile's rank error is
// |v - q*n|, which must stay within the objective's bound times n.
TEST(Summary, QuantilesWithinTheirErrorBounds) {
  const std::map<double, double> objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  // Far more than the 500 values a stream answers exactly, so the compressed, approximate path is
  // what gets measured.
  constexpr int kN = 100000;
  std::vector<double> ascending(kN);
  std::iota(ascending.begin(), ascending.end(), 1);
  std::vector<double> shuffled = ascending;
  std::mt19937 rng(20261221);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<double> descending(ascending.rbegin(), ascending.rend());

  // Arrival order changes how samples merge. Ascending batches always extend the top and
  // descending ones the bottom, where a new sample's rank is known exactly; shuffled input inserts
  // in the middle, where it carries uncertainty.
  for (const auto& [order, values] : {std::pair{"shuffled", &shuffled}, std::pair{"ascending", &ascending},
                                      std::pair{"descending", &descending}}) {
    auto s = NewSummary({.Name = "s"}, objectives);
    for (double v : *values) s->Observe(v);
    Sample snap = s->Snapshot();
    EXPECT_EQ(snap.count, uint64_t(kN));
    // The sum is 5000050000, well within the integers a double holds exactly, so no tolerance is
    // needed.
    EXPECT_EQ(snap.sum, double(kN) * (kN + 1) / 2);
    ASSERT_EQ(snap.quantiles.size(), 3u);
    // For 0.99 the answer must lie within 100.5 of 99000, for 0.5 within 5000.5 of 50000. Looking
    // up the objective by a double works because the snapshot returns the very key it was given.
    for (const Quantile& q : snap.quantiles) {
      // The bound is on ranks; half a rank covers rounding q * n.
      EXPECT_NEAR(q.value, q.quantile * kN, objectives.at(q.quantile) * kN + 0.5)
          << order << " quantile " << q.quantile;
    }
  }
}

// 50 s over 5 age buckets clears one stream every 10 s, and the oldest remaining stream answers.
// Time moves only through the fake clock.
TEST(Summary, OldObservationsAgeOut) {
  clock::FakeClock fake;
  auto s = NewSummaryWith({.Name = "s"}, SummaryOpts{.Objectives = {{0.99, 0.001}},
                                                 .MaxAge = std::chrono::seconds(50),
                                                 .AgeBuckets = 5,
                                                 .WindowClock = &fake});
  // Takes a new snapshot per call, which also rotates the streams to the current fake time. With
  // all 20 values held, rank ceil(20 * 0.99) = 20 picks the largest.
  auto top = [&] { return s->Snapshot().quantiles[0].value; };
  for (int i = 0; i < 10; ++i) s->Observe(100);
  // By 25 s two rotations are due. The next Observe first merges the 100s into all streams, then
  // clears the two oldest, so those two will hold only the later batch.
  fake.Step(std::chrono::seconds(25));
  for (int i = 0; i < 10; ++i) s->Observe(1);
  EXPECT_EQ(top(), 100);
  fake.Step(std::chrono::seconds(20));
  EXPECT_EQ(top(), 100);  // 45 s old: still inside the window
  // At 60 s the last stream holding the 100s is cleared and the answer passes to one cleared at 25
  // s, which has seen only the 1s.
  fake.Step(std::chrono::seconds(15));
  EXPECT_EQ(top(), 1);  // 60 s old: gone; the later batch stays
  // An hour exceeds the whole window, so every stream is dropped at once instead of one by one.
  fake.Step(std::chrono::hours(1));
  Sample idle = s->Snapshot();
  EXPECT_TRUE(std::isnan(idle.quantiles[0].value));
  EXPECT_EQ(idle.count, 20u);  // sum and count never age
  // 10 * 100 + 10 * 1, although none of these values is left in a stream.
  EXPECT_EQ(idle.sum, 1010);
}

}  // namespace
}  // namespace unicorv::base::metrics
