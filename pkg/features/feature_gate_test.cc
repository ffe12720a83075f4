/*
 * Checks the registry through its public methods: parsing and error texts, the order of printed
 * settings, the "AllAlpha" sweep, registration rules and the process-wide instance. Most tests
 * start from a small gate built by LibraryGate, so settings made in one cannot leak into another.
 * The last test uses the shared instance and leaves its settings alone.
 */
#include "pkg/features/feature_gate.h"

#include <gtest/gtest.h>

#include "pkg/features/features.h"

namespace unicorv::pkg::features {
namespace {

// One beta gate that is on and one alpha gate that is off: with opposite defaults and different
// stages, a sweep that touches the wrong gate shows up.
FeatureGate LibraryGate() {
  FeatureGate g;
  EXPECT_TRUE(g.Add({{"StreamingProxyRedirects", {true, "BETA"}}, {"AdvancedAuditing", {false, "ALPHA"}}}).ok());
  return g;
}

// In the last case the sweep records AdvancedAuditing=false although that equals its default, so
// String() lists it; the beta gate stays out.
TEST(FeatureGateTest, SetParsesPiecesInOrder) {
  struct Case {
    const char* setting;
    std::string error;  // empty: accepted
    std::string after;  // String() afterwards
  } cases[] = {
      {"AdvancedAuditing=true, StreamingProxyRedirects = false", "",
       "AdvancedAuditing=true,StreamingProxyRedirects=false"},
      {"AdvancedAuditing=true,,", "", "AdvancedAuditing=true"},
      {"", "", ""},
      {"  ", "unrecognized key: ", ""},
      {"Unknown=true", "unrecognized key: Unknown", ""},
      {"AdvancedAuditing", "missing bool value for AdvancedAuditing", ""},
      {"AdvancedAuditing=yes", "invalid value of AdvancedAuditing: yes, err: parsing \"yes\": invalid syntax", ""},
      // The parse error quotes the value with escapes, as it quotes any text.
      {"AdvancedAuditing=a\"b", "invalid value of AdvancedAuditing: a\"b, err: parsing \"a\\\"b\": invalid syntax", ""},
      // The piece before the bad one keeps its effect.
      {"AdvancedAuditing=T,Bad=1", "unrecognized key: Bad", "AdvancedAuditing=true"},
      {"AllAlpha=false", "", "AdvancedAuditing=false,AllAlpha=false"},
  };
  for (const Case& c : cases) {
    FeatureGate g = LibraryGate();
    base::Status s = g.Set(c.setting);
    // An accepted setting is expected to carry an empty message, so one comparison covers both
    // success and failure.
    EXPECT_EQ(s.message(), c.error) << c.setting;
    EXPECT_EQ(g.String(), c.after) << c.setting;
  }
}

// The settings' text sorts whole "name=value" items: a digit after a
// shared prefix sorts before "=".
TEST(FeatureGateTest, StringSortsWholeItems) {
  FeatureGate g;
  ASSERT_TRUE(g.Add({{"Gate", {false, "ALPHA"}}, {"Gate2", {false, "ALPHA"}}, {"Gate-b", {false, "BETA"}}}).ok());
  ASSERT_TRUE(g.Set("Gate=true,Gate2=false,Gate-b=true").ok());
  // The first differing characters decide: "-" (0x2D) sorts before "2" (0x32), and "2" before "="
  // (0x3D).
  EXPECT_EQ(g.String(), "Gate-b=true,Gate2=false,Gate=true");
}

TEST(FeatureGateTest, AllAlphaSetsOnlyUnsetAlphaGates) {
  FeatureGate g = LibraryGate();
  ASSERT_TRUE(g.Set("AllAlpha=true").ok());
  EXPECT_TRUE(g.Enabled("AdvancedAuditing"));
  ASSERT_TRUE(g.Set("AllAlpha=false").ok());
  EXPECT_TRUE(g.Enabled("AdvancedAuditing")) << "became an explicit setting on the first call";
  EXPECT_FALSE(g.Enabled("AllAlpha"));

  // Both orders end with the gate off, for different reasons: in the first the sweep skips a gate
  // already set, in the second the later piece overwrites the swept value.
  for (const char* s : {"AdvancedAuditing=false,AllAlpha=true", "AllAlpha=true,AdvancedAuditing=false"}) {
    FeatureGate h = LibraryGate();
    ASSERT_TRUE(h.Set(s).ok());
    EXPECT_FALSE(h.Enabled("AdvancedAuditing")) << s;
  }
  // The sweep uses false here because this beta gate defaults to true; sweeping with true could
  // not reveal a change.
  FeatureGate beta = LibraryGate();
  ASSERT_TRUE(beta.Set("AllAlpha=false").ok());
  EXPECT_TRUE(beta.Enabled("StreamingProxyRedirects")) << "beta gates are never touched";
}

TEST(FeatureGateTest, AddAcceptsIdenticalSpecsOnlyAndClosesWithFlag) {
  FeatureGate g = LibraryGate();
  EXPECT_TRUE(g.Add({{"AdvancedAuditing", {false, "ALPHA"}}}).ok());
  // The message shows the spec already registered, not the one refused.
  EXPECT_EQ(g.Add({{"AdvancedAuditing", {true, "ALPHA"}}}).message(),
            "feature gate \"AdvancedAuditing\" with different spec already exists: {false ALPHA}");
  // The name is shown escaped, so a quote or a line break in it cannot
  // make the message read as something else.
  FeatureGate odd;
  ASSERT_TRUE(odd.Add({{"Odd\"Gate\n", {false, "ALPHA"}}}).ok());
  EXPECT_EQ(odd.Add({{"Odd\"Gate\n", {true, ""}}}).message(),
            "feature gate \"Odd\\\"Gate\\n\" with different spec already exists: {false ALPHA}");
  // The refused Add left the registered default in place.
  EXPECT_FALSE(g.Enabled("AdvancedAuditing"));
  EXPECT_FALSE(g.Enabled("NobodyRegisteredThis"));
  EXPECT_TRUE(g.Enabled("StreamingProxyRedirects"));

  std::string help = g.AddFlag();
  EXPECT_EQ(help,
            "A set of key=value pairs that describe feature gates for alpha/experimental features. Options are:\n"
            "AdvancedAuditing=true|false (ALPHA - default=false)\n"
            "AllAlpha=true|false (ALPHA - default=false)\n"
            "StreamingProxyRedirects=true|false (BETA - default=true)");
  // The closed check comes before any entry is looked at, so even a new name is refused.
  EXPECT_EQ(g.Add({{"New", {}}}).message(), "cannot add a feature gate after adding it to the flag set");
}

TEST(FeatureGateTest, ProcessGateKnowsTheClusterTable) {
  FeatureGate& g = ProcessFeatureGate();
  // Fifteen table entries plus "AllAlpha"; the two gates added before the table are also in it and
  // count once.
  EXPECT_EQ(g.KnownFeatures().size(), 16u);
  // This gate is ALPHA yet on by default: the stage does not determine the default.
  EXPECT_TRUE(g.Enabled(kDynamicVolumeProvisioning));
  EXPECT_TRUE(g.Enabled(kExternalTrafficLocalOnly));
  EXPECT_TRUE(g.Enabled(kAppArmor));
  EXPECT_FALSE(g.Enabled(kAllAlpha));
  EXPECT_FALSE(g.Enabled(kTaintBasedEvictions));
  // Holds only while nothing in this process has called AddFlag on the shared gate.
  EXPECT_TRUE(g.Add(ClusterFeatureGates()).ok()) << "adding the same table again is accepted";
}

}  // namespace
}  // namespace unicorv::pkg::features
