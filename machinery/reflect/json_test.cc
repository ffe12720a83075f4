/*
 * Checks the typed JSON codec from both sides: records go through ToJson and are compared with
 * exact text, and texts go through FromJson and are compared by field, by whole record or by error
 * message. Most encoding goes through the small Json helper, which reports a failed encode itself.
 * Malformed, oversized and too deeply nested inputs pin down the refusals, some with the exact
 * byte offset. The last part decodes the same input into a fresh value and into one full of old
 * data and requires the same status and the same contents, even after a failure. Tests build their
 * own values, so they can run in any order.
 */
#include "machinery/reflect/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "machinery/reflect/value.h"
#include "machinery/testing/records/records.h"

namespace unicorv::machinery::reflect {
namespace {

using testing::records::Container;
using testing::records::Meta;
using testing::records::Pod;
using testing::records::SamplePod;
using testing::records::Spec;
using testing::records::Status;
using testing::records::Tree;
using ::testing::HasSubstr;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
// cannot stand in a function that returns a string. After a failed encode the caller gets "", so a
// comparison with real JSON fails as well and shows where the text was needed.
template <typename T>
std::string Json(const T& v, JsonEncodeOptions o = {}) {
  auto r = ToJson(v, o);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return r.ok() ? *r : "";
}

TEST(JsonCodec, SamplePodBytesAndRoundTrip) {
  const std::string want =
      R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"frontend-7d9c5b8f6-x2k4q","namespace":"production",)"
      R"("uid":"5f2b6c1e-8a3d-4f7e-9b2a-1c4d6e8f0a2b","generation":3,"creationTimestamp":"2025-12-21T06:53:20Z",)"
      R"("labels":{"app":"frontend","pod-template-hash":"7d9c5b8f6","tier":"web"},)"
      R"("annotations":{"note":"serves \u003chtml\u003e \u0026 more"},"finalizers":["cleanup.example/finalizer"]},)"
      R"("spec":{"containers":[{"name":"web","image":"registry.local/frontend:1.4.2","command":["/bin/server"],)"
      R"("args":["--port=8080","--log-level=info","--cache-size=256"],)"
      R"("ports":[{"name":"http","containerPort":8080,"protocol":"TCP"},{"name":"metrics","containerPort":9090,"protocol":"TCP"}],)"
      R"("env":[{"name":"MODE","value":"production"},{"name":"REGION","value":"eu-west"},{"name":"WORKERS","value":"4"}],)"
      R"("resources":{"limits":{"cpu":"500m","memory":"512Mi"},"requests":{"cpu":"250m","memory":"256Mi"}},)"
      R"("livenessProbe":{"port":8080,"path":"/healthz","initialDelaySeconds":10},"privileged":false},)"
      R"({"name":"sidecar","image":"registry.local/logshipper:0.9","command":["/bin/server"],)"
      R"("args":["--port=8080","--log-level=info","--cache-size=256"],)"
      R"("ports":[{"name":"http","containerPort":8080,"protocol":"TCP"},{"name":"metrics","containerPort":9090,"protocol":"TCP"}],)"
      R"("env":[{"name":"MODE","value":"production"},{"name":"REGION","value":"eu-west"},{"name":"WORKERS","value":"4"}],)"
      R"("resources":{"limits":{"cpu":"500m","memory":"512Mi"},"requests":{"cpu":"250m","memory":"256Mi"}},)"
      R"("livenessProbe":{"port":"http","path":"/healthz","initialDelaySeconds":10},"privileged":false}],)"
      R"("restartPolicy":"Always","terminationGracePeriodSeconds":30,"nodeSelector":{"disk":"ssd"},"priority":1000,)"
      R"("weight":0.25,"data":"AQJoZWxsbw==","extension":{"a":[1,2,3],"b":{"c":"d"}}},)"
      R"("status":{"phase":"Running","conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2025-12-21T06:55:00Z"},)"
      R"({"type":"Initialized","status":"True","lastTransitionTime":"2025-12-21T06:54:10Z","message":"all init containers done"}],)"
      R"("startTime":"2025-12-21T06:53:30Z","hostIPs":["10.0.0.5"]}})";
  Pod p = SamplePod();
  EXPECT_EQ(Json(p), want);
  // The newline comes after the complete value and changes nothing else in the output.
  EXPECT_EQ(Json(p, {.trailing_newline = true}), want + "\n");
  Pod back;
  ASSERT_TRUE(FromJson(want, &back).ok());
  EXPECT_EQ(back, p);
}

TEST(JsonCodec, EmptyValuesAndNulls) {
  // A zero pod: omitempty records and leaves stay (an unset time as null),
  // empty fields without omitempty are written, an absent optional list is
  // null while an empty one is [].
  Pod p;
  EXPECT_EQ(Json(p), R"({"metadata":{"creationTimestamp":null},"spec":{"containers":[],"extension":null},"status":{"hostIPs":null}})");
  // An optional list that is present but has no elements must stay distinct from an absent one:
  // after this call the member is written as [] where it was null before.
  p.Status.HostIPs.emplace();
  EXPECT_THAT(Json(p), HasSubstr(R"("hostIPs":[])"));

  // null clears lists, maps and optionals, and leaves scalars unchanged.
  Pod q = SamplePod();
  // What counts is the kind of field, not the kind of value in it: terminationGracePeriodSeconds
  // holds a number but is optional, so null clears it, while name is a plain text and keeps what
  // SamplePod gave it.
  ASSERT_TRUE(FromJson(R"({"metadata":{"name":null,"labels":null},"spec":{"containers":null,"terminationGracePeriodSeconds":null},"status":{"hostIPs":null}})", &q).ok());
  EXPECT_EQ(q.ObjectMeta.Name, "frontend-7d9c5b8f6-x2k4q");
  EXPECT_TRUE(q.ObjectMeta.Labels.empty());
  EXPECT_TRUE(q.Spec.Containers.empty());
  EXPECT_FALSE(q.Spec.TerminationGracePeriodSeconds.has_value());
  EXPECT_FALSE(q.Status.HostIPs.has_value());
}

TEST(JsonCodec, TextEscapes) {
  Meta m;
  // The explicit length has to match the bytes: 11 single characters up to &, three bytes each for
  // U+2028 and U+2029, one for \xff and two for the final letter, 20 in all. A larger count would
  // read past the literal and a smaller one would cut the text, so change it together with the
  // literal.
  m.Name = std::string("a\"b\\c\n\t\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9", 20);
  EXPECT_EQ(Json(m), R"({"name":"a\"b\\c\n\t\u0001\u003c\u003e\u0026\u2028\u2029\ufffd)" "\xc3\xa9" R"(","creationTimestamp":null})");
  EXPECT_EQ(Json(m, {.escape_html = false}),
            R"({"name":"a\"b\\c\n\t\u0001<>&\u2028\u2029\ufffd)" "\xc3\xa9" R"(","creationTimestamp":null})");
  Meta back;
  // Covers the decoding cases in one text: a two-byte character, a surrogate pair that joins into
  // one four-byte character, the optional escape of the slash, and a high surrogate with no
  // partner. The last becomes U+FFFD, and the x after it must not be swallowed.
  ASSERT_TRUE(FromJson(R"({"name":"\u00e9\ud83d\ude00\/\ud800x"})", &back).ok());
  EXPECT_EQ(back.Name, "\xc3\xa9\xf0\x9f\x98\x80/\xef\xbf\xbdx");
}

