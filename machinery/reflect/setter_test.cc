#include "machinery/reflect/setter.h"

#include <gtest/gtest.h>

#include "machinery/testing/records/records.h"

namespace unicorv::machinery::reflect {
namespace {

using testing::records::Pod;
using testing::records::SamplePod;

TEST(SetByPath, SetsAndRefuses) {
  Pod p = SamplePod();
  struct Case {
    const char* path;
    const char* value;
    const char* error;  // empty: success
  } cases[] = {
      {"Kind", "Node", ""},  // promoted from the inline type header
      // One sign at most, either one.
      {"ObjectMeta.Generation", "+-3", "Error converting input +-3 to an integer"},
      {"ObjectMeta.Generation", "-+3", "Error converting input -+3 to an integer"},
      {"ObjectMeta.Generation", "++3", "Error converting input ++3 to an integer"},
      {"ObjectMeta.Generation", "+", "Error converting input + to an integer"},
      {"ObjectMeta.Generation", "", "Error converting input  to an integer"},
      {"ObjectMeta.Generation", "+12", ""},
      {"ObjectMeta.Generation", "-7", ""},
      {"ObjectMeta.Generation", "9223372036854775808", "Error converting input 9223372036854775808 to an integer"},
      {"ObjectMeta.Generation", "1.5", "Error converting input 1.5 to an integer"},
      {"ObjectMeta.Finalizers", "a,,b", ""},
      {"ObjectMeta.CreationTimestamp", "2026-01-02T03:04:05Z", ""},
      {"ObjectMeta.CreationTimestamp", "yesterday", "Error converting input yesterday to Stamp: "},
      {"Spec.TerminationGracePeriodSeconds", "45", ""},  // followed through the optional
      {"Spec.HostNetwork", "T", ""},
      {"Spec.HostNetwork", "yes", "Error converting input yes to a bool"},
      // The value is quoted with escapes, so a quote or a line feed in it stays inside.
      {"Spec.HostNetwork", "y\"\n", "parsing \"y\\\"\\n\": invalid syntax"},
      {"ObjectMeta.Generation", "1\"", "parsing \"1\\\"\": invalid syntax"},
      {"Spec.Weight", "x\ty", "parsing \"x\\ty\": invalid syntax"},
      {"Spec.Weight", "+2.5e1", ""},  // a sign of its own
      {"Spec.Weight", "++2", "Error converting input ++2 to a float"},
      {"Spec.Priority", "5", "Unable to set type uint16."},
      {"Spec.Containers", "x", "Unable to set type slice."},
      {"Spec.Data", "x", "Unable to set type slice."},
      {"Spec.NodeSelector", "a=b", "Unable to set type map."},
      {"Spec.Nice", "1", "Unable to set type int8."},
      {"Spec", "x", "Unable to set type struct."},
      {"Status.StartTime", "2026-01-02T03:04:05Z", ""},
      {"spec", "x", "Unable to find field by name: spec"},
      {"Spec.Nope", "x", "Unable to find field by name: Nope"},
  };
  for (const auto& c : cases) {
    base::Status st = SetByPath(&p, c.path, c.value);
    if (*c.error == 0) {
      EXPECT_TRUE(st.ok()) << c.path << ": " << st.ToString();
    } else {
      EXPECT_NE(st.message().find(c.error), std::string::npos) << c.path << ": " << st.message();
    }
  }
  EXPECT_EQ(p.TypeMeta.Kind, "Node");
  EXPECT_EQ(p.ObjectMeta.Generation, -7);
  EXPECT_EQ(p.ObjectMeta.Finalizers, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(p.ObjectMeta.CreationTimestamp.seconds, 1767323045);
  EXPECT_EQ(*p.Spec.TerminationGracePeriodSeconds, 45);
  EXPECT_TRUE(p.Spec.HostNetwork);
  EXPECT_EQ(p.Spec.Weight, 25);
  Pod empty;
  EXPECT_EQ(SetByPath(&empty, "Spec.TerminationGracePeriodSeconds", "1").message(),
            "Unable to find field by name: TerminationGracePeriodSeconds");
}

// Records whose inline members share member names.
struct Left {
  int32_t Port = 0;
  std::string Name;
  bool operator==(const Left&) const = default;
};
struct Right {
  int32_t Port = 0;
  bool operator==(const Right&) const = default;
};
struct Twins {
  Left L;
  Right R;
  int32_t Top = 0;
  bool operator==(const Twins&) const = default;
};
struct Shadow {
  Left L;
  int32_t Port = 0;
  bool operator==(const Shadow&) const = default;
};

UNICORV_DECLARE_RECORD(Left);
UNICORV_DECLARE_RECORD(Right);
UNICORV_DECLARE_RECORD(Twins);
UNICORV_DECLARE_RECORD(Shadow);
UNICORV_RECORD(Left, UNICORV_FIELD(Port, "port"), UNICORV_FIELD(Name, "name"))
UNICORV_RECORD(Right, UNICORV_FIELD(Port, "port"))
UNICORV_RECORD(Twins, UNICORV_INLINE(L), UNICORV_INLINE(R), UNICORV_FIELD(Top, "top"))
UNICORV_RECORD(Shadow, UNICORV_INLINE(L), UNICORV_FIELD(Port, "port"))

TEST(SetByPath, PromotedNamesShallowestWinsAndATieIsNotFound) {
  Twins t;
  // Port is promoted from both inline members at one depth: neither is meant.
  EXPECT_EQ(SetByPath(&t, "Port", "1").message(), "Unable to find field by name: Port");
  EXPECT_EQ(t.L.Port, 0);
  EXPECT_EQ(t.R.Port, 0);
  // A name only one of them has is found through it.
  ASSERT_TRUE(SetByPath(&t, "Name", "n").ok());
  EXPECT_EQ(t.L.Name, "n");
  // The inline member itself is reached by its own name.
  ASSERT_TRUE(SetByPath(&t, "R.Port", "2").ok());
  EXPECT_EQ(t.R.Port, 2);

  Shadow s;
  // The outer member hides the promoted one of the same name.
  ASSERT_TRUE(SetByPath(&s, "Port", "3").ok());
  EXPECT_EQ(s.Port, 3);
  EXPECT_EQ(s.L.Port, 0);
  ASSERT_TRUE(SetByPath(&s, "L.Port", "4").ok());
  EXPECT_EQ(s.L.Port, 4);
}

}  // namespace
}  // namespace unicorv::machinery::reflect
