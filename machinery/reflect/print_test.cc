/*
 * Pins the exact text of the two dump forms by comparing whole strings for hand-built values. The
 * local types are registered through the reflection macros, so the tests go through the typed
 * templates and their TypeOf lookup. A table of a filled and a default record covers the member
 * kinds, a second test covers bare lists, maps and texts, and the last one checks that secret
 * values stay out of both forms.
 */
#include "machinery/reflect/print.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/reflect/leaf.h"

namespace unicorv::machinery::reflect {
namespace {

// A value with a text form of its own, as quantities and times have.
struct Amount {
  int64_t milli = 0;
  bool operator==(const Amount&) const = default;
};
// Only the text hook is set, which is all the dumps below need from this leaf. A milli of 250
// gives 250m, shown bare in the field form and as Amount("250m") in the source form.
const LeafOps kAmountOps{.format_text = [](const void* v) {
  return std::to_string(static_cast<const Amount*>(v)->milli) + "m";
}};
UNICORV_DECLARE_LEAF(Amount);
UNICORV_LEAF(Amount, kAmountOps)

struct Port {
  std::string Name;
  int32_t Number = 0;
  bool operator==(const Port&) const = default;
};
UNICORV_DECLARE_RECORD(Port);
UNICORV_RECORD(Port, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Number, "number"))

struct Service {
  std::string Name;
  std::vector<Port> Ports;
  std::map<std::string, std::string> Labels;
  std::optional<Port> Primary;
  std::optional<int64_t> Limit;
  uint32_t Mode = 0;
  bool Open = false;
  Bytes Data;
  Amount Share;
  bool operator==(const Service&) const = default;
};
UNICORV_DECLARE_RECORD(Service);
UNICORV_RECORD(Service, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Ports, "ports"), UNICORV_FIELD(Labels, "labels"),
               UNICORV_FIELD(Primary, "primary"), UNICORV_FIELD(Limit, "limit"), UNICORV_FIELD(Mode, "mode"),
               UNICORV_FIELD(Open, "open"), UNICORV_FIELD(Data, "data"), UNICORV_FIELD(Share, "share"))

struct Secret {
  std::string Name;
  // The two maps hold different value types, bytes and text, so redaction is checked for both.
  std::map<std::string, Bytes> Data;
  std::map<std::string, std::string> StringData;
  bool operator==(const Secret&) const = default;
};
UNICORV_DECLARE_RECORD(Secret);
UNICORV_RECORD(Secret, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Data, "data"),
               UNICORV_FIELD(StringData, "stringData"))

// Both forms of one record, with nested records, lists, maps, present and
// absent optionals, an unsigned number, bytes and a leaf.
TEST(Print, BothFormsOfRecords) {
  // The values are picked to make the forms differ: 0x1ed prints as 493 in one and 0x1ed in the
  // other, and the quotes in the name stay bare in one and are escaped in the other. Labels are
  // listed b first but are expected a first.
  Service full{"web \"a\"", {{"http", 80}, {"tls", 443}}, {{"b", "2"}, {"a", "1"}}, Port{"http", 80}, 5, 0x1ed, true,
               Bytes("\x01\x10"), Amount{250}};
  // Default bytes are null and print as []byte(nil), while an empty list or map prints empty
  // braces.
  Service empty;
  struct Case {
    const char* name;
    const Service* s;
    std::string fields, source;
  } cases[] = {
      {"full", &full,
       "{Name:web \"a\" Ports:[{Name:http Number:80} {Name:tls Number:443}] Labels:map[a:1 b:2] "
       "Primary:&{Name:http Number:80} Limit:5 Mode:493 Open:true Data:[1 16] Share:250m}",
       "Service{Name:\"web \\\"a\\\"\", Ports:[]Port{Port{Name:\"http\", Number:80}, Port{Name:\"tls\", Number:443}}, "
       "Labels:map[string]string{\"a\":\"1\", \"b\":\"2\"}, Primary:&Port{Name:\"http\", Number:80}, Limit:5, "
       "Mode:0x1ed, Open:true, Data:[]byte{0x1, 0x10}, Share:Amount(\"250m\")}"},
      {"empty", &empty,
       "{Name: Ports:[] Labels:map[] Primary:<nil> Limit:<nil> Mode:0 Open:false Data:[] Share:0m}",
       "Service{Name:\"\", Ports:[]Port{}, Labels:map[string]string{}, Primary:(*Port)(nil), Limit:(*int64)(nil), "
       "Mode:0x0, Open:false, Data:[]byte(nil), Share:Amount(\"0m\")}"},
  };
  for (const Case& c : cases) {
    // The row name is streamed so that a failure tells which case broke.
    EXPECT_EQ(FieldsText(*c.s), c.fields) << c.name;
    EXPECT_EQ(SourceText(*c.s), c.source) << c.name;
  }
}

// Values that are not records print in the same two forms.
TEST(Print, ListsMapsAndTexts) {
  std::vector<std::string> names{"a b", "c"};
  std::map<std::string, int32_t> counts{{"x", 1}};
  EXPECT_EQ(FieldsText(names), "[a b c]");
  EXPECT_EQ(SourceText(names), "[]string{\"a b\", \"c\"}");
  EXPECT_EQ(FieldsText(counts), "map[x:1]");
  EXPECT_EQ(SourceText(counts), "map[string]int32{\"x\":1}");
  // A tab must come out as a backslash and a t, not as the raw character.
  EXPECT_EQ(SourceText(std::string("tab\t")), "\"tab\\t\"");
}

// A secret's values never reach a dump; its keys do.
TEST(Print, SecretValuesAreRedacted) {
  Secret s{"creds", {{"token", Bytes("hunter2")}}, {{"password", "swordfish"}}};
  EXPECT_EQ(FieldsText(s), "{Name:creds Data:map[token:<redacted>] StringData:map[password:<redacted>]}");
  EXPECT_EQ(SourceText(s),
            "Secret{Name:\"creds\", Data:map[string][]byte{\"token\":\"<redacted>\"}, "
            "StringData:map[string]string{\"password\":\"<redacted>\"}}");
  // The third text wraps the secret in a list, so redaction has to hold for a nested record too,
  // not just for the value passed in.
  for (const std::string& text : {FieldsText(s), SourceText(s), FieldsText(std::vector<Secret>{s})}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("swordfish"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace unicorv::machinery::reflect