TEST(JsonCodec, SpecialByteAtEveryPositionOfAText) {
  // Texts are scanned in blocks; a byte that needs attention must be found
  // wherever it falls in or after a block, in names and in values.
  struct Special {
    std::string in;    // as it stands inside the quotes
    std::string want;  // decoded
  } specials[] = {{"\\\"", "\""}, {"\\n", "\n"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"}};
  // Padding of 0 to 39 bytes puts the special byte at every offset of a block of up to 40 bytes,
  // and behind the end of shorter blocks.
  for (size_t at = 0; at < 40; ++at) {
    for (const Special& sp : specials) {
      std::string pad(at, 'a');
      Meta m;
      // The same padded text serves as map key and as value, so both are scanned at the same
      // alignment. The trailing b and c show that reading goes on correctly after the special
      // byte. With at = 2 and the line feed case the key stands as aa\nb and decodes to five
      // characters less one for the escape.
      std::string in = R"({"labels":{")" + pad + sp.in + R"(b":")" + pad + sp.in + R"(c"}})";
      ASSERT_TRUE(FromJson(in, &m).ok()) << in;
      // Must stop the test on failure, since the next lines dereference begin(), which is not
      // allowed on an empty map.
      ASSERT_EQ(m.Labels.size(), 1u);
      EXPECT_EQ(m.Labels.begin()->first, pad + sp.want + "b") << in;
      EXPECT_EQ(m.Labels.begin()->second, pad + sp.want + "c") << in;
    }
    // A raw control character or a missing closing quote fails at any position.
    Meta m;
    EXPECT_FALSE(FromJson(R"({"name":")" + std::string(at, 'a') + "\x01\"}", &m).ok()) << at;
    EXPECT_FALSE(FromJson(R"({"name":")" + std::string(at, 'a'), &m).ok()) << at;
  }
}

TEST(JsonCodec, SpecialByteAtEveryPositionAfterAnEscape) {
  // After the first escape or non-ASCII character the rest of a text is
  // copied in plain runs; the next special byte must still be found
  // wherever it falls, and a raw control character or a missing closing
  // quote still fails.
  const std::string firsts[] = {"\\n", "\xc3\xa9"};
  // Paired with firsts by index: entry f is the decoded form of firsts[f], so the two arrays must
  // grow together.
  const std::string first_want[] = {"\n", "\xc3\xa9"};
  struct Special {
    std::string in;
    std::string want;
  } seconds[] = {{"", ""}, {"\\\"", "\""}, {"\\u0041", "A"}, {"\xe2\x82\xac", "\xe2\x82\xac"}, {"\xff", "\xef\xbf\xbd"}};
  for (size_t f = 0; f < 2; ++f) {
    for (size_t at = 0; at < 40; ++at) {
      std::string pad(at, 'a');
      for (const Special& sp : seconds) {
        Meta m;
        // The padding stands on both sides of the second special byte, so the run before it and
        // the run after it each take every length from 0 to 39. The empty entry in seconds joins
        // them into one plain run of up to 78 bytes.
        std::string in = R"({"name":")" + firsts[f] + pad + sp.in + pad + R"("})";
        ASSERT_TRUE(FromJson(in, &m).ok()) << in;
        EXPECT_EQ(m.Name, first_want[f] + pad + sp.want + pad) << in;
      }
      Meta m;
      EXPECT_FALSE(FromJson(R"({"name":")" + firsts[f] + pad + "\x01\"}", &m).ok()) << at;
      EXPECT_FALSE(FromJson(R"({"name":")" + firsts[f] + pad, &m).ok()) << at;
    }
  }
}

TEST(JsonCodec, IntegersAreExactAndRangeChecked) {
  Meta m;
  // The largest int64, 2^63 - 1. A detour through a double would round it to 2^63, so this value
  // shows that the digits are parsed directly.
  ASSERT_TRUE(FromJson(R"({"generation":9223372036854775807})", &m).ok());
  EXPECT_EQ(m.Generation, INT64_MAX);
  EXPECT_EQ(Json(m), R"({"generation":9223372036854775807,"creationTimestamp":null})");
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"generation":9223372036854775808})", "cannot unmarshal number into field Meta.generation of type int64"},
      {R"({"generation":1.5})", "cannot unmarshal number into field Meta.generation of type int64"},
      {R"({"generation":"1"})", "cannot unmarshal string into field Meta.generation of type int64"},
      {R"({"spec":{"priority":65536}})", "of type uint16"},
      {R"({"spec":{"priority":-1}})", "of type uint16"},
      {R"({"spec":{"priority":-0}})", "of type uint16"},
      {R"({"spec":{"nice":128}})", "of type int8"},
      {R"({"spec":{"containers":{}}})", "cannot unmarshal object into field Spec.containers"},
  };
  // The rows sit just outside what the destination holds: 65536 is one past uint16 and 128 one
  // past int8. A minus sign is refused for an unsigned field even in -0, whose value would fit.
  for (const auto& c : cases) {
    Pod p;
    // The character after the opening brace and quote picks the destination: g for "generation"
    // decodes into a Meta, anything else into a Pod. A new row has to start with a member that
    // suits this choice.
    base::Status st = c.json[2] == 'g' ? FromJson(c.json, &m) : FromJson(c.json, &p);
    EXPECT_THAT(st.message(), HasSubstr(c.error)) << c.json;
  }
}

