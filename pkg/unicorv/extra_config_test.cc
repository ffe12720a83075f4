/*
 * Checks the path of an extra-config entry from flag text to option member. The first tests cover
 * splitting, refusal, selection by component and rendering. The later ones declare small records
 * with their own field tables, so that setting by path can be tried without a real component's
 * options. Members start from non-zero defaults where a test must show that a failed conversion
 * leaves the old value in place.
 */
#include "pkg/unicorv/extra_config.h"

#include <gtest/gtest.h>

#include "machinery/reflect/setter.h"
#include "pkg/apis/componentconfig/values.h"

namespace unicorv::pkg::unicorv {
namespace {

TEST(ExtraOptionSliceTest, ParsesAtTheFirstDotAndTheFirstEqualSign) {
  struct Case {
    std::string in;
    ExtraOption want;
  } cases[] = {
      {"a.b.c=d=e", {"a", "b.c", "d=e"}},
      {"apiserver.GenericServerRunOptions.MinRequestTimeout=600",
       {"apiserver", "GenericServerRunOptions.MinRequestTimeout", "600"}},
      {".=", {"", "", ""}},
      {"proxy.Mode= userspace ", {"proxy", "Mode", " userspace "}},
  };
  for (const auto& c : cases) {
    // A fresh list for each case, so entry 0 is the one just parsed.
    ExtraOptionSlice s;
    ASSERT_TRUE(s.Set(c.in).ok()) << c.in;
    EXPECT_EQ(s.entries().at(0), c.want) << c.in;
  }
}

TEST(ExtraOptionSliceTest, RejectsMissingPeriodOrEqualSign) {
  ExtraOptionSlice s;
  EXPECT_EQ(s.Set("apiserver=1").message(),
            "Invalid value for ExtraOption flag. Value must contain at least one period: apiserver=1");
  EXPECT_EQ(s.Set("apiserver.x").message(),
            "Invalid value for ExtraOption flag. Value must contain one equal sign: apiserver.x");
  // The only equal sign stands before the first dot, where it does not count as the separator.
  EXPECT_EQ(s.Set("a=b.c").message(),
            "Invalid value for ExtraOption flag. Value must contain one equal sign: a=b.c");
  // None of the three refused values may leave a partial entry behind.
  EXPECT_TRUE(s.entries().empty());
}

TEST(ExtraOptionSliceTest, SelectsByExactComponentAndRendersInOrder) {
  ExtraOptionSlice s;
  ASSERT_TRUE(s.Set("apiserver.A=1").ok());
  ASSERT_TRUE(s.Set("proxy.Mode=userspace").ok());
  // Differs from the others only in its capital letter: it must be left out of the selection
  // below, yet still be rendered in its place.
  ASSERT_TRUE(s.Set("Apiserver.B=2").ok());
  ASSERT_TRUE(s.Set("apiserver.C=3").ok());
  auto mine = s.ForComponent("apiserver");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].key, "A");
  EXPECT_EQ(mine[1].key, "C");
  EXPECT_EQ(s.String(), "apiserver.A=1 proxy.Mode=userspace Apiserver.B=2 apiserver.C=3");
  EXPECT_EQ(ExtraOptionSlice().String(), "");
}

}  // namespace
}  // namespace unicorv::pkg::unicorv

