/*
 * Pins the shared pod helpers at their edges: empty, repeated and malformed sources, an empty
 * source annotation, time stamps with and without a fraction, and incomplete full names. The time
 * stamp test changes the process-wide TZ variable and restores it at its end, so it must not run
 * beside threads that read the environment or local time.
 */
#include "pkg/corvlet/types/types.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace unicorv::pkg::corvlet::types {
namespace {

TEST(CorvletTypesGetValidatedSources, Table) {
  struct Case {
    std::vector<std::string> in, want;
    // Empty when the call is to succeed; only then is `want` compared.
    std::string error;
  } cases[] = {
      {{}, {}, ""},
      {{"", ""}, {}, ""},
      {{"api", "*", "bogus"}, {"file", "http", "api"}, ""},
      {{"bogus", "*"}, {}, "unknown pod source \"bogus\""},
      {{"file", "file"}, {"file", "file"}, ""},
      {{"http", "", "api"}, {"http", "api"}, ""},
  };
  for (const auto& c : cases) {
    auto got = GetValidatedSources(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CorvletTypesGetPodSource, EmptyValueIsASource) {
  v1::Pod pod;
  pod.ObjectMeta.UID = "u1";
  auto none = GetPodSource(pod);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "cannot get source of pod \"u1\"");
  // Present but empty differs from absent: the lookup asks whether the key exists, not whether it
  // has a value.
  pod.ObjectMeta.Annotations[kConfigSourceAnnotationKey] = "";
  auto empty = GetPodSource(pod);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(CorvletTypesTimestamp, TextRoundTrip) {
  auto whole = metav1::Time::Unix(1700000000, 0, metav1::Zone::kUTC);
  EXPECT_EQ(Timestamp(whole).GetString(), "2023-11-14T22:13:20Z");
  auto frac = metav1::Time::Unix(1700000000, 120000000, metav1::Zone::kUTC);
  EXPECT_EQ(Timestamp(frac).GetString(), "2023-11-14T22:13:20.12Z");
  EXPECT_TRUE(ConvertToTimestamp("2023-11-14T22:13:20.12Z").Get().Equal(frac));
  EXPECT_TRUE(ConvertToTimestamp("not a time").Get().IsZero());
  // The agent's own time is written in its zone and read back as the same instant.
  const char* tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string was = tz ? tz : "";
  // POSIX counts offsets west of UTC as positive, so "IST-5:30" lies five and a half hours ahead:
  // 22:13:20Z reads 03:43:20 on the next day.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  auto local = metav1::Time::Unix(1700000000, 5, metav1::Zone::kLocal);
  EXPECT_EQ(Timestamp(local).GetString(), "2023-11-15T03:43:20.000000005+05:30");
  EXPECT_TRUE(ConvertToTimestamp(Timestamp(local).GetString()).Get().Equal(local));
  // An unset TZ and an empty one can mean different zones, so an unset one is removed again and
  // not set to "".
  if (tz) {
    setenv("TZ", was.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(CorvletTypesSortInitContainerStatuses, IntoSpecOrder) {
  v1::Pod pod;
  for (const char* n : {"a", "b", "c"}) pod.Spec.InitContainers.push_back(v1::Container{.Name = n});
  // x matches no init container and must end up last; b has no status and must leave no gap.
  std::vector<v1::ContainerStatus> s = {{.Name = "c"}, {.Name = "x"}, {.Name = "a"}};
  SortInitContainerStatuses(pod, s);
  std::vector<std::string> names;
  for (const auto& cs : s) names.push_back(cs.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "x"}));
}

TEST(CorvletTypesSyncPodType, Text) {
  EXPECT_EQ(SyncPodTypeString(0), "sync");
  EXPECT_EQ(SyncPodTypeString(3), "kill");
  EXPECT_EQ(SyncPodTypeString(7), "unknown");
}

TEST(CorvletTypesParsePodFullName, NeedsBothParts) {
  auto ok = ParsePodFullName("web_default");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "web");
  EXPECT_EQ(ok->second, "default");
  // In order: no separator, no namespace, no name, nothing at all.
  for (const char* bad : {"web", "web_", "_default", ""}) EXPECT_FALSE(ParsePodFullName(bad).ok()) << bad;
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::types
