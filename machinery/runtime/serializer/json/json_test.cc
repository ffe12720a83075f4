/*
 * Checks the JSON, pretty JSON and YAML serializers against a small scheme, along with the
 * indentation and JSON-to-YAML helpers they share. The fixture builds one scheme and three
 * serializers over it; its tests decode documents through that scheme or encode records made in
 * place, then compare values, status and exact bytes. Two tests check one implementation against
 * another: labelled encoding against the base class's version, and indentation against a plain
 * loop kept here. Encoding tests start from a buffer that already holds text where appending or
 * leaving it untouched matters.
 */
#include "machinery/runtime/serializer/json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/strings/quote.h"

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/value.h"
#include "machinery/reflect/yaml.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime::serializer::json {

namespace metav1 = apis::meta::v1;

// TypeMeta is inlined, so apiVersion and kind sit at the top level of the document next to secret
// and count. The defaulted equality lets a test show that encoding left the whole record
// unchanged.
struct Widget {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::string Secret;
  int64_t Count = 0;
  bool operator==(const Widget&) const = default;
};
UNICORV_DECLARE_RECORD(Widget);
UNICORV_RECORD(Widget, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
               UNICORV_FIELD(Secret, "secret,omitempty"), UNICORV_FIELD(Count, "count,omitempty"))

// A record the scheme does not know.
struct Loose {
  // There is no TypeMeta here, so a label given to EncodeAs finds no apiVersion or kind member to
  // replace.
  std::string Name;
  bool operator==(const Loose&) const = default;
};
UNICORV_DECLARE_RECORD(Loose);
UNICORV_RECORD(Loose, UNICORV_FIELD(Name, "name"))

// A record whose JSON form fails part way: a ratio that is not a number.
struct Gauge {
  // Name stands before Ratio, so a valid member precedes the one that cannot be encoded. A writer
  // that appended as it went would leave that first part behind.
  std::string Name;
  double Ratio = 0;
  bool operator==(const Gauge&) const = default;
};
UNICORV_DECLARE_RECORD(Gauge);
UNICORV_RECORD(Gauge, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Ratio, "ratio"))

