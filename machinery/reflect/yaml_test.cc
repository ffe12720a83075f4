/*
 * Checks the conversion of YAML text to JSON text and to a generic Value, together with the limits
 * on hostile input. The tables run documents through YamlToJson by way of J, which folds result
 * and error into one string, so a row can expect either. The limit tests call YamlToValue
 * directly, because they need the status code and not just the message. Two tests cover neighbours
 * of the YAML reader: the JSON reader's treatment of numbers, and JSON documents given to the YAML
 * reader.
 */
#include "machinery/reflect/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "machinery/testing/records/records.h"

namespace unicorv::machinery::reflect {
namespace {

using ::testing::HasSubstr;

// Success and failure share one string: the JSON itself, or "ERROR " followed by the status
// message. No JSON text begins with that word, so a row expecting JSON cannot be met by an error.
std::string J(std::string_view yaml) {
  std::string out;
  base::Status st = YamlToJson(yaml, &out);
  return st.ok() ? out : "ERROR " + st.message();
}

// Plain scalars resolve by their spelling, quoted ones stay texts: 0x1F is 31 and 0777 is octal,
// 7*64 + 7*8 + 7 = 511, while '007' keeps its zeros. The integer rows sit at the lowest signed and
// the highest unsigned 64-bit value. In the merge row, d takes p: 1 from the alias, but its own q:
// 3 wins over the merged q: 2.
TEST(Yaml, ScalarsResolve) {
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"a: 1", R"({"a":1})"},
      {"a: -9223372036854775808", R"({"a":-9223372036854775808})"},
      {"a: 18446744073709551615", R"({"a":18446744073709551615})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 0777", R"({"a":511})"},
      {"a: 1_000", R"({"a":1000})"},
      {"a: 1.5", R"({"a":1.5})"},
      {"a: \"1\"", R"({"a":"1"})"},
      {"a: '007'", R"({"a":"007"})"},
      {"a: yes\nb: Off\nc: true", R"({"a":true,"b":false,"c":true})"},
      {"a: ~\nb:\nc: null", R"({"a":null,"b":null,"c":null})"},
      {"a: 2001-12-14", R"({"a":"2001-12-14"})"},
      {"1: x\ny: z", R"({"1":"x","true":"z"})"},  // YAML 1.1: y is a boolean
      {"a: !!str 12", R"({"a":"12"})"},
      {"a: <b>&", R"({"a":"\u003cb\u003e\u0026"})"},
      {"", "null"},
      {"- a\n- [1, {b: c}]", R"(["a",[1,{"b":"c"}]])"},
      {"base: &b {p: 1, q: 2}\nd:\n  <<: *b\n  q: 3", R"({"base":{"p":1,"q":2},"d":{"p":1,"q":3}})"},
      {"a: .inf", "ERROR yaml: converting to JSON: json: unsupported value: +Inf"},
      // Only ".inf" and ".nan" name those values; a number too small for a
      // double is the zero nearest it, one too large stays a text.
      {"a: -inf\nb: +nan\nc: -Infinity", R"({"a":"-inf","b":"+nan","c":"-Infinity"})"},
      {"a: 1e-400\nb: -2.5e-999\nc: 1e400", R"({"a":0,"b":-0,"c":"1e400"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(J(c.yaml), c.json) << c.yaml;
}

// Records are filled in two steps, YAML to JSON and then FromJson, so a block document must come
// out with the nesting and number types the record reader expects.
TEST(Yaml, DecodesIntoRecords) {
  std::string json;
  ASSERT_TRUE(YamlToJson("kind: Pod\nmetadata:\n  name: web\n  labels: {app: x}\nspec:\n  containers:\n"
                         "  - name: c\n    ports:\n    - containerPort: 80\n",
                         &json)
                  .ok());
  testing::records::Pod p;
  ASSERT_TRUE(FromJson(json, &p).ok()) << json;
  EXPECT_EQ(p.ObjectMeta.Labels.at("app"), "x");
  EXPECT_EQ(p.Spec.Containers.at(0).Ports.at(0).ContainerPort, 80);
}

TEST(Yaml, BadAndHostileInput) {
  EXPECT_THAT(J("a: [1, 2"), HasSubstr("ERROR yaml:"));
  EXPECT_THAT(J("a: *nope"), HasSubstr("ERROR yaml:"));
  // Parser messages give the place, never the input they would go on to quote.
  const struct {
    const char* yaml;
    const char* error;
  } quoting[] = {
      {"a: 1\nb: \"s3cr\\qt\"", "ERROR yaml: line 2, column 11: unknown escape character"},
      {"%YAML s3cret\n--- a", "ERROR yaml: line 1, column 1: bad YAML version"},
      {"a: {k: s3cret\n", "ERROR yaml: line 2, column 1: end of map flow not found"},
  };
  for (const auto& c : quoting) EXPECT_EQ(J(c.yaml), c.error) << c.yaml;
  // Nesting is refused before the parser sees it.
  EXPECT_THAT(J(std::string(100000, '[')), HasSubstr("nesting deeper than 500"));
  std::string dashes;
  // Block sequences nest without brackets: "- - - x" is three lists deep on one line. The depth
  // check therefore has to count dashes as well as opening brackets.
  for (int i = 0; i < 5000; ++i) dashes += "- ";
  EXPECT_THAT(J(dashes + "x"), HasSubstr("nesting deeper"));
  // An alias bomb: nine levels of ten references each.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each new list refers ten times to the one before it. As a holds 10 texts and b 100, j, the
  // tenth letter, would hold 10^10 if it were expanded.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    // For c = 'b' this appends "b: &b [*a, *a, ...]", ten references long.
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  Value v;
  EXPECT_EQ(YamlToValue(bomb, &v).code(), base::Code::kResourceExhausted);
  YamlLimits small;
  // "a: b" is four bytes, one over this limit. Oversized input fails with the same code as an
  // alias bomb.
  small.max_bytes = 3;
  EXPECT_EQ(YamlToValue("a: b", &v, small).code(), base::Code::kResourceExhausted);
}

// Nine levels of nine aliases: 9^9 texts from some 400 bytes.
std::string NineByNine() {
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    // The cast matters: c - 1 is an int, which cannot be added to a std::string.
    std::string prev = std::string("*") + static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? "," : "") + prev;
    bomb += "]\n";
  }
  return bomb;
}