TEST(JsonCodec, MemberMatching) {
  // Unknown members (of any shape) are skipped; names are case-exact unless
  // the fallback is asked for.
  Pod p;
  ASSERT_TRUE(FromJson(R"({"extra":{"x":[1,{"y":[]},"z"]},"metadata":{"Name":"upper","name":"lower"}})", &p).ok());
  EXPECT_EQ(p.ObjectMeta.Name, "lower");
  Pod q;
  // The fallback has to hold at every level: METADATA is matched in the pod and NAME in the record
  // inside it.
  ASSERT_TRUE(FromJson(R"({"METADATA":{"NAME":"x"}})", &q, {.case_insensitive_fallback = true}).ok());
  EXPECT_EQ(q.ObjectMeta.Name, "x");
  EXPECT_FALSE(FromJson(R"({"bogus":1})", &q, {.reject_unknown = true}).ok());
  // The refused name shows with escapes: a quote or line feed in it cannot
  // end the name early or start a line of its own.
  EXPECT_THAT(FromJson(R"({"bo\"gus\n":1})", &q, {.reject_unknown = true}).message(),
              HasSubstr(R"(json: unknown field "bo\"gus\n" in )"));
  // Escaped names and texts match like plain ones.
  ASSERT_TRUE(FromJson(R"({"k\u0069nd":"\u0041b","metadata":{"labels":{"\u0061":"x\"y"}}})", &q).ok());
  EXPECT_EQ(q.TypeMeta.Kind, "Ab");
  EXPECT_EQ(q.ObjectMeta.Labels.at("a"), "x\"y");
  // Duplicates: the last one wins.
  ASSERT_TRUE(FromJson(R"({"kind":"A","kind":"B"})", &q).ok());
  EXPECT_EQ(q.TypeMeta.Kind, "B");
}