namespace {

class JSONSerializerTest : public ::testing::Test {
 protected:
  JSONSerializerTest() {
    // One C++ type is registered under two group versions, so the kind reported after decoding
    // must come from the document or the defaults; the type alone cannot tell v1 from apps/v1.
    scheme_.AddKnownTypes<Widget>(GroupVersion("", "v1"));
    scheme_.AddKnownTypeWithName<Widget>(GroupVersionKind{"apps", "v1", "Widget"});
  }
  // Must stay declared before the serializers: members are initialised in declaration order, and
  // each serializer keeps plain pointers to the scheme. Destruction runs in reverse, so the scheme
  // also outlives them. The types registered in the constructor body are still seen, because the
  // serializers point at this object.
  Scheme scheme_;
  std::shared_ptr<Serializer> json_ = NewSerializer(&scheme_, &scheme_, false);
  std::shared_ptr<Serializer> pretty_ = NewSerializer(&scheme_, &scheme_, true);
  std::shared_ptr<Serializer> yaml_ = NewYAMLSerializer(&scheme_, &scheme_);
};

TEST_F(JSONSerializerTest, DecodesByDocumentKindAndDefaults) {
  auto r = json_->Decode(R"({"apiVersion":"v1","kind":"Widget","count":3})", nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(*r->kind, (GroupVersionKind{"", "v1", "Widget"}));
  ASSERT_NE(r->object->As<Widget>(), nullptr);
  EXPECT_EQ(r->object->As<Widget>()->Count, 3);

  // The document names no type at all, so both its kind and its version have to come from these
  // defaults.
  GroupVersionKind defaults{"", "v1", "Widget"};
  r = json_->Decode(R"({"count":1})", &defaults, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(*r->kind, defaults);

  // A group without version takes the defaults' version only for that group.
  GroupVersionKind apps{"apps", "v1", "Widget"};
  EXPECT_TRUE(json_->Decode(R"({"apiVersion":"apps/","kind":"Widget"})", &apps, nullptr).ok());
  // "apps/" gives group apps with an empty version. These defaults belong to the core group "", so
  // their v1 is not borrowed and the version stays missing.
  auto missing = json_->Decode(R"({"apiVersion":"apps/","kind":"Widget"})", &defaults, nullptr);
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(IsMissingVersion(missing.status())) << missing.status().ToString();

  // Its own apiVersion wins over the defaults.
  r = json_->Decode(R"({"apiVersion":"apps/v1","kind":"Widget"})", &defaults, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind->Group, "apps");

  // Sniffing ignores letter case, typed decoding does not.
  r = json_->Decode(R"({"APIVERSION":"v1","Kind":"Widget","Count":9})", nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  // "Count" is not the field's name "count", so the 9 is ignored and the field keeps its initial
  // 0, although "APIVERSION" and "Kind" were accepted for finding the type.
  EXPECT_EQ(r->object->As<Widget>()->Count, 0);
}

// Bodies hold secrets and these texts reach logs and audit records: they
// say where the document went wrong, never a byte of it.
TEST_F(JSONSerializerTest, ErrorsNeverQuoteTheDocument) {
  // Both apiVersion and kind are absent and there are no defaults; the missing kind is the one
  // reported.
  auto r = json_->Decode(R"({"metadata":{"name":"db-x","namespace":"prod"},"secret":"hunter2"})", nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsMissingKind(r.status()));
  EXPECT_EQ(r.status().message(), "Object 'Kind' is missing in the document");

  // The type resolves here, so the failure comes later, when the string "x" meets the integer
  // field count.
  r = json_->Decode(R"({"apiVersion":"v1","kind":"Widget","metadata":{"name":"db-x"},"secret":"hunter2","count":"x"})",
                    nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("at offset "), std::string::npos) << r.status().message();
  // The bad value is searched for with its quotes, since a bare x could turn up in ordinary
  // message text.
  for (const char* quoted : {"hunter2", "db-x", "\"x\""}) {
    EXPECT_EQ(r.status().message().find(quoted), std::string::npos) << r.status().message();
  }

  // rfind with position 0 can match only at the start, so this checks the message's prefix and
  // leaves the parser's own wording free.
  EXPECT_EQ(json_->Decode("[1]", nullptr, nullptr).status().message().rfind("couldn't get version/kind; json parse error: ", 0), 0u);
  EXPECT_FALSE(json_->Decode(R"({"apiVersion":"a/b/c","kind":"Widget"})", nullptr, nullptr).ok());
  EXPECT_FALSE(json_->Decode(R"({"apiVersion":"v1","kind":"Nope"})", nullptr, nullptr).ok());
}

TEST_F(JSONSerializerTest, DeepOrHugeInputFailsCleanly) {
  // The brackets balance, so this is well-formed JSON. A reader that recursed once per level
  // without a limit could exhaust the stack and end the test process instead of returning an
  // error.
  std::string deep = R"({"apiVersion":"v1","kind":"Widget","metadata":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  EXPECT_FALSE(json_->Decode(deep, nullptr, nullptr).ok());
  // Widget has no field x, so the nesting sits where no field type could be what rejects it.
  std::string deep_yaml = "apiVersion: v1\nkind: Widget\nx: " + std::string(50000, '[') + std::string(50000, ']');
  EXPECT_FALSE(yaml_->Decode(deep_yaml, nullptr, nullptr).ok());
}

TEST_F(JSONSerializerTest, TargetsUnknownUnregisteredAndHolders) {
  auto unknown = MakeObject(Unknown{});
  std::string yaml = "apiVersion: v1\nkind: Widget\n";
  auto r = yaml_->Decode(yaml, nullptr, unknown);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const Unknown* u = unknown->As<Unknown>();
  // Raw keeps the source text byte for byte, still as YAML, while the type is read out into
  // TypeMeta.
  EXPECT_EQ(u->Raw.data, yaml);
  EXPECT_EQ(u->ContentType, "application/json");
  EXPECT_EQ(u->TypeMeta.Kind, "Widget");
  EXPECT_EQ(u->TypeMeta.APIVersion, "v1");

  // The target's type is not registered and neither is x/v9, yet the target is filled directly and
  // the document's own kind is reported.
  auto loose = MakeObject(Loose{});
  r = json_->Decode(R"({"apiVersion":"x/v9","kind":"Thing","name":"n"})", nullptr, loose);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(loose->As<Loose>()->Name, "n");
  EXPECT_EQ(r->kind->Kind, "Thing");

  // A reused target keeps what the document does not mention.
  Widget w;
  w.Secret = "kept";
  auto target = MakeObject(w);
  r = json_->Decode(R"({"apiVersion":"v1","kind":"Widget","count":2})", nullptr, target);
  ASSERT_TRUE(r.ok());
  // The same pointer comes back: a target whose type fits the kind is filled in place, which is
  // why Secret survives.
  EXPECT_EQ(r->object.get(), target.get());
  EXPECT_EQ(target->As<Widget>()->Secret, "kept");

  auto holder = MakeObject(VersionedObjects{});
  r = json_->Decode(R"({"apiVersion":"v1","kind":"Widget"})", nullptr, holder);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(holder->As<VersionedObjects>()->Objects.size(), 1u);
}

TEST_F(JSONSerializerTest, EncodingForms) {
  Widget w;
  // The initialisers follow TypeMeta's member order, kind first and then apiVersion, which is also
  // their order in the output.
  w.TypeMeta = {"Widget", "v1"};
  w.Secret = "<&>";
  Object obj = Object::From(w);
  std::string compact, pretty, yaml;
  ASSERT_TRUE(json_->Encode(obj, &compact).ok());
  EXPECT_EQ(compact,
            "{\"kind\":\"Widget\",\"apiVersion\":\"v1\",\"metadata\":{\"creationTimestamp\":null},"
            "\"secret\":\"\\u003c\\u0026\\u003e\"}\n");
  ASSERT_TRUE(pretty_->Encode(obj, &pretty).ok());
  EXPECT_EQ(pretty,
            "{\n  \"kind\": \"Widget\",\n  \"apiVersion\": \"v1\",\n  \"metadata\": {\n    \"creationTimestamp\": "
            "null\n  },\n  \"secret\": \"\\u003c\\u0026\\u003e\"\n}");
  ASSERT_TRUE(yaml_->Encode(obj, &yaml).ok());
  // The YAML text is not compared directly; reading it back must restore the characters that JSON
  // had escaped.
  auto back = yaml_->Decode(yaml, nullptr, nullptr);
  ASSERT_TRUE(back.ok()) << back.status().ToString() << "\n" << yaml;
  EXPECT_EQ(back->object->As<Widget>()->Secret, "<&>");
  EXPECT_EQ(IndentJSON("{\"a\":[],\"b\":{},\"c\":[1,2]}"), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    2\n  ]\n}");
  // With a one-space prefix and a one-space indent, the 1 at depth 2 gets 1 + 2 = 3 spaces, "]" at
  // depth 1 gets 2 and "}" at depth 0 gets only the prefix.
  EXPECT_EQ(IndentJSON("{\"a\":[1]}", " ", " "), "{\n  \"a\": [\n   1\n  ]\n }");
}

// A failed encoding writes nothing, in every form: what the buffer held
// before stays as it was.
TEST_F(JSONSerializerTest, FailedEncodingWritesNothing) {
  Gauge g;
  g.Name = "half";
  g.Ratio = std::numeric_limits<double>::quiet_NaN();
  for (const auto& s : {json_, pretty_, yaml_}) {
    // Starting from a non-empty buffer exposes both mistakes: leaving partial output behind and
    // clearing what the caller had.
    std::string out = "earlier\n";
    EXPECT_FALSE(s->Encode(Object::From(g), &out).ok());
    EXPECT_EQ(out, "earlier\n");
  }
}

// A label written in place of the record's own apiVersion and kind gives
// the bytes of a labelled copy, in every form, and leaves the object as it
// was.
TEST_F(JSONSerializerTest, EncodeAsWritesTheLabelOfACopy) {
  Widget w;
  // The record's own label differs from each label in the cases, so any part of it that leaked
  // into the output would show up in the comparison.
  w.TypeMeta = {"Old", "x/v0"};
  w.Secret = "s";
  Loose loose{"n"};
  struct Case {
    std::string name;
    Object obj;
    GroupVersionKind gvk;
  };
  const std::vector<Case> cases = {
      {"core kind", Object::From(w), {"", "v1", "Widget"}},
      {"group kind", Object::From(w), {"apps", "v1", "Widget"}},
      {"no label (omitted)", Object::From(w), {}},
      {"kind only", Object::From(w), {"", "", "Widget"}},
      {"record without the members", Object::From(loose), {"", "v1", "Loose"}},
      {"unstructured leaf", Object::From(Unknown{}), {"", "v1", "Widget"}},
  };
  for (const Case& c : cases) {
    for (const auto& s : {json_, pretty_, yaml_}) {
      std::string fast, copied;
      base::Status a = s->EncodeAs(c.obj, c.gvk, &fast);
      // The qualified name bypasses virtual dispatch and runs the base implementation, which
      // serves as the reference for the override called above.
      base::Status b = s->Encoder::EncodeAs(c.obj, c.gvk, &copied);
      // Only success or failure has to agree, not the error text; the buffers are compared in
      // either case.
      ASSERT_EQ(a.ok(), b.ok()) << c.name << ": " << a.ToString() << " / " << b.ToString();
      EXPECT_EQ(fast, copied) << c.name;
    }
  }
  Object obj = Object::From(w);
  std::string out = "kept:";
  ASSERT_TRUE(json_->EncodeAs(obj, {"apps", "v1", "Widget"}, &out).ok());
  EXPECT_EQ(out, "kept:{\"kind\":\"Widget\",\"apiVersion\":\"apps/v1\",\"metadata\":{\"creationTimestamp\":null},"
                 "\"secret\":\"s\"}\n");
  EXPECT_EQ(*obj.As<Widget>(), w);
}

// The indentation one byte at a time, as it was first written: the faster
// pass must give its bytes for any input, broken documents too.
std::string IndentOneByOne(std::string_view in, std::string_view prefix, std::string_view indent) {
  std::string out;
  // Signed on purpose of the arithmetic: unmatched closers such as "}}]]" take it below zero,
  // where newline's loop runs zero times and writes just the prefix.
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < d; ++k) out.append(indent);
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        // Finds the closing quote, stepping two bytes over a backslash so that an escaped quote
        // does not end the string. On an unfinished string j can pass the end: for a quote and a
        // lone backslash it goes from 1 to 3 in a 2-byte input, and substr cuts the length to what
        // exists.
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        out.push_back(c);
        char close = c == '{' ? '}' : ']';
        // Only a closer in the very next byte keeps the pair together. "{ }" with a space between
        // is opened and closed on separate lines, leaving an indented blank line inside.
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(close);
          ++i;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        // The depth drops before the line break, so the closer lines up with the line that opened
        // it.
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      // Whitespace between tokens is dropped because the layout supplies its own; spaces inside
      // strings never get here, as the quote case copies them whole.
      case ' ':
      case '\n':
      case '\t':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

TEST(IndentJSONTest, AnyInputIndentsAsOneByteAtATime) {
  // These cover the edges: empty input, surplus closers, strings cut off in the middle or after a
  // backslash, escaped quotes, stray whitespace and a multi-byte character.
  const std::vector<std::string> fixed = {
      "", "{}", "[]", "{\"a\":\"x\\\"y\",\"b\":[true,null,-1.5e3]}", "\"\\\\\"", "\"\\", "\"open",
      "}}]]", "{\"k\": \"v w\" ,\n\t\"n\":{ } }", "\"\\\\\\\"\"", "{\"u\":\"\xc3\xa9\\u0026\"}"};
  // Random documents over the bytes that matter, and a few that do not.
  const std::string alphabet = "{}[],:\" \\\n\t\rab1-.\xc3\xa9";
  // A fixed seed gives the same documents on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::string> inputs = fixed;
  for (int n = 0; n < 3000; ++n) {
    std::string doc(rng() % 40, ' ');
    for (char& c : doc) c = alphabet[rng() % alphabet.size()];
    inputs.push_back(doc);
  }
  for (const std::string& in : inputs) {
    EXPECT_EQ(IndentJSON(in), IndentOneByOne(in, "", "  ")) << base::strings::Quote(in);
    EXPECT_EQ(IndentJSON(in, ">", "\t"), IndentOneByOne(in, ">", "\t")) << base::strings::Quote(in);
  }
}

// YAML is written for people: texts are quoted only where a plain scalar
// would read back as something else, empty collections stay on their line,
// and every text still reads back as itself.
TEST(JSONToYAMLTest, QuotesOnlyWhatWouldReadBackAsAnotherValue) {
  auto y = JSONToYAML(R"({"apiVersion":"v1","preferences":{},"users":[],"num":"123","b":"yes","z":"null"})");
  ASSERT_TRUE(y.ok()) << y.status().ToString();
  // Members come out sorted by name, not in input order. "yes", "123" and "null" need quotes
  // because, written plain, they could read back as a boolean, a number and a null.
  EXPECT_EQ(*y, "apiVersion: v1\nb: \"yes\"\nnum: \"123\"\npreferences: {}\nusers: []\nz: \"null\"\n");

  const std::vector<std::string> texts = {
      "", "~", "true", "False", "on", "NO", "0x1F", "0o17", "1_000", "-2.5", ".inf", ".NaN", "1e3",
      " lead", "trail ", "a: b", "a #b", "#c", "- x", "[x]", "{x}", "&a", "*a", "!t", "|", ">", "%p",
      "@x", "`x", "'q'", "\"d\"", "two\nlines", "tab\tin", "2001-12-14", "v1", "caf\u00e9", "::1",
      "x:", "?", "-", "http://a:1/b?c#d"};
  for (const std::string& t : texts) {
    // Each text is tried as a value and, with an x added, as a key, so key quoting is exercised
    // too. The suffix also keeps the key non-empty and distinct from "k".
    std::string json = "{\"k\":" + base::strings::JSONString(t) + "," + base::strings::JSONString(t + "x") + ":1}";
    auto out = JSONToYAML(json);
    ASSERT_TRUE(out.ok()) << t << ": " << out.status().ToString();
    std::string back;
    ASSERT_TRUE(reflect::YamlToJson(*out, &back).ok()) << t << "\n" << *out;
    reflect::Value want, got;
    ASSERT_TRUE(reflect::ParseJsonValue(json, &want).ok());
    ASSERT_TRUE(reflect::ParseJsonValue(back, &got).ok()) << back;
    // Parsed values are compared instead of text, since the trip through YAML may reorder the
    // members.
    EXPECT_EQ(got, want) << "text " << base::strings::JSONString(t) << " written as\n" << *out;
  }
}

TEST_F(JSONSerializerTest, Recognition) {
  EXPECT_TRUE(json_->RecognizesData(" \t\r\n{").ok);
  // The bytes C2 A0 are a no-break space in UTF-8, which counts as leading space here.
  EXPECT_TRUE(json_->RecognizesData("\xc2\xa0{").ok);
  EXPECT_FALSE(json_->RecognizesData("apiVersion: v1").ok);
  // JSON gives a definite no, with both flags false, whereas YAML below can only answer that it
  // does not know.
  EXPECT_FALSE(json_->RecognizesData("apiVersion: v1").unknown);
  // The brace lies beyond the 2048 bytes examined, so it is not found.
  EXPECT_FALSE(json_->RecognizesData(std::string(3000, ' ') + "{").ok);
  EXPECT_TRUE(yaml_->RecognizesData("{").unknown);
  EXPECT_FALSE(yaml_->RecognizesData("{").ok);
}

}  // namespace
}  // namespace unicorv::machinery::runtime::serializer::json