TEST(Yaml, AliasesExpandWithinABudget) {
  struct Case {
    std::string name, yaml;
    bool ok;
  };
  // At 20000 bytes, four times the input is more than the 64 KiB floor, so the ratio decides.
  // Twenty aliases stand for 400000 bytes against a budget of about 80000 and are refused; two
  // stand for 40000 and fit.
  std::string big(20000, 'x');
  std::string many_refs = "a: &a " + big + "\nb: [";
  for (int i = 0; i < 20; ++i) many_refs += (i ? ", " : "") + std::string("*a");
  many_refs += "]\n";
  std::string flow = "[";
  for (int i = 0; i < 100000; ++i) flow += i ? ",a" : "a";
  flow += "]";
  const std::vector<Case> cases = {
      {"nine levels of nine aliases", NineByNine(), false},
      {"a long text aliased twenty times", many_refs, false},
      {"a long text aliased twice", "a: &a " + big + "\nb: [*a, *a]\n", true},
      {"merge keys of shared defaults",
       "d: &d {image: x, pull: Always, port: 80}\n"
       "a: {<<: *d, name: a}\nb: {<<: *d, name: b}\nc: {<<: *d, name: c}\n",
       true},
      // Without aliases nothing expands: a large flow list of short texts.
      {"a large plain document", flow, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v;
    base::Status st = YamlToValue(c.yaml, &v);
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << st.ToString();
    } else {
      // The limit in the message is worked out from the default limits and the input size instead
      // of being written as a number, so these cases keep matching if the defaults change.
      EXPECT_EQ(st.code(), base::Code::kResourceExhausted) << st.ToString();
      EXPECT_THAT(st.message(), HasSubstr("bytes expands past the limit of " +
                                          std::to_string(YamlExpansionBudget(c.yaml.size(), {})) + " bytes"));
    }
  }
}

TEST(Yaml, TheExpansionBudget) {
  YamlLimits l;  // four times the input, at least 64 KiB, at most 32 MiB
  struct Case {
    size_t input, budget;
  };
  // 459 * 4 = 1836 is raised to the floor, 100000 * 4 lies between the bounds, 8 MiB * 4 lands
  // exactly on the cap, and 20 MiB * 4 is cut down to it. Four times SIZE_MAX / 2 does not fit in
  // a size_t, and the answer must still be the cap.
  const std::vector<Case> cases = {
      {0, 64u << 10}, {459, 64u << 10}, {100000, 400000}, {8u << 20, 32u << 20}, {20u << 20, 32u << 20},
      {SIZE_MAX / 2, 32u << 20},  // no overflow
  };
  for (const Case& c : cases) EXPECT_EQ(YamlExpansionBudget(c.input, l), c.budget) << c.input;
}

TEST(Value, JsonNumbersKeepExactness) {
  Value v;
  ASSERT_TRUE(ParseJsonValue(R"({"i":9007199254740993,"f":1.0,"e":1e3,"n":-0,"s":"x","l":[null,true]})", &v).ok());
  // This is 2^53 + 1, the first positive integer a double cannot hold; a reader going through
  // double would give ...992.
  EXPECT_EQ(v.Find("i")->as_int(), 9007199254740993);
  // The spelling picks the type: a fraction or an exponent makes a double even when the value is
  // whole, and -0 is an integer, so its sign is lost.
  EXPECT_EQ(v.Find("f")->type(), Value::Type::kDouble);
  EXPECT_EQ(v.Find("e")->type(), Value::Type::kDouble);
  EXPECT_EQ(v.Find("n")->type(), Value::Type::kInt);
  // Keys come out sorted, and whole doubles lose their fraction: 1.0 is written as 1, which would
  // read back as an integer.
  EXPECT_EQ(*ValueToJson(v), R"({"e":1000,"f":1,"i":9007199254740993,"l":[null,true],"n":0,"s":"x"})");
  EXPECT_FALSE(ParseJsonValue("1e999", &v).ok());
  // The brackets are balanced, so depth is the reason for the refusal, not a missing end.
  EXPECT_THAT(ParseJsonValue(std::string(5000, '[') + std::string(5000, ']'), &v).message(), HasSubstr("nesting"));
}

TEST(Yaml, JsonDocumentsPassAsTheyAre) {
  // JSON written by hand or by other tools: tab indentation, a tab before a
  // value, escapes and large integers all read as JSON reads them.
  std::string json;
  ASSERT_TRUE(YamlToJson("{\n\t\"a\": {\n\t\t\"b\":\t\"x\\ty\\u00e9\",\n\t\t\"n\": 12345678901234567890\n\t}\n}\n", &json).ok());
  EXPECT_EQ(json, "{\"a\":{\"b\":\"x\\ty\xC3\xA9\",\"n\":12345678901234567890}}");
}

}  // namespace
}  // namespace unicorv::machinery::reflect