TEST(JsonCodec, UnknownMembersAreSkippedExactly) {
  // Skipped values are checked as strictly as read ones, plain or not.
  const char* good[] = {
      "1", "-0.5e+3", "true", "false", "null", R"("")", R"("a\"b\u00e9")", "\"\xc3\xa9\"", "[]", "{}", "[ ]", "{ }",
      R"([1,"a",[{}],{"a":[null,{"b":false}]}])", R"( { "a" : [ 1 , 2 ] , "b" : { } } )", "[[[[1]]]]",
  };
  for (const char* v : good) {
    Pod p;
    // The kind member behind the skipped value shows that the skip ended exactly at the value's
    // last byte; stopping early or late would break the parse or lose kind.
    std::string in = std::string(R"({"extra":)") + v + R"(,"kind":"K"})";
    // The outer object is level 1, so [[[[1]]]] reaches level 5 and is just allowed. The bad list
    // below has one bracket more and reaches level 6.
    EXPECT_TRUE(FromJson(in, &p, {.limits = {.max_depth = 5}}).ok()) << in;
    EXPECT_EQ(p.TypeMeta.Kind, "K") << in;
  }
  // Offsets count from the start of the whole input. The prefix {"extra": takes bytes 0 to 8, so
  // the value begins at 9: in [1,] the closing bracket is at 12. An incomplete number such as 1.
  // is reported at its start, 9, whereas 01 reads as a complete 0 followed by a stray 1 at 10.
  struct Bad {
    const char* value;
    const char* error;
  } bad[] = {
      {"[1,]", "invalid character at offset 12"},
      {"[1 2]", "expected ',' or ']' after array element at offset 12"},
      {R"({"a" 1})", "expected ':' after member name at offset 14"},
      {R"({"a":1,})", "expected a member name at offset 16"},
      {R"({"a":1 "b":2})", "expected ',' or '}' after object member at offset 16"},
      {"{1:2}", "expected a member name at offset 10"},
      {"\"a\x01\"", "invalid control character in string at offset 11"},
      {"01", "expected ',' or '}' after object member at offset 10"},
      {"-", "invalid number at offset 9"},
      {"1.", "invalid number at offset 9"},
      {"nul", "invalid literal at offset 9"},
      {"[[[[[1]]]]]", "nesting deeper than 5 levels"},
  };
  for (const Bad& b : bad) {
    Pod p;
    std::string in = std::string(R"({"extra":)") + b.value + R"(,"kind":"K"})";
    EXPECT_THAT(FromJson(in, &p, {.limits = {.max_depth = 5}}).message(), HasSubstr(b.error)) << in;
  }
}

