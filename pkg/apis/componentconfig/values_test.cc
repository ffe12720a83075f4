/*
 * Checks the flag values and the value types on their own, then inside the configuration records.
 * The first tests call Set directly and compare the stored text and the exact error message. The
 * later ones put the same types through JSON and through dotted paths, so they show that the
 * reflection layer uses the same text forms. Every test builds its own objects, so none depends on
 * another having run.
 */
#include "pkg/apis/componentconfig/values.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "machinery/reflect/setter.h"
#include "pkg/apis/componentconfig/types.h"

namespace unicorv::pkg::apis::componentconfig {
namespace {

namespace reflect = machinery::reflect;

// Each case starts with "before" in the target, so a rejected text must leave the old value in
// place. An empty err marks a case that must succeed. The message quotes the input with escapes:
// a"b comes back as "a\"b" inside the outer quotes.
TEST(IPVarTest, ChecksAndStoresUnchanged) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"10.0.0.1", ""},
      {"::1", ""},
      {"", "\"\" is not a valid IP address"},
      {"10.0.0.256", "\"10.0.0.256\" is not a valid IP address"},
      {"a\"b", "\"a\\\"b\" is not a valid IP address"},
  };
  for (const auto& c : cases) {
    std::string target = "before";
    IPVar v{&target};
    base::Status st = v.Set(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.in;
      EXPECT_EQ(target, c.in);
    } else {
      EXPECT_EQ(st.message(), c.err);
      EXPECT_EQ(target, "before");
    }
  }
  // Val is null here, so String has to answer with an empty text instead of reading through the
  // pointer.
  EXPECT_EQ(IPVar{}.String(), "");
  EXPECT_EQ(IPVar::Type(), "ip");
}

// The range is parsed only to check it. " 100-200 " passes and is stored with both blanks, so a
// reader of the target has to cope with them. The empty text also passes. The failing cases
// compare the whole message, including the inner reason: no hyphen, an end below the start, or an
// end above 65535.
TEST(PortRangeVarTest, ChecksAndStoresTheTextAsGiven) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"", ""},
      {" 100-200 ", ""},
      {"8080", "\"8080\" is not a valid port range: expected hyphen in port range"},
      {"200-100", "\"200-100\" is not a valid port range: end port cannot be less than start port: 200-100"},
      {"1-70000", "\"1-70000\" is not a valid port range: the port range cannot be greater than 65535: 1-70000"},
  };
  for (const auto& c : cases) {
    std::string target = "before";
    PortRangeVar v{&target};
    base::Status st = v.Set(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.in;
      EXPECT_EQ(target, c.in);
      EXPECT_EQ(v.String(), c.in);
    } else {
      EXPECT_EQ(st.message(), c.err);
      EXPECT_EQ(target, "before");
    }
  }
  EXPECT_EQ(PortRangeVar::Type(), "port-range");
}

TEST(FlagVarDeathTest, MissingTargetAbortsOnlyAfterTheCheck) {
  EXPECT_FALSE(IPVar{}.Set("nope").ok());
  EXPECT_DEATH((void)IPVar{}.Set("10.0.0.1"), "the string pointer passed into IPVar should not be nil");
  EXPECT_DEATH((void)PortRangeVar{}.Set("1-2"), "the string pointer passed into PortRangeVar should not be nil");
}