namespace unicorv::pkg::unicorv {
namespace {

struct Inner {
  int32_t MaxPods = 110;
  std::string Mode;
  bool operator==(const Inner&) const = default;
};
UNICORV_DECLARE_RECORD(Inner);

struct Options {
  // The entries below name MaxPods and Mode without "Embedded.", which works because the field
  // table marks this member as inline.
  Inner Embedded;  // promoted: reached as MaxPods
  std::optional<int32_t> OOMScoreAdj = -999;
  int64_t MinRequestTimeout = 1800;
  bool EnableProfiling = true;
  bool operator==(const Options&) const = default;
};
UNICORV_DECLARE_RECORD(Options);

UNICORV_RECORD(Inner, UNICORV_FIELD(MaxPods, "maxPods"), UNICORV_FIELD(Mode, "mode"))
UNICORV_RECORD(Options, UNICORV_INLINE(Embedded), UNICORV_FIELD(OOMScoreAdj, "oomScoreAdj"),
               UNICORV_FIELD(MinRequestTimeout, "minRequestTimeout"),
               UNICORV_FIELD(EnableProfiling, "enableProfiling"))

TEST(SetExtraConfigTest, AppliesEntriesInOrderAndSkipsBadOnes) {
  ExtraOptionSlice entries;
  for (const char* e : {"corvlet.MaxPods=50", "corvlet.OOMScoreAdj=-500", "corvlet.EnableProfiling=yes",
                        "corvlet.MinRequestTimeout=99999999999999999999", "corvlet.NoSuchField=1",
                        "proxy.Mode=userspace", "corvlet.Mode=userspace", "corvlet.MaxPods=60"}) {
    ASSERT_TRUE(entries.Set(e).ok()) << e;
  }
  Options o;
  // Eight entries: the one for proxy is not selected, and the bool, the overflowing number and the
  // unknown field fail. The two for MaxPods, OOMScoreAdj and Mode make four.
  EXPECT_EQ(SetExtraConfigForComponent(entries, "corvlet", &o), 4);
  EXPECT_EQ(o.Embedded.MaxPods, 60);  // the later entry wins
  EXPECT_EQ(*o.OOMScoreAdj, -500);    // set through the reference
  EXPECT_TRUE(o.EnableProfiling);     // "yes" is not a bool: the field keeps its value
  // 99999999999999999999 is above the int64 maximum of 9223372036854775807, so the default stays.
  EXPECT_EQ(o.MinRequestTimeout, 1800);
  EXPECT_EQ(o.Embedded.Mode, "userspace");
}

}  // namespace
}  // namespace unicorv::pkg::unicorv

namespace unicorv::pkg::unicorv {
namespace {

// The default of one minute is the 60'000'000'000 nanoseconds that the failing cases expect to
// find untouched.
struct Periods {
  apis::componentconfig::Duration SyncFrequency = apis::componentconfig::Span(std::chrono::minutes(1));
};
UNICORV_DECLARE_RECORD(Periods);
UNICORV_RECORD(Periods, UNICORV_FIELD(SyncFrequency, "syncFrequency"))

TEST(SetExtraConfigTest, DurationsConvertOrNameTheConversion) {
  // The span can be set through its Duration member or by the outer name alone, with the same
  // conversion and error text. 1h30m is 5400 seconds, hence 5'400'000'000'000.
  struct Case {
    const char* path;
    const char* value;
    const char* error;  // empty: set
    int64_t nanos;      // what the member holds afterwards
  } cases[] = {
      {"SyncFrequency.Duration", "30s", "", 30'000'000'000},
      {"SyncFrequency.Duration", "1h30m", "", 5'400'000'000'000},
      {"SyncFrequency.Duration", "30x", R"(Error converting input 30x to Duration: time: invalid duration "30x")",
       60'000'000'000},
      {"SyncFrequency.Duration", "", R"(Error converting input  to Duration: time: invalid duration "")",
       60'000'000'000},
      {"SyncFrequency", "300ms", "", 300'000'000},
      {"SyncFrequency", "soon", R"(Error converting input soon to Duration: time: invalid duration "soon")",
       60'000'000'000},
  };
  for (const auto& c : cases) {
    Periods p;
    // Calls the setter directly because SetExtraConfigForComponent only logs the error text
    // compared here.
    base::Status st = machinery::reflect::SetByPath(&p, c.path, c.value);
    EXPECT_EQ(st.message(), c.error) << c.path << "=" << c.value;
    EXPECT_EQ(p.SyncFrequency.Duration.nanos, c.nanos) << c.path << "=" << c.value;
  }
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