TEST(JsonCodec, MalformedInputFails) {
  // The faults lie both under the unknown member extra, where the value is skipped, and inside
  // known fields, where it is decoded, so both ways through the reader must notice them. "@@@@" is
  // well-formed JSON that the data field itself refuses.
  const char* bad[] = {
      "", "{", R"({"kind":})", R"({"kind":"a",})", R"({"kind" "a"})", R"({"kind":"a"} x)", R"({"extra":[1,]})",
      R"({"extra":{"a":1]})", R"({"extra":[1}})", R"({"kind":"\x"})", "{\"kind\":\"a\nb\"}", R"({"generation":01})",
      R"({"extra":tru})", R"({"spec":{"data":"@@@@"}})", R"({"spec":{"containers":[{"privileged":tru}]}})",
      R"({"spec":{"containers":[{"ports":[{"containerPort":1,}]}]}})", R"({"spec":{"containers":[{"name":"a",]}})",
  };
  for (const char* in : bad) {
    Pod p;
    EXPECT_FALSE(FromJson(in, &p).ok()) << in;
  }
}

TEST(JsonCodec, LimitsAreEnforced) {
  // The object around the brackets already counts as one level, so with the default limit of 1000
  // the thousandth bracket is the one refused. Brackets are balanced, which leaves depth as the
  // reason for the failure.
  std::string deep = R"({"extra":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  Pod p;
  base::Status st = FromJson(deep, &p);
  EXPECT_THAT(st.message(), HasSubstr("nesting deeper than 1000"));
  // A recursive record is held to the same limit.
  std::string tree;
  // Builds 1500 nested nodes and closes them all below, so the text is well formed and only its
  // depth can be refused. Here the nesting runs through a known field instead of a skipped one.
  for (int i = 0; i < 1500; ++i) tree += R"({"name":"n","left":)";
  tree += "null";
  for (int i = 0; i < 1500; ++i) tree += "}";
  Tree t;
  EXPECT_THAT(FromJson(tree, &t).message(), HasSubstr("nesting deeper"));
  JsonDecodeOptions small;
  // The input below is 14 bytes long and valid, so it fails for its size alone, with a code of its
  // own that callers can tell from a syntax error.
  small.limits.max_bytes = 8;
  EXPECT_EQ(FromJson(R"({"kind":"Pod"})", &p, small).code(), base::Code::kResourceExhausted);
}

