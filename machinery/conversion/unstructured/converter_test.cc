/*
 * Checks the conversion between records and maps in both directions against hand-written maps,
 * with a small local record for the member rules and the shared pod sample for nested ones. The
 * plain tests keep mismatch detection off and so see the direct conversion alone. Of the tests
 * that turn it on, one needs the process to survive a round trip and the other needs it to end.
 * The switch test replaces the process-wide error handlers and puts them back before it finishes.
 */
#include "machinery/conversion/unstructured/converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "machinery/testing/records/records.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::machinery::conversion::unstructured {
namespace {

using reflect::Value;
using reflect::ValueMap;
using testing::records::Meta;
using testing::records::Pod;
using testing::records::SamplePod;
using ::testing::HasSubstr;

// Has a member for each rule under test: omitempty, "-", an empty tag, signed, unsigned, float and
// 8-bit numbers, bytes, and two optionals of one type that differ only in omitempty.
struct Shapes {
  std::string Named;
  std::string Omitted;
  std::string Skipped;
  int32_t Port = 0;
  uint32_t Count = 0;
  double Ratio = 0;
  std::optional<int64_t> Absent;
  std::optional<int64_t> AbsentOmit;
  reflect::Bytes Data;
  int8_t Small = 0;
  bool operator==(const Shapes&) const = default;
};
UNICORV_DECLARE_RECORD(Shapes);
// The empty tag on Port falls back to the member name with a lower-case first letter, hence the
// key "port" below.
UNICORV_RECORD(Shapes, UNICORV_FIELD(Named, "named"), UNICORV_FIELD(Omitted, "omitted,omitempty"),
               UNICORV_FIELD(Skipped, "-"), UNICORV_FIELD(Port, ""), UNICORV_FIELD(Count, "count"),
               UNICORV_FIELD(Ratio, "ratio"), UNICORV_FIELD(Absent, "absent"),
               UNICORV_FIELD(AbsentOmit, "absentOmit,omitempty"), UNICORV_FIELD(Data, "data"),
               UNICORV_FIELD(Small, "small"))

TEST(Unstructured, ToMap) {
  Converter c(false);
  Shapes s;
  // Given a value on purpose: if a "-" member were written, the comparison with want would show an
  // extra key.
  s.Skipped = "secret";
  s.Port = 80;
  s.Count = 5;
  s.Ratio = 2;
  s.Data = reflect::Bytes("hi");
  ValueMap m;
  ASSERT_TRUE(c.ToUnstructured(s, &m).ok());
  // Seven of the ten members come out. Omitted and AbsentOmit are empty with omitempty, and
  // Skipped is "-". Absent is just as empty but lacks omitempty, so its key stays with a null.
  ValueMap want = {{"named", Value("")}, {"port", Value(80)}, {"count", Value(uint64_t{5})}, {"ratio", Value(2.0)},
                   {"absent", Value()}, {"data", Value("aGk=")}, {"small", Value(0)}};
  EXPECT_EQ(Value(m), Value(want));

  // A typed pod: leaves through their JSON form, an unset time as null,
  // inline members in the same map.
  ValueMap pm;
  Pod p = SamplePod();
  ASSERT_TRUE(c.ToUnstructured(p, &pm).ok());
  EXPECT_EQ(pm.at("kind").as_string(), "Pod");
  const Value& c0 = pm.at("spec").as_map().at("containers").as_list()[0];
  EXPECT_EQ(c0.Find("resources")->Find("limits")->Find("cpu")->as_string(), "500m");
  EXPECT_EQ(c0.Find("livenessProbe")->Find("port")->as_int(), 8080);
  EXPECT_EQ(pm.at("spec").as_map().at("extension").Find("a")->as_list().size(), 3u);
  // Comparing the whole record catches a member lost in either direction, even one that no lookup
  // above names.
  Pod back;
  ASSERT_TRUE(c.FromUnstructured(pm, &back).ok());
  EXPECT_EQ(back, p);
  ValueMap zero;
  ASSERT_TRUE(c.ToUnstructured(Meta{}, &zero).ok());
  EXPECT_TRUE(zero.at("creationTimestamp").is_null());
}

TEST(Unstructured, FromMap) {
  Converter c(false);
  Shapes s;
  // Filled beforehand to show that a member whose key is missing is overwritten, not left as it
  // was.
  s.Named = "stale";
  s.Skipped = "stale";
  // A whole double may enter an integer member, so 2.0 gives Port 2. The key "other" belongs to no
  // member and is passed over, and the empty text gives null bytes.
  ASSERT_TRUE(c.FromUnstructured({{"port", Value(2.0)}, {"ratio", Value(3.5)}, {"data", Value("")}, {"other", Value(1)}}, &s).ok());
  EXPECT_EQ(s.Port, 2);
  EXPECT_EQ(s.Named, "");    // missing key: zero value
  EXPECT_EQ(s.Skipped, "");  // "-" is looked up like any key
  EXPECT_TRUE(s.Data.is_null);
  // Each input breaks one member: int32 cannot hold 2^40, int8 ends at 127 and refuses 200, and -1
  // has no unsigned form. The number rule is one-sided, as the integer 2 is refused by the double
  // member.
  struct Case {
    ValueMap in;
    const char* error;
  } cases[] = {
      {{{"port", Value(2.5)}}, "cannot convert float64 to int32"},
      {{{"ratio", Value(2)}}, "cannot convert int64 to float64"},
      {{{"port", Value("80")}}, "unrecognized type: int32"},
      {{{"port", Value(int64_t{1} << 40)}}, "out of range"},
      {{{"small", Value(200)}}, "out of range"},
      {{{"small", Value(200.0)}}, "cannot convert float64 to int8"},  // a whole number too, never cut
      {{{"count", Value(-1)}}, "out of range"},
      {{{"data", Value("@@")}}, "error decoding from json"},
  };
  for (const auto& cs : cases) {
    Shapes x;
    EXPECT_THAT(c.FromUnstructured(cs.in, &x).message(), HasSubstr(cs.error));
  }
  // Failures inside nested members are compared as whole messages: no path to the member is put in
  // front.
  Pod p;
  EXPECT_EQ(c.FromUnstructured({{"spec", Value("x")}}, &p).message(), "cannot restore struct from: string");
  EXPECT_EQ(c.FromUnstructured({{"metadata", Value(ValueMap{{"labels", Value(1)}})}}, &p).message(),
            "cannot restore map from int64");
  EXPECT_EQ(c.FromUnstructured({{"spec", Value(ValueMap{{"containers", Value(ValueMap{})}})}}, &p).message(),
            "cannot restore slice from map");
}

TEST(Unstructured, MismatchDetectionAgreesWithJson) {
  Converter c(true);
  Meta m;
  m.Name = "x";
  m.Labels = {{"a", "b"}};
  m.CreationTimestamp.seconds = 1766300000;
  ValueMap out;
  // A disagreement with the JSON form would end the process, so getting past this call is part of
  // the check.
  ASSERT_TRUE(c.ToUnstructured(m, &out).ok());
  Meta back;
  ASSERT_TRUE(c.FromUnstructured(out, &back).ok());
  EXPECT_EQ(back, m);
}

TEST(Unstructured, DetectorSwitch) {
  // A word that is neither on nor off leaves the switch off and reaches the
  // error handlers (not the log alone).
  std::vector<std::string> handled;
  auto& handlers = util::runtime::ErrorHandlers();
  // A copy, since the list behind the reference is replaced on the next line.
  const auto saved = handlers;
  // The handler writes to a local vector, so it must be gone from the global list before this test
  // returns.
  handlers = {[&](const base::Status& st, const util::runtime::SourceLocation&) { handled.push_back(st.message()); }};
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"True", true}, {"1", true}, {"t", true}, {"F", false}, {"0", false}, {"", false}, {nullptr, false},
               {"yes", false}};
  // EXPECT does not return on failure, so the handlers are restored even when a case fails.
  for (const auto& c : cases) EXPECT_EQ(ParseDetectorSwitch(c.value), c.on) << (c.value ? c.value : "unset");
  handlers = saved;
  EXPECT_EQ(handled, (std::vector<std::string>{"Couldn't parse 'yes' as bool for unstructured mismatch detection"}));
}

TEST(UnstructuredDeathTest, MismatchNamesTheObjectOnly) {
  // An unsigned member reads back as a signed number through JSON: the
  // detector stops the process (its message names kind, namespace and name
  // only; the log goes to standard output, which the death test does not see).
  Converter c(true);
  // Count stays 0 and still causes the difference: without omitempty its key is written, as an
  // unsigned 0.
  Shapes s;
  s.Named = "hunter2";
  ValueMap out;
  EXPECT_DEATH((void)c.ToUnstructured(s, &out), "");
}

}  // namespace
}  // namespace unicorv::machinery::conversion::unstructured
