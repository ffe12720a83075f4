#include "pkg/cloudprovider/providers/gce/lb_src_ranges.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/cloudprovider/providers/gce/gce.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

bool SetTheProcessValueAndReadSettings() {
  const std::vector<std::string> want = {"10.0.0.0/8", "192.168.0.0/16"};
  return LbSrcCidrs().Set("10.0.0.1/8,192.168.0.0/16").ok() && Settings{}.lb_source_ranges == want &&
         LbSrcCidrs().Set("10.0.0.0/8").message() == "GCE LB CIDRS have already been set";
}

TEST(LbSrcCidrs, DefaultsUntilTheFlagReplacesThem) {
  const std::vector<std::string> defaults = {"130.211.0.0/22", "209.85.152.0/22", "209.85.204.0/22",
                                             "35.191.0.0/16"};
  EXPECT_EQ(LoadBalancerSrcRanges(), defaults);
  EXPECT_EQ(Settings{}.lb_source_ranges, defaults);

  // The process-wide value, as the command line sets it (in a child, so that
  // the other tests keep the defaults): the settings made afterwards open
  // the given ranges only.
  EXPECT_EXIT(std::_Exit(SetTheProcessValueAndReadSettings() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(LbSrcCidrs, SetParsesOneCommaSeparatedList) {
  struct Case {
    std::string value;
    std::string want;  // String() afterwards
    bool ok;
  } cases[] = {
      {"10.0.0.1/8", "10.0.0.0/8", true},                     // host bits cleared
      {"10.0.0.0/8,10.9.9.9/8,::1/64", "10.0.0.0/8,::/64", true},  // duplicates collapse
      {"10.0.0.0/8,10.1.0.0", "10.0.0.0/8", false},           // the valid piece before is kept
      {"10.0.0.0/8, 10.1.0.0/16", "10.0.0.0/8", false},       // blanks are not trimmed
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Cidrs v = Cidrs::Defaults();
    auto st = v.Set(c.value);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    EXPECT_EQ(v.String(), c.want);
    EXPECT_TRUE(v.IsSet());
    EXPECT_EQ(v.Set("10.0.0.0/8").message(), "GCE LB CIDRS have already been set");
    EXPECT_EQ(v.String(), c.want) << "a refused second list changes nothing";
  }
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::gce