TEST(JsonCodec, RecursiveRecordRoundTrip) {
  Tree t;
  t.Name = "root";
  t.Left = Tree{};
  t.Left->Name = "l";
  t.Children.resize(1);
  t.Children[0].Name = "c";
  // The inner nodes have neither a left node nor children, and both members are left out for them,
  // which is what ends the output of a type that contains itself.
  const std::string want = R"({"name":"root","left":{"name":"l"},"children":[{"name":"c"}]})";
  EXPECT_EQ(Json(t), want);
  Tree back;
  ASSERT_TRUE(FromJson(want, &back).ok());
  EXPECT_EQ(back, t);
}

TEST(JsonCodec, Floats) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {1e-7, "1e-7"},
               {0.000001, "0.000001"}, {-2.5e-10, "-2.5e-10"}, {123456789.125, "123456789.125"}};
  // The table holds both sides of each switch in notation: 1e20 is still written in digits and
  // 1e21 is not, 0.000001 is still a fraction and 1e-7 is not.
  for (const auto& c : cases) EXPECT_EQ(FormatJsonDouble(c.v), c.text) << c.v;
  Spec s;
  s.Weight = std::nan("");
  // Calls ToJson directly because the Json helper would report the expected failure as an error.
  // One NaN in a field fails the whole encode.
  EXPECT_FALSE(ToJson(s).ok());
}

// A number too small for a double is the zero nearest it, as JSON readers
// elsewhere take it; one too large for a double is refused. Both readers
// (typed and the document form) agree.
TEST(JsonCodec, NumbersBeyondTheDoubleRange) {
  // Range is judged on the number as a whole, not on its exponent: 0.001e311 is 1e308 and fits,
  // while 1000e306 is 1e309 and does not. The longest exponents exceed 32 or even 64 bits, so they
  // must not wrap around into a valid range.
  struct Case {
    const char* text;
    bool ok;
    // Compared where ok is true; the zeros in the refused rows just fill the column.
    double want;
  } cases[] = {{"1e-400", true, 0.0},         {"-1e-400", true, -0.0},     {"0.0000e-999999999999", true, 0.0},
               {"5e-324", true, 5e-324},      {"123.5e-330", true, 0.0},   {"1e400", false, 0},
               {"-1e400", false, 0},          {"0.001e311", true, 1e308},  {"1000e306", false, 0},
               {"1e99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    Spec s;
    base::Status typed = FromJson(std::string(R"({"weight":)") + c.text + "}", &s);
    Value v;
    base::Status doc = ParseJsonValue(c.text, &v);
    EXPECT_EQ(typed.ok(), c.ok) << c.text << ": " << typed.ToString();
    EXPECT_EQ(doc.ok(), c.ok) << c.text << ": " << doc.ToString();
    // The checks above do not stop the test, so a row that failed in either reader is left here
    // before its value is looked at.
    if (!c.ok || !typed.ok() || !doc.ok()) continue;
    EXPECT_EQ(s.Weight, c.want) << c.text;
    // Needed beside the comparison above, because -0.0 == 0.0 holds and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(s.Weight), std::signbit(c.want)) << c.text;
    // The type is settled before as_double is called. A number that shrinks to zero, such as
    // 1e-400, must still be a double in the document form.
    ASSERT_EQ(v.type(), Value::Type::kDouble) << c.text;
    EXPECT_EQ(v.as_double(), c.want) << c.text;
    EXPECT_EQ(std::signbit(v.as_double()), std::signbit(c.want)) << c.text;
  }
}

// A record with members JSON never reaches: one named "-" and two promoted
// names that hide each other.
struct Side {
  std::string Tag;
  bool operator==(const Side&) const = default;
};
struct OtherSide {
  std::string Tag;
  bool operator==(const OtherSide&) const = default;
};
struct Hidden {
  std::string Name;
  // The default is not zero, so a reset to the declared default can be told apart from mere
  // zeroing.
  int32_t Secret = 7;
  Side A;
  OtherSide B;
  bool operator==(const Hidden&) const = default;
};
UNICORV_DECLARE_RECORD(Side);
UNICORV_DECLARE_RECORD(OtherSide);
UNICORV_DECLARE_RECORD(Hidden);
// A and B both bring a "tag" to the same level of Hidden, so neither wins and a tag member in the
// input reaches neither of them.
UNICORV_RECORD(Side, UNICORV_FIELD(Tag, "tag"))
UNICORV_RECORD(OtherSide, UNICORV_FIELD(Tag, "tag"))
UNICORV_RECORD(Hidden, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Secret, "-"), UNICORV_INLINE(A), UNICORV_INLINE(B))