// Items split at commas, and each item at its first "=", so "a=b=c" gives key a with value "b=c".
// An item without "=" gets an empty value, and the empty item in "x,,y" is skipped. Blanks around
// keys and values are dropped, and for a repeated key the last value stays: "a=1,a=3" leaves 3.
TEST(ConfigurationMapTest, SetParsesItemsAndAccumulates) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string in;
    Map want;
  } cases[] = {
      {"cpu=200m, memory = 1Gi", {{"cpu", "200m"}, {"memory", "1Gi"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"flag", {{"flag", ""}}},
      {"x,,y", {{"x", ""}, {"y", ""}}},
      {" ", {{"", ""}}},  // blank is not empty before trimming
      {"", {}},
      {"a=1,a=3", {{"a", "3"}}},
  };
  for (const auto& c : cases) {
    ConfigurationMap m;
    ASSERT_TRUE(m.Set(c.in).ok());
    EXPECT_EQ(Map(m), c.want) << "input: " << c.in;
  }
  // The second call must add b and keep a, so Set may not clear the map first.
  ConfigurationMap m;
  ASSERT_TRUE(m.Set("a=1").ok());
  ASSERT_TRUE(m.Set("b=2").ok());
  EXPECT_EQ(Map(m), (Map{{"a", "1"}, {"b", "2"}}));
}

// The character "-" comes before "=" in ASCII, which is why sorting whole items can differ from
// the map's own key order. Printing the map by plain iteration would give "a=1,a-b=2" in the
// second case.
TEST(ConfigurationMapTest, StringSortsWholeItems) {
  EXPECT_EQ(ConfigurationMap({{"b", "2"}, {"a", "1"}}).String(), "a=1,b=2");
  // "a-b=2" < "a=1" as texts though "a" < "a-b" as keys.
  EXPECT_EQ(ConfigurationMap({{"a", "1"}, {"a-b", "2"}}).String(), "a-b=2,a=1");
  EXPECT_EQ(ConfigurationMap().String(), "");
  EXPECT_EQ(ConfigurationMap::Type(), "mapStringString");
}

TEST(ProxyModeTest, AnyTextIsKept) {
  ProxyMode m;
  ASSERT_TRUE(m.Set("no such mode").ok());
  EXPECT_EQ(m.String(), "no such mode");
  EXPECT_EQ(ProxyMode::Type(), "ProxyMode");
}

TEST(ValueJsonTest, DurationModeAndMapUseTheirPlainForms) {
  CorvProxyConfiguration p;
  // Fifteen minutes prints as "15m0s": the zero seconds are still written.
  p.ConfigSyncPeriod = Span(std::chrono::minutes(15));
  p.Mode.Value = "iptables";
  std::string json = *reflect::ToJson(p);
  EXPECT_NE(json.find(R"("configSyncPeriod":"15m0s")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("mode":"iptables")"), std::string::npos) << json;
  // An untouched span is written as "0s" and not left out of the object.
  EXPECT_NE(json.find(R"("udpTimeoutMilliseconds":"0s")"), std::string::npos) << json;

  CorvletConfiguration k;
  ASSERT_TRUE(reflect::FromJson(R"({"systemReserved":{"cpu":"1"},"syncFrequency":"1m30s","maxPods":7})", &k).ok());
  EXPECT_EQ(k.SystemReserved.at("cpu"), "1");
  // "1m30s" is 60 + 30 = 90 seconds.
  EXPECT_EQ(k.SyncFrequency, Span(std::chrono::seconds(90)));
  EXPECT_EQ(k.MaxPods, 7);
  // The round trip compares whole records, so members that the input never mentioned must also
  // survive being written and read back.
  CorvletConfiguration back;
  ASSERT_TRUE(reflect::FromJson(*reflect::ToJson(k), &back).ok());
  EXPECT_EQ(back, k);
}

// The launcher's --extra-config reaches members by these paths.
TEST(ExtraConfigPathsTest, ReachTheNamedMembers) {
  CorvletConfiguration k;
  // Path steps are the C++ member names, SyncFrequency here, and not the JSON name syncFrequency.
  ASSERT_TRUE(reflect::SetByPath(&k, "SyncFrequency.Duration", "30s").ok());
  EXPECT_EQ(k.SyncFrequency, Span(std::chrono::seconds(30)));
  ASSERT_TRUE(reflect::SetByPath(&k, "MaxPods", "50").ok());
  EXPECT_EQ(k.MaxPods, 50);
  ASSERT_TRUE(reflect::SetByPath(&k, "Authentication.Webhook.Enabled", "true").ok());
  EXPECT_TRUE(k.Authentication.Webhook.Enabled);
  ASSERT_TRUE(reflect::SetByPath(&k, "Authorization.Mode", "Webhook").ok());
  EXPECT_EQ(k.Authorization.Mode, "Webhook");
  // One path sets the whole map from a list. String sorts its items, and this input is already in
  // sorted order, so the text comes back unchanged.
  ASSERT_TRUE(reflect::SetByPath(&k, "SystemReserved", "cpu=200m,memory=1Gi").ok());
  EXPECT_EQ(k.SystemReserved.String(), "cpu=200m,memory=1Gi");
  ASSERT_TRUE(reflect::SetByPath(&k, "TypeMeta.Kind", "CorvletConfiguration").ok());
  // A text that does not parse must return an error and leave the earlier 30 seconds untouched.
  EXPECT_FALSE(reflect::SetByPath(&k, "SyncFrequency.Duration", "soon").ok());
  EXPECT_EQ(k.SyncFrequency, Span(std::chrono::seconds(30)));

  CorvProxyConfiguration p;
  ASSERT_TRUE(reflect::SetByPath(&p, "Mode", "userspace").ok());
  EXPECT_EQ(p.Mode.String(), "userspace");
  ASSERT_TRUE(reflect::SetByPath(&p, "Conntrack.MaxPerCore", "0").ok());
  ASSERT_TRUE(reflect::SetByPath(&p, "IPTables.SyncPeriod.Duration", "1m").ok());
  EXPECT_EQ(p.IPTables.SyncPeriod, Span(std::chrono::minutes(1)));

  CorvSchedulerConfiguration s;
  ASSERT_TRUE(reflect::SetByPath(&s, "LeaderElection.LeaseDuration.Duration", "20s").ok());
  EXPECT_EQ(s.LeaderElection.LeaseDuration, Span(std::chrono::seconds(20)));

  CorvControllerManagerConfiguration cm;
  ASSERT_TRUE(reflect::SetByPath(&cm, "VolumeConfiguration.PersistentVolumeRecyclerConfiguration.MaximumRetry", "3").ok());
  EXPECT_EQ(cm.VolumeConfiguration.PersistentVolumeRecyclerConfiguration.MaximumRetry, 3);
  // A list of strings is filled by splitting the text at commas, giving the two items "*" and
  // "-ttl".
  ASSERT_TRUE(reflect::SetByPath(&cm, "Controllers", "*,-ttl").ok());
  EXPECT_EQ(cm.Controllers, (std::vector<std::string>{"*", "-ttl"}));
  ASSERT_TRUE(reflect::SetByPath(&cm, "NodeMonitorGracePeriod.Duration", "40s").ok());
  EXPECT_EQ(cm.NodeMonitorGracePeriod, Span(std::chrono::seconds(40)));
}

}  // namespace
}  // namespace unicorv::pkg::apis::componentconfig
