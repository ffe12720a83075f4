#include "pkg/volume/util/zones.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/log_capture.h"

namespace unicorv::pkg::volume::util {
namespace {

// FNV-1 of "web" leaves 0 modulo 3, of "web-4294967296" and "web-" 2.
TEST(ZonesTest, StatefulSetMembersTakeConsecutiveZonesAndShareOneAcrossClaims) {
  const std::set<std::string> zones{"c", "a", "b"};
  EXPECT_EQ(*ChooseZoneForVolume(zones, "data-web-0"), "a");
  EXPECT_EQ(*ChooseZoneForVolume(zones, "data-web-1"), "b");
  EXPECT_EQ(*ChooseZoneForVolume(zones, "data-web-2"), "c");
  EXPECT_EQ(*ChooseZoneForVolume(zones, "logs-web-1"), *ChooseZoneForVolume(zones, "data-web-1"));
  // "web" hashes the same with no member index.
  EXPECT_EQ(*ChooseZoneForVolume(zones, "web"), "a");
  // A suffix that is no 32-bit number (or none at all) hashes the whole name.
  EXPECT_EQ(*ChooseZoneForVolume(zones, "web-4294967296"), "c");
  EXPECT_EQ(*ChooseZoneForVolume(zones, "web-"), "c");
  EXPECT_EQ(*ChooseZoneForVolume({"only"}, ""), "only");
  EXPECT_FALSE(ChooseZoneForVolume({}, "web").ok());
}

// The choice's line shows the sorted zones as a list of quoted names.
TEST(ZonesTest, TheChoiceNamesTheSortedZones) {
  const int verbosity = base::Verbosity();
  base::SetVerbosity(2);
  base::testing::LogCapture log;
  ASSERT_TRUE(ChooseZoneForVolume({"b", "a"}, "web").ok());
  base::SetVerbosity(verbosity);
  EXPECT_TRUE(log.Has("Creating volume for PVC \"web\"; chose zone=\"b\" from zones=[\"a\" \"b\"]"))
      << ::testing::PrintToString(log.Lines());
}

TEST(ZonesTest, ZoneListsAndBlankZones) {
  EXPECT_EQ(*ZonesToSet("a, b ,c"), (std::set<std::string>{"a", "b", "c"}));
  for (const char* bad : {"a,,b", "", "a, "}) {
    auto r = ZonesToSet(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(),
              std::string("comma separated list of zones (\"") + bad + "\") must not contain an empty zone");
  }
  // Quoted with escapes: a bell by its name, a code point that does not
  // print by its number.
  EXPECT_EQ(ZonesToSet("a\a\u200b,,b").status().message(),
            R"(comma separated list of zones ("a\a\u200b,,b") must not contain an empty zone)");
  EXPECT_TRUE(ValidateZone(" us-east-1a ").ok());
  EXPECT_EQ(ValidateZone(" \t").message(),
            "the provided \" \\t\" zone is not valid, it's an empty string or contains only spaces and tab characters");
}

}  // namespace
}  // namespace unicorv::pkg::volume::util