// A pod with every member away from its default, and more list elements and
// map entries than the inputs below hold.
Pod DirtyPod() {
  Pod p = SamplePod();
  p.ObjectMeta.DeletionGracePeriodSeconds = 5;
  p.ObjectMeta.Labels["zzz"] = "a long label value that needs the heap";
  p.ObjectMeta.Finalizers.push_back("another.example/finalizer");
  // Appending an element of the same vector is allowed: the standard library must copy it
  // correctly even when the storage moves.
  p.Spec.Containers.push_back(p.Spec.Containers[0]);
  // Runs after the append so that the added container is changed too. The probe is dereferenced
  // without a check, which relies on SamplePod giving every container one.
  for (Container& c : p.Spec.Containers) {
    c.Privileged = true;
    c.Resources.Limits["ephemeral-storage"].text = "1Gi";
    c.LivenessProbe->InitialDelaySeconds = 99;
  }
  p.Spec.HostNetwork = true;
  p.Spec.Nice = -3;
  p.Status.Conditions.push_back(p.Status.Conditions[1]);
  return p;
}

TEST(JsonCodec, DecodingIntoAReusedValueEqualsAFreshOne) {
  // Lists and maps are replaced, and a decoder may reuse the elements and
  // entries they held: each must come out as if read into a fresh default,
  // on success and at the point of a failure alike.
  const std::string cases[] = {
      Json(SamplePod()),
      "{}",
      R"({"metadata":{"name":"x"},"spec":{"containers":[{"name":"only"}]}})",
      R"({"metadata":{"name":null,"labels":null,"creationTimestamp":null,"generation":null},)"
      R"("spec":{"containers":[{"name":null,"livenessProbe":null,"privileged":null,"resources":null,"ports":null}],)"
      R"("terminationGracePeriodSeconds":null,"weight":null,"data":null,"extension":null},"status":null})",
      R"({"spec":{"containers":[{"name":"a","resources":{"limits":{"cpu":"1"}},"resources":{"requests":{"cpu":"2"}},)"
      R"("livenessProbe":{"path":"/a"},"livenessProbe":{"initialDelaySeconds":3}}]},)"
      R"("metadata":{"labels":{"a":"1","a":"2","b":"3"}}})",
      R"({"metadata":{"labels":{"zzz":"1","app":"2","m":"3","a":"4"},"annotations":{}}})",
      R"({"extra":[1,{"x":2}],"spec":{"containers":[{"unknown":{"a":[]},"name":"Ab","image":"x\nyé"}]}})",
      R"({"status":{"conditions":[],"hostIPs":[]},"spec":{"containers":[{"command":[],"env":[{"name":"E"}]}]}})",
      // Failures at different depths.
      R"({"spec":{"containers":[{"name":"a","ports":[{"name":"p","containerPort":"x"}]}]}})",
      R"({"spec":{"containers":[{"name":"a","image":5}]}})",
      R"({"spec":{"containers":[{"name":"a"},{"name":"b","privileged":tru}]}})",
      R"({"spec":{"containers":[{"name":"a","privileged":"yes"}]}})",
      R"({"metadata":{"labels":{"a":"1","b":2}}})",
      R"({"metadata":{"generation":1.5}})",
      R"({"status":{"conditions":[{"type":"a","lastTransitionTime":"bad"}]}})",
      R"({"spec":{"containers":[{"livenessProbe":{"port":true}}]}})",
      R"({"spec":{"containers":[{"name":"a","command":["x",1]}]}})",
      R"({"spec":{"containers":[{"resources":{"limits":[]}}]}})",
      R"({"spec":{"containers":[{"name":"a","env":{}}]}})",
      R"({"spec":{"data":"@@@@","nice":1}})",
      R"({"spec":{"weight":"x"}})",
      R"({"spec":{"containers":5}})",
      R"({"status":{"startTime":7}})",
      R"({"metadata":{"name":"a")",
      R"({"spec":{"containers":[{"name":"a","livenessProbe":nul}]}})",
      R"({"metadata":{"labels":nul}})",
      R"({"spec":{"containers":[{"resources":nul}]}})",
  };
  // Kept const and copied for each input, so old data left by one case cannot affect the next.
  const Pod dirty = DirtyPod();
  for (const std::string& in : cases) {
    // As list elements, and as map values next to an entry that goes away.
    const std::string list = "[" + in + "," + in + "]";
    // Three old elements meet two in the input: a successful read has to overwrite two and drop
    // the third.
    std::vector<Pod> fresh_list, reused_list{dirty, dirty, dirty};
    // Not required to succeed, as many inputs are meant to fail. The fresh result, whether
    // complete or cut short, is the reference for the reused one.
    base::Status want = FromJson(list, &fresh_list);
    EXPECT_EQ(FromJson(list, &reused_list).ToString(), want.ToString()) << in;
    // Also compared after a failure, so whatever was read before the error must match, with no old
    // data showing through.
    EXPECT_TRUE(fresh_list == reused_list) << in << "\n" << Json(fresh_list) << "\n" << Json(reused_list);

    const std::string map = R"({"b":)" + in + "}";
    // Entry b exists already and may be reused, while a is not in the input and must be gone
    // afterwards.
    std::map<std::string, Pod> fresh_map, reused_map{{"a", dirty}, {"b", dirty}};
    want = FromJson(map, &fresh_map);
    EXPECT_EQ(FromJson(map, &reused_map).ToString(), want.ToString()) << in;
    EXPECT_TRUE(fresh_map == reused_map) << in << "\n" << Json(fresh_map) << "\n" << Json(reused_map);
  }

  // Members JSON never reaches go back to their defaults too.
  std::vector<Hidden> reused{{"old", 1, {"x"}, {"y"}}};
  ASSERT_TRUE(FromJson(R"([{"name":"new","tag":"t"}])", &reused).ok());
  // Secret returns from 1 to its default 7, and the old x and y are cleared although the input's
  // tag reaches neither member.
  const std::vector<Hidden> want_hidden{{"new", 7, {}, {}}};
  EXPECT_TRUE(reused == want_hidden) << Json(reused);

  // A record that contains itself.
  std::vector<Tree> trees(2);
  trees[0].Name = "old";
  trees[0].Left = Tree{};
  // These old children hang under a left node that the input supplies again without any, so they
  // would appear in the output below if that node were reused uncleared.
  trees[0].Left->Children.resize(3);
  ASSERT_TRUE(FromJson(R"([{"left":{"name":"l"}}])", &trees).ok());
  // Guards the access to trees[0] below and shows that the second old element was dropped.
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(Json(trees[0]), R"({"name":"","left":{"name":"l"}})");
}

}  // namespace
}  // namespace unicorv::machinery::reflect
